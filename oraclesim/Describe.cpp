// What a database that the clone statements brought up shows in the views discovery
// reads: its parameters, control file, files on disk and state, as its sessions saved them
// under the "clone" key. Answers set by hand for the database come first (Tools.cpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string upper(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Lower case, blanks collapsed, no closing ";": how a statement is looked up.
std::string sqlKey(const std::string& statement)
{
    std::string out;
    for (const std::string& w : words(lower(statement)))
        out += (out.empty() ? "" : " ") + w;
    while (!out.empty() && (out.back() == ';' || out.back() == ' '))
        out.pop_back();
    return out;
}

int64_t fileBytes(const std::string& path)
{
    struct stat st;
    const std::string p = asmHostPath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A column as SQL*Plus lays it out: text left-aligned, numbers right-aligned, to width.
std::string textColumn(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string numberColumn(const std::string& s, size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string row(const std::vector<std::string>& columns)
{
    std::string out;
    for (const std::string& c : columns)
        out += (out.empty() ? "" : " ") + c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The tablespace of a datafile: the "TS-" part of an RMAN copy's name, else the file's
// name up to its first digit or dot ("system01.dbf").
std::string tablespaceOf(const std::string& path)
{
    const std::string base = path.substr(path.rfind('/') + 1);
    static const std::regex ts("_TS-([A-Za-z0-9_$#]+?)_FNO-");
    std::smatch m;
    if (std::regex_search(base, m, ts))
        return upper(m[1].str());
    const size_t end = base.find_first_of("0123456789.");
    return upper(base.substr(0, end == 0 ? std::string::npos : end));
}

// What the views need of the instance: started, the control file mounted, or the
// database open.
enum class Needs { Started, Mounted, Open };

class View {
public:
    View(const Json& state, const std::string& name)
        : state_(state), db_(state.get("dbs").get(name)), clone_(db_.get("clone"))
    {
    }

    std::string mode() const
    {
        if (!db_.get("running").boolean())
            return "down";
        const std::string m = clone_.get("mode").str();
        return m.empty() ? "open" : m;
    }

    std::string parameter(const std::string& name) const { return clone_.get("parameters").get(name).str(); }
    std::string dbName() const { return upper(clone_.get("dbname").str()); }
    std::string uniqueName() const
    {
        const std::string p = parameter("db_unique_name");
        if (!p.empty())
            return p;
        return db_.get("unique").str().empty() ? clone_.get("dbname").str() : db_.get("unique").str();
    }
    std::string logMode() const
    {
        const std::string m = clone_.get("logmode").str();
        return m.empty() ? "NOARCHIVELOG" : m;
    }
    std::string openMode() const { return mode() == "open" ? "READ WRITE" : "MOUNTED"; }
    std::string dbid() const { return std::to_string(clone_.get("dbid").num()); }
    std::vector<std::string> datafiles() const { return strings(clone_.get("datafiles")); }
    std::vector<std::string> controlfiles() const { return strings(clone_.get("controlfiles")); }
    std::vector<std::string> logfiles() const { return strings(clone_.get("logfiles")); }
    std::vector<std::string> tempfiles() const { return strings(clone_.get("tempfiles")); }

    std::string version() const
    {
        const std::string v = state_.get("homes").get(db_.get("home").str()).get("version").str();
        return v.empty() ? "19.0.0.0.0" : v;
    }
    int major() const { return std::atoi(version().c_str()); }
    std::string banner() const
    {
        const std::string m = std::to_string(major());
        if (major() >= 18)
            return "Oracle Database " + m + "c Enterprise Edition Release " + m + ".0.0.0.0 - Production";
        return "Oracle Database " + m + (major() == 12 ? "c" : "g") + " Enterprise Edition Release " + version() +
               " - 64bit Production";
    }
    // The compatible parameter, or the release's own level when the parameter file sets none.
    std::string compatible() const
    {
        const std::string p = parameter("compatible");
        if (!p.empty())
            return p;
        if (major() >= 18)
            return std::to_string(major()) + ".0.0";
        std::vector<std::string> parts;
        std::stringstream in(version());
        std::string part;
        while (parts.size() < 3 && std::getline(in, part, '.'))
            parts.push_back(part);
        return parts.size() == 3 ? parts[0] + "." + parts[1] + "." + parts[2] : version();
    }

    // v$log: one group per SIZE clause of the control file, else one per log file as it lies on disk.
    std::vector<int64_t> logGroups() const
    {
        std::vector<int64_t> out;
        for (const Json& j : clone_.get("logsizes").items())
            out.push_back(j.num());
        if (out.empty()) {
            for (const std::string& f : logfiles())
                out.push_back(fileBytes(f));
        }
        return out;
    }
    int64_t tempBytes() const
    {
        int64_t sum = 0;
        for (const Json& j : clone_.get("tempsizes").items())
            sum += j.num();
        return sum;
    }
    int64_t dataBytes() const
    {
        int64_t sum = 0;
        for (const std::string& f : datafiles())
            sum += fileBytes(f);
        return sum;
    }
    std::set<std::string> tablespaces() const
    {
        std::set<std::string> out;
        for (const std::string& f : datafiles())
            out.insert(tablespaceOf(f));
        for (const std::string& t : strings(clone_.get("temptablespaces")))
            out.insert(t);
        return out;
    }
    // The disk groups that hold the database's files, by name.
    std::set<std::string> diskgroups(bool datafilesOnly) const
    {
        std::vector<std::string> files = datafiles();
        if (!datafilesOnly) {
            for (const auto& more : {controlfiles(), logfiles(), tempfiles()})
                files.insert(files.end(), more.begin(), more.end());
        }
        std::set<std::string> out;
        for (const std::string& f : files) {
            if (f.size() > 1 && f[0] == '+')
                out.insert(upper(f.substr(1, f.find('/') == std::string::npos ? std::string::npos : f.find('/') - 1)));
        }
        return out;
    }
    int64_t incarnation() const { return clone_.get("incarnation").num(1); }
    // A database added with "--set bctfile=<path>" tracks changes in that file until a
    // statement changes it.
    std::string bctStatus() const
    {
        if (db_.has("bct"))
            return db_.get("bct").get("status").str();
        return db_.get("set").get("bctfile").str().empty() ? "DISABLED" : "ENABLED";
    }
    std::string bctFile() const
    {
        return db_.has("bct") ? db_.get("bct").get("filename").str() : db_.get("set").get("bctfile").str();
    }
    std::string instanceName() const
    {
        const Json& insts = db_.get("instances");
        return insts.items().empty() ? std::string() : insts.at(0).get("name").str();
    }
    const Json& state() const { return state_; }

private:
    const Json& state_;
    const Json& db_;
    const Json& clone_;
};

struct Entry {
    Needs needs;
    std::function<std::vector<std::string>(const View&)> rows;
};

std::vector<std::string> one(const std::string& value)
{
    return value.empty() ? std::vector<std::string>() : std::vector<std::string>{value};
}

// The statements of the discovery queries, as sqlKey gives them.
const std::map<std::string, Entry>& statements()
{
    static const std::map<std::string, Entry> table = {
        {"select name,',',db_unique_name,',',log_mode,',',dbid,',',database_role,',',open_mode from v$database",
         {Needs::Mounted,
          [](const View& v) {
              return std::vector<std::string>{row({textColumn(v.dbName(), 9), ",", textColumn(v.uniqueName(), 30), ",",
                                                   textColumn(v.logMode(), 12), ",", numberColumn(v.dbid(), 10), ",",
                                                   textColumn("PRIMARY", 16), ",", v.openMode()})};
          }}},
        {"select name,',',db_unique_name from v$database",
         {Needs::Mounted,
          [](const View& v) {
              return std::vector<std::string>{row({textColumn(v.dbName(), 9), ",", v.uniqueName()})};
          }}},
        {"select name from v$database", {Needs::Mounted, [](const View& v) { return one(v.dbName()); }}},
        {"select dbid from v$database",
         {Needs::Mounted, [](const View& v) { return one(numberColumn(v.dbid(), 10)); }}},
        {"select log_mode from v$database", {Needs::Mounted, [](const View& v) { return one(v.logMode()); }}},
        {"select database_role from v$database", {Needs::Mounted, [](const View&) { return one("PRIMARY"); }}},
        {"select open_mode from v$database", {Needs::Mounted, [](const View& v) { return one(v.openMode()); }}},
        {"select trim(count(ts#)) from v$tablespace",
         {Needs::Mounted, [](const View& v) { return one(std::to_string(v.tablespaces().size())); }}},
        {"select trim(count(file#)) from v$datafile where status != 'offline'",
         {Needs::Mounted, [](const View& v) { return one(std::to_string(v.datafiles().size())); }}},
        {"select trim(count(*)) from v$datafile where name like '+%'",
         {Needs::Mounted,
          [](const View& v) {
              const auto files = v.datafiles();
              const auto onAsm = [](const std::string& f) { return !f.empty() && f[0] == '+'; };
              return one(std::to_string(std::count_if(files.begin(), files.end(), onAsm)));
          }}},
        {"select distinct substr(name, 2, instr(name, '/') - 2) from v$datafile where name like '+%'",
         {Needs::Mounted,
          [](const View& v) {
              const auto groups = v.diskgroups(true);
              return std::vector<std::string>(groups.begin(), groups.end());
          }}},
        {"select distinct substr(name, 1, instr(name, '/', -1) - 1) from (select name from v$datafile union "
         "select name from v$controlfile union select member from v$logfile)",
         {Needs::Mounted,
          [](const View& v) {
              std::set<std::string> dirs;
              for (const auto& files : {v.datafiles(), v.controlfiles(), v.logfiles()}) {
                  for (const std::string& f : files)
                      dirs.insert(f.substr(0, f.rfind('/') == std::string::npos ? 0 : f.rfind('/')));
              }
              return std::vector<std::string>(dirs.begin(), dirs.end());
          }}},
        {"select d.name, d.path, decode(substr(d.path, 1, 4), 'orcl', 'true', 'false') from v$asm_disk d, "
         "v$asm_diskgroup g where d.group_number = g.group_number",
         {Needs::Mounted,
          [](const View& v) {
              std::vector<std::string> out;
              for (const std::string& dg : v.diskgroups(false)) {
                  const Json& disks = v.state().get("dgs").get(dg).get("disks");
                  for (const std::string& key : disks.keys()) {
                      const std::string path = disks.get(key).get("path").str();
                      out.push_back(row({textColumn(disks.get(key).get("name").str(), 30), textColumn(path, 256),
                                         path.compare(0, 4, "ORCL") == 0 ? "TRUE" : "FALSE"}));
                  }
              }
              return out;
          }}},
        {"select name from v$controlfile", {Needs::Mounted, [](const View& v) { return v.controlfiles(); }}},
        {"select trim(file#), name from v$datafile order by file#",
         {Needs::Mounted,
          [](const View& v) {
              std::vector<std::string> out;
              const auto files = v.datafiles();
              for (size_t i = 0; i < files.size(); ++i)
                  out.push_back(row({textColumn(std::to_string(i + 1), 40), files[i]}));
              return out;
          }}},
        {"select trim(sum(bytes)) from v$datafile",
         {Needs::Mounted,
          [](const View& v) { return v.datafiles().empty() ? one("") : one(std::to_string(v.dataBytes())); }}},
        {"select trim(nvl(sum(bytes), 0)) from v$tempfile",
         {Needs::Mounted, [](const View& v) { return one(std::to_string(v.tempBytes())); }}},
        {"select trim(count(*)), trim(max(bytes)) from v$log",
         {Needs::Mounted,
          [](const View& v) {
              const auto groups = v.logGroups();
              const std::string max =
                  groups.empty() ? std::string() : std::to_string(*std::max_element(groups.begin(), groups.end()));
              return std::vector<std::string>{row({textColumn(std::to_string(groups.size()), 40), max})};
          }}},
        {"select trim(incarnation#) from v$database_incarnation where status = 'current'",
         {Needs::Mounted, [](const View& v) { return one(std::to_string(v.incarnation())); }}},
        // V$BLOCK_CHANGE_TRACKING: STATUS, and FILENAME while it is enabled.
        {"select status from v$block_change_tracking", {Needs::Mounted, [](const View& v) { return one(v.bctStatus()); }}},
        {"select filename from v$block_change_tracking where status = 'enabled'",
         {Needs::Mounted,
          [](const View& v) {
              return v.bctStatus() == "ENABLED" ? one(v.bctFile()) : std::vector<std::string>();
          }}},
        {"select distinct trim(file#) from v$database_block_corruption",
         {Needs::Mounted, [](const View&) { return std::vector<std::string>(); }}},
        {"select count(*) from v$backup where status = 'active'",
         {Needs::Mounted, [](const View&) { return one(numberColumn("0", 10)); }}},
        {"select name, to_char(completion_time, 'yyyy-mm-dd_hh24:mi:ss'), blocks * block_size from v$archived_log "
         "where name is not null order by completion_time",
         {Needs::Mounted, [](const View&) { return std::vector<std::string>(); }}},
        {"select 'thread' || thread#, trim(round(sum(blocks * block_size) / 7)) from (select distinct thread#, "
         "sequence#, resetlogs_change#, blocks, block_size from v$archived_log where completion_time > sysdate - 7) "
         "group by thread# order by thread#",
         {Needs::Mounted, [](const View&) { return std::vector<std::string>(); }}},
        {"select name from v$recovery_file_dest",
         {Needs::Started, [](const View& v) { return one(v.parameter("db_recovery_file_dest")); }}},
        {"select banner from v$version where banner like 'oracle%'",
         {Needs::Started, [](const View& v) { return one(v.banner()); }}},
        {"select substr(value, 1, instr(value, '.') - 1) from v$parameter where name = 'compatible'",
         {Needs::Started, [](const View& v) { return one(v.compatible().substr(0, v.compatible().find('.'))); }}},
        {"select trim(count(*)) from v$cell", {Needs::Started, [](const View&) { return one("0"); }}},
        {"select value from v$parameter where name = 'spfile' and value is not null",
         {Needs::Started, [](const View& v) { return one(v.parameter("spfile")); }}},
        {"select value from v$parameter where upper(name)='db_name'",
         {Needs::Started, [](const View& v) { return one(v.parameter("db_name")); }}},
        {"select value from v$parameter where upper(name)='db_recovery_file_dest'",
         {Needs::Started, [](const View& v) { return one(v.parameter("db_recovery_file_dest")); }}},
        {"select count(value) from v$parameter where upper(name)='db_create_file_dest'",
         {Needs::Started,
          [](const View& v) { return one(numberColumn(v.parameter("db_create_file_dest").empty() ? "0" : "1", 12)); }}},
        {"select value from v$parameter where name='cluster_database'",
         {Needs::Started,
          [](const View& v) {
              const std::string p = upper(v.parameter("cluster_database"));
              return one(p.empty() ? "FALSE" : p);
          }}},
        {"select wrl_parameter from v$encryption_wallet where lower(wrl_type) = 'file'",
         {Needs::Started, [](const View&) { return std::vector<std::string>(); }}},
        {"select instance_name, trim(instance_number), host_name from gv$instance order by instance_number",
         {Needs::Started,
          [](const View& v) {
              char host[256] = {};
              ::gethostname(host, sizeof host - 1);
              return std::vector<std::string>{row({textColumn(v.instanceName(), 16), textColumn("1", 40), host})};
          }}},
    };
    return table;
}

// The answer of one statement; false when it is none the model knows.
bool answerStatement(const View& view, const std::string& statement, std::string& out)
{
    const std::string key = sqlKey(statement);
    Needs needs = Needs::Open;
    std::vector<std::string> rows;
    const auto found = statements().find(key);
    if (found == statements().end())
        return false;
    needs = found->second.needs;
    const std::string mode = view.mode();
    if (needs != Needs::Started && mode == "nomount") {
        out += "ERROR at line 1:\nORA-01507: database not mounted\n";
        return true;
    }
    if (needs == Needs::Open && mode != "open") {
        out += "ERROR at line 1:\nORA-01219: database or pluggable database not open: queries allowed on fixed tables "
               "or views only\n";
        return true;
    }
    rows = found->second.rows(view);
    for (const std::string& r : rows)
        out += r + "\n";
    return true;
}

}  // namespace

bool describeStatement(const Json& state, const std::string& db, const std::string& statement, std::string& out)
{
    if (!state.get("dbs").get(db).has("clone"))
        return false;
    std::string text;
    if (!answerStatement(View(state, db), statement, text))
        return false;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    out = text;
    return true;
}

bool changeTrackingScript(const Json& state, const std::string& db, const std::string& sql, std::string& out)
{
    std::string statement;
    std::istringstream lines(sql);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = sqlKey(line);
        if (key.compare(0, 6, "select") == 0)
            statement = key;
    }
    if (statement.find("from v$block_change_tracking") == std::string::npos)
        return false;
    const View view(state, db);
    if (view.mode() == "down") {
        out = "ORA-01034: ORACLE not available";
    } else if (statement == "select status from v$block_change_tracking") {
        out = view.bctStatus();
    } else if (statement == "select filename from v$block_change_tracking where status = 'enabled'") {
        out = view.bctStatus() == "ENABLED" ? view.bctFile() : std::string();
    } else {
        return false;
    }
    return true;
}

bool describeScript(const Json& state, const std::string& db, const std::string& file,
                    const std::vector<std::string>& args, std::string& out)
{
    if (sessionScript(state, db, file, args, out))
        return true;
    if (!state.get("dbs").get(db).has("clone"))
        return false;
    bool ok = false;
    const std::string body = readFile(file, &ok);
    if (!ok)
        return false;
    // SQL*Plus substitution of the script's arguments, then its statements in order.
    std::string text;
    for (size_t i = 0; i < body.size(); ++i) {
        const size_t amps = body.compare(i, 2, "&&") == 0 ? 2 : body[i] == '&' ? 1 : 0;
        if (amps && i + amps < body.size() && std::isdigit(static_cast<unsigned char>(body[i + amps]))) {
            const size_t n = static_cast<size_t>(body[i + amps] - '0');
            text += n >= 1 && n <= args.size() ? args[n - 1] : std::string();
            i += amps;
            if (i + 1 < body.size() && body[i + 1] == '.')
                ++i;
            continue;
        }
        text += body[i];
    }
    const View view(state, db);
    const auto named = [&](const std::string& base) {
        return file.size() >= base.size() && file.compare(file.size() - base.size(), base.size(), base) == 0;
    };
    if (named("dbFreeSize.sql")) {
        // The image's datafiles come with no free extents the model knows of.
        if (view.mode() == "nomount")
            out = "ERROR at line 1:\nORA-01507: database not mounted";
        else if (view.mode() != "open")
            out = "ERROR at line 1:\nORA-01219: database or pluggable database not open: queries allowed on fixed "
                  "tables or views only";
        else
            out.clear();
        return true;
    }
    if (named("maxDbSize.sql")) {
        // Every datafile at its largest, as v$datafile and the dictionary give it once
        // mounted; the model's files do not grow.
        const std::string factor = args.empty() ? std::string() : args[0];
        char* end = nullptr;
        const double f = std::strtod(factor.c_str(), &end);
        if (factor.empty() || *end != '\0')
            out = "ERROR at line 1:\nORA-01722: invalid number";
        else if (view.mode() == "nomount")
            out = "ERROR at line 1:\nORA-01507: database not mounted";
        else
            out = view.datafiles().empty() ? "" : std::to_string(std::llround(static_cast<double>(view.dataBytes()) * f));
        return true;
    }
    std::istringstream lines(text);
    std::string line, pending, answer;
    while (std::getline(lines, line)) {
        const std::string t = trimmed(line);
        const std::string low = lower(t);
        if (pending.empty()) {
            if (t.empty() || low.compare(0, 2, "--") == 0 || low.compare(0, 4, "rem ") == 0 ||
                low.compare(0, 4, "set ") == 0 || low.compare(0, 7, "prompt ") == 0 ||
                low.compare(0, 9, "whenever ") == 0 || low.compare(0, 7, "column ") == 0)
                continue;
            if (low == "exit" || low == "quit" || low.compare(0, 5, "exit ") == 0 || low == "exit;" || low == "quit;")
                break;
        }
        if (t == "/") {
            if (!pending.empty() && !answerStatement(view, pending, answer))
                return false;
            pending.clear();
            continue;
        }
        pending += (pending.empty() ? "" : " ") + t;
        if (!t.empty() && t.back() == ';') {
            if (!answerStatement(view, pending, answer))
                return false;
            pending.clear();
        }
    }
    if (!pending.empty())
        return false;
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    out = answer;
    return true;
}

}  // namespace oraclesim
