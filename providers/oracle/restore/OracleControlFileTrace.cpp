#include "providers/oracle/restore/OracleControlFileTrace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_restore {

namespace {

bool startsWith(const std::string& line, const char* prefix)
{
    return strings::starts_with(line, prefix);
}

// From the first "+" to the first "/" (the rest of the line when there is none, or when
// it comes first); datadg untouched without a "+".
void takeDiskgroup(const std::string& line, std::string& datadg)
{
    const size_t plus = line.find('+');
    if (plus == std::string::npos)
        return;
    const size_t slash = line.find('/');
    datadg = slash == std::string::npos || slash < plus ? line.substr(plus) : line.substr(plus, slash - plus);
}

bool isWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

}  // namespace

std::string renameCreateLine(const std::string& line, const std::string& oldName, const std::string& newName)
{
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                out += line.substr(i);
                break;
            }
            const std::string quoted = line.substr(i + 1, close - i - 1);
            out += quoted == oldName ? "\"" + newName + "\"" : line.substr(i, close - i + 1);
            i = close + 1;
        } else if (isWordChar(line[i])) {
            size_t end = i;
            while (end < line.size() && isWordChar(line[end]))
                ++end;
            const std::string word = line.substr(i, end - i);
            out += word == "REUSE" ? "SET" : word == "NORESETLOGS" ? "RESETLOGS" : word;
            i = end;
        } else {
            out += line[i++];
        }
    }
    return out;
}

std::string controlFileScript(const std::string& trace, const MountMap& mountmaps, const std::string& oldpsid,
                              const std::string& olddbname, const std::string& newsid, std::string& datadg)
{
    std::string script;
    bool startcopy = false;
    bool startdatafile = false;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || startsWith(line, "--"))
            continue;
        if (!startcopy) {
            if (!startsWith(line, "CREATE CONTROLFILE"))
                continue;
            startcopy = true;
            const std::string newName = strings::toUpper(newsid);
            if (strings::toUpper(olddbname) != newName) {
                const std::string oldName = strings::toUpper(oldpsid.empty() ? olddbname : oldpsid);
                line = renameCreateLine(line, oldName, newName);
            }
        } else if (startsWith(line, "DATAFILE")) {
            startdatafile = true;
        } else if (startsWith(line, "CHARACTER SET")) {
            const size_t end = line.find_last_not_of(" \t\r\n\v\f");
            line.erase(end == std::string::npos ? 0 : end + 1);
            script += line + "\n";
            if (line.empty() || line.back() != ';')
                script += ";\n";
            return script;
        } else {
            if (startdatafile) {
                takeDiskgroup(line, datadg);
                startdatafile = false;
            }
            renameDiskgroups(mountmaps, line);
        }
        script += line + "\n";
    }
    return script;
}

int createControlFileTrace(const MountMap& mountmaps, const std::string& configloc, const std::string& oldpsid,
                           const std::string& oldsid, const std::string& olddbname, const std::string& newsid,
                           std::string& newcontrolfilepath, std::string& datadg)
{
    newcontrolfilepath.clear();
    if (!OracleUtil::isValidOracleName(configloc) || !OracleUtil::isValidOracleName(oldsid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: configuration folder %s or SID %s is not a plain name; no control-file script made\n",
                "createControlFileTrace", configloc, oldsid);
        return 0;
    }
    const std::string folder = oracle_paths::touchDir() + "/" + configloc;
    const kdrtree::Fd dir(kdrtree::openDirNoLinks(folder));
    const int dirfd = dir;
    std::string trace = oldsid + "_controlfile.trace";
    struct stat st;
    if (dirfd < 0 || ::fstatat(dirfd, trace.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        trace = "controlfile.trace";
    newcontrolfilepath = folder + OracleUtil::getPathSeparator() + trace + ".sql";
    if (dirfd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot open folder %s\n", "createControlFileTrace", folder);
        return 0;
    }
    std::string text;
    kdrtree::readFileAt(dirfd, trace, text);
    const std::string script = controlFileScript(text, mountmaps, oldpsid, olddbname, newsid, datadg);
    // Written beside and renamed over: a hard link the folder's owner put at the name keeps
    // its file. Anything but a regular file there is left alone.
    const std::string sql = trace + ".sql";
    const bool other = ::fstatat(dirfd, sql.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    if (other || !kdrtree::writeFileAt(dirfd, sql, script, 0755))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: could not write %s\n", "createControlFileTrace",
                newcontrolfilepath);
    return 0;
}

}  // namespace oracle_restore
