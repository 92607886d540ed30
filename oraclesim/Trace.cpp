// "alter database backup controlfile to trace as '<path>'" as 19c writes it: two sets of
// statements, NORESETLOGS then RESETLOGS, each with its CREATE CONTROLFILE (log groups,
// datafiles in file-number order, character set), the recovery, the open and the
// tempfile additions. A container database ("--set pdbs=PDB1 PDB2") opens its PDBs and
// adds the tempfiles of each container after an ALTER SESSION SET CONTAINER. The
// datafiles are the database's "--set datafiles" (three under /u02/oradata/<db>
// without it), "--set droppedfiles=<numbers>" the file numbers no longer in use. The files
// of read-only tablespaces ("--set readonly=<file numbers>") stand in no CREATE CONTROLFILE:
// after the open each set names them from their MISSINGnnnnn entries and brings their
// tablespaces online, as the database needs no recovery of them.

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string folderOf(const std::vector<std::string>& files, const std::string& name)
{
    if (files.empty())
        return "/u02/oradata/" + name;
    const size_t slash = files[0].rfind('/');
    return slash == std::string::npos ? files[0] : files[0].substr(0, slash);
}

std::string set(const std::string& db, const Json& dbState, int number, bool resetlogs)
{
    const std::vector<std::string> files = modelDatafiles(dbState, db);
    const std::string dir = folderOf(files, db);
    const std::vector<std::string> pdbs = words(dbState.get("set").get("pdbs").str());
    const std::string mode = resetlogs ? "RESETLOGS" : "NORESETLOGS";
    std::ostringstream t;
    t << "--\n--     Set #" << number << ". " << mode << " case\n--\n";
    t << "-- The following commands will create a new control file and use it\n"
         "-- to open the database.\n--\n";
    t << "STARTUP NOMOUNT\n";
    t << "CREATE CONTROLFILE REUSE DATABASE \"" << db << "\" " << mode << "  ARCHIVELOG\n";
    t << "    MAXLOGFILES 16\n    MAXLOGMEMBERS 3\n    MAXDATAFILES 100\n    MAXINSTANCES 8\n"
         "    MAXLOGHISTORY 292\n";
    t << "LOGFILE\n";
    t << "  GROUP 1 '" << dir << "/redo01.log'  SIZE 200M BLOCKSIZE 512,\n";
    t << "  GROUP 2 '" << dir << "/redo02.log'  SIZE 200M BLOCKSIZE 512\n";
    t << "-- STANDBY LOGFILE\n";
    const std::vector<int64_t> numbers = fileNumbersOf(dbState, files.size());
    const std::vector<int64_t> readonly = readonlyNumbersOf(dbState);
    std::vector<std::string> listed;
    std::vector<std::pair<int64_t, std::string>> named;
    for (size_t i = 0; i < files.size(); ++i) {
        if (std::find(readonly.begin(), readonly.end(), numbers[i]) != readonly.end())
            named.emplace_back(numbers[i], files[i]);
        else
            listed.push_back(files[i]);
    }
    t << "DATAFILE\n";
    for (size_t i = 0; i < listed.size(); ++i)
        t << "  '" << listed[i] << "'" << (i + 1 < listed.size() ? "," : "") << "\n";
    t << "CHARACTER SET AL32UTF8\n;\n";
    t << "-- Configure RMAN configuration record 1\n";
    t << "-- Commands to re-create incarnation table\n";
    t << "-- Recovery is required if any of the datafiles are restored backups,\n"
         "-- or if the last shutdown was not normal or immediate.\n";
    t << (resetlogs ? "RECOVER DATABASE USING BACKUP CONTROLFILE\n" : "RECOVER DATABASE\n");
    t << "-- All logs need archiving and a log switch is needed.\nALTER SYSTEM ARCHIVE LOG ALL;\n";
    t << "-- Database can now be opened normally.\n";
    t << (resetlogs ? "ALTER DATABASE OPEN RESETLOGS;\n" : "ALTER DATABASE OPEN;\n");
    if (!pdbs.empty())
        t << "-- Open all the PDBs.\nALTER PLUGGABLE DATABASE ALL OPEN;\n";
    if (!named.empty()) {
        t << "-- Files in read-only tablespaces are now named.\n";
        // A PDB's tablespace is brought online from inside that PDB.
        std::vector<std::pair<std::string, std::string>> spaces;
        for (const auto& [number, file] : named) {
            char missing[32];
            std::snprintf(missing, sizeof missing, "MISSING%05lld", static_cast<long long>(number));
            t << "ALTER DATABASE RENAME FILE '" << missing << "'\n  TO '" << file << "';\n";
            const std::pair<std::string, std::string> ts(containerOfFile(file, pdbs), tablespaceOfFile(file));
            if (std::find(spaces.begin(), spaces.end(), ts) == spaces.end())
                spaces.push_back(ts);
        }
        t << "-- Online the files in read-only tablespaces.\n";
        std::string in = "CDB$ROOT";
        for (const auto& [container, ts] : spaces) {
            if (container != in)
                t << "ALTER SESSION SET CONTAINER = " << container << ";\n";
            in = container;
            t << "ALTER TABLESPACE \"" << ts << "\" ONLINE;\n";
        }
        if (in != "CDB$ROOT")
            t << "ALTER SESSION SET CONTAINER = CDB$ROOT;\n";
    }
    t << "-- Commands to add tempfiles to temporary tablespaces.\n"
         "-- Online tempfiles have complete space information.\n"
         "-- Other tempfiles may require adjustment.\n";
    t << "ALTER TABLESPACE TEMP ADD TEMPFILE '" << dir << "/temp01.dbf'\n"
         "     SIZE 33554432  REUSE AUTOEXTEND ON NEXT 655360  MAXSIZE 32767M;\n";
    if (!pdbs.empty()) {
        std::vector<std::string> containers = {"PDB$SEED"};
        containers.insert(containers.end(), pdbs.begin(), pdbs.end());
        for (const std::string& c : containers) {
            t << "ALTER SESSION SET CONTAINER = " << c << ";\n";
            t << "ALTER TABLESPACE TEMP ADD TEMPFILE '" << dir << "/" << lower(c == "PDB$SEED" ? "pdbseed" : c)
              << "/temp01.dbf'\n     SIZE 37748736  REUSE AUTOEXTEND ON NEXT 655360  MAXSIZE 32767M;\n";
        }
        t << "ALTER SESSION SET CONTAINER = CDB$ROOT;\n";
    }
    t << "-- End of tempfile additions.\n--\n";
    return t.str();
}

}  // namespace

std::string controlfileTraceText(const Json& state, const std::string& db)
{
    const Json& dbState = state.get("dbs").get(db);
    std::ostringstream t;
    t << "-- The following are current System-scope REDO Log Archival related\n"
         "-- parameters and can be included in the database initialization file.\n--\n"
         "-- LOG_ARCHIVE_DEST=''\n-- LOG_ARCHIVE_DUPLEX_DEST=''\n--\n"
         "-- LOG_ARCHIVE_FORMAT=%t_%s_%r.dbf\n--\n";
    t << set(db, dbState, 1, false) << set(db, dbState, 2, true);
    return t.str();
}

}  // namespace oraclesim
