// The stand-in's answers for the database image-copy run: archive-log backups that write
// a piece into the first channel's folder, the run's queries (obsolete and duplicated copies,
// online moves, resetlogs changes, next from time, input bytes of the archive-log
// backups) and the database's system time. A "--set <file>=<text>" of the database
// answers before these.

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string folderOf(const std::string& format)
{
    const size_t slash = format.rfind('/');
    return slash == std::string::npos ? std::string() : format.substr(0, slash);
}

}  // namespace

int archivelogBackup(const std::string& db, Json& rman, const std::vector<std::string>& formats,
                     const std::string& tag, std::string& out)
{
    out += "Starting backup at " + nowUtc() + "\n";
    out += "current log archived\n";
    const std::string folder = formats.empty() ? std::string() : folderOf(formats[0]);
    // Without a channel of its own the piece goes to the database's default place, which
    // the model does not keep.
    if (folder.empty()) {
        out += "Finished backup at " + nowUtc() + "\n";
        return 0;
    }
    const int64_t n = rman.get("archcounter").num(0) + 1;
    rman["archcounter"] = n;
    const std::string piece = folder + "/" + db + "_arch_" + std::to_string(n);
    const int fd = ::open(piece.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        out += "ORA-19504: failed to create file \"" + piece + "\"\n";
        return 1;
    }
    const std::string text = "oraclesim archive-log piece " + std::to_string(n) + "\n";
    const ssize_t w = ::write(fd, text.data(), text.size());
    (void)w;
    ::close(fd);
    Json p = Json::object();
    p["file"] = piece;
    p["tag"] = tag;
    p["bytes"] = static_cast<int64_t>(1024);
    rman["archpieces"].push(p);
    out += "channel: starting archived log backup set\n";
    out += "piece handle=" + piece + " tag=" + tag + " comment=NONE\n";
    out += "Finished backup at " + nowUtc() + "\n";
    return 0;
}

bool imageCopySqlAnswer(const Json& state, const std::string& name, const std::string& base, std::string& out)
{
    const Json& db = state.get("dbs").get(name);
    const Json& rman = db.get("rman");
    out.clear();
    if (base == "getObsoleteCopyNames.sql" || base == "getDuplicateCopyFileNumbers.sql" ||
        base == "getDuplicateCopyPaths.sql" || base == "getObsoleteCopyFileNumbers.sql") {
        // No copy is obsolete or duplicated in the model.
    } else if (base == "checkMigration.sql") {
        out = "0";
    } else if (base == "getResetlogsChangeCount.sql" || base == "getResetlogsChangeCount_11g.sql") {
        out = "1";
    } else if (base == "getArchivelogNextFTime.sql") {
        out = dbClock(db, "%Y-%m-%d %H:%M:%S");
    } else if (base == "getLastArchivelogBackupInputbytes.sql") {
        int64_t sum = 0;
        for (const Json& p : rman.get("archpieces").items())
            sum += p.get("bytes").num(0);
        out = std::to_string(sum);
    } else {
        return false;
    }
    return true;
}

bool imageCopyStatement(const Json& state, const std::string& name, const std::string& key, std::string& out)
{
    if (key != "select to_char(sysdate, 'yyyy-mm-dd hh24:mi:ss') from dual")
        return false;
    out = dbClock(state.get("dbs").get(name), "%Y-%m-%d %H:%M:%S");
    return true;
}

}  // namespace oraclesim
