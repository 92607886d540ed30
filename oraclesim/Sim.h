#pragma once
// Shared pieces of the stand-in: the state file, the journal, fault rules and the start of
// fake processes.

#include <sys/types.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/src/Json.h"

namespace oraclesim {

using hostsim::Json;

// The state folder is fixed: su and setpriv clear the environment of the tools.
const char* const kStateDir = "/var/lib/oraclesim";
std::string statePath(const std::string& name);

// Runs fn on the state under an exclusive lock; the state is written back when fn returns
// true.
void withState(const std::function<bool(Json&)>& fn);
Json readState();

void appendJournal(const Json& record);
// The journal as it stands between two appends, and emptied there: a record being
// written is waited for, never shown in part nor cut.
std::string readJournal();
void resetJournal();

// The answer of the first fault rule of tool that matches the text and still has uses;
// its use is counted. Null when none matches.
// A rule with an Oracle error ("ora") also matches the text of the script files the call
// runs (scripts).
Json takeFault(const std::string& tool, const std::string& text, int& index, const std::string& scripts = "");
// SQL*Plus's exit after a statement failed with the rule's error, as the script's
// WHENEVER SQLERROR says.
int answerSqlError(const Json& rule, const std::string& script);
// What SQL*Plus prints when statement (one line of its input) fails with error (one or
// more lines of the error stack).
std::string sqlErrorReport(const std::string& statement, const std::string& error);
// The exit code of SQL*Plus once a statement failed with error ("ORA-NNNNN: ..."), as the
// action of its last WHENEVER SQLERROR ("exit failure", "continue", ...) says; -1 when it
// goes on.
int wheneverExit(const std::string& action, const std::string& error);
// Prints the rule's texts, waits or hangs as it says, and gives its exit code.
int answerFault(const Json& rule);

// Every model password in text shown as "<password>".
std::string maskPasswords(const std::string& text, const Json& state);

std::string readFile(const std::string& path, bool* ok = nullptr);
std::string readAll(int fd);
std::string nowUtc();
// The database's wall clock (its "tz", else the process's zone) in strftime's format.
std::string dbClock(const Json& db, const char* format);
std::string trimmed(const std::string& s);
std::string lower(const std::string& s);
std::vector<std::string> words(const std::string& s);
// A datafile's tablespace as the model names it: the file name up to its first dot, less
// trailing digits, in capitals ("tools01.dbf", "tools.260.1": TOOLS); "" for none.
std::string tablespaceOfFile(const std::string& path);
// A database's datafiles as RMAN and its trace see them: "--set datafiles" (by blanks),
// else three under /u02/oradata/<name>.
std::vector<std::string> modelDatafiles(const Json& db, const std::string& name);
// The file numbers of a database's n datafiles in list order: "--set filenumbers" (a
// dropped file leaves a gap), else 1, 2, ...
std::vector<int64_t> fileNumbersOf(const Json& db, size_t n);
// The file numbers of the database's read-only tablespaces ("--set readonly=<numbers>").
std::vector<int64_t> readonlyNumbersOf(const Json& db);
// The texts of a JSON list.
std::vector<std::string> strings(const Json& list);
bool localNode(const std::string& node);

// Starts bin/oraclesim-proc as user with exactly argv and env, in its own session, in
// cwd; the pid, or -1 with why set. With realUser, as when that user runs a program of
// user's that is setuid and setgid: the real ids and the groups are realUser's, the
// effective and saved ones user's.
pid_t spawnFake(const std::string& user, const std::string& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, std::string& why, const std::string& realUser = std::string());

// The journal record every tool call starts from.
Json baseRecord(const std::string& tool, int argc, char** argv, bool wholeEnvironment);

int runTool(const std::string& tool, int argc, char** argv);
// srvctl's modelled answers (Srvctl.cpp): the exit code with the text in out, or -1 for a
// form that is not modelled.
int srvctl(const Json& state, const std::vector<std::string>& args, std::string& out);
// crsctl's modelled answers (Crsctl.cpp), as srvctl's; crsStart runs the clusterware
// daemon of home and prints its pid.
int crsctl(const Json& state, const std::vector<std::string>& args, std::string& out);
int crsStart(const std::string& home);
int runCtl(int argc, char** argv);
// True while pid is a live process, not one killed and left unreaped.
bool processAlive(long long pid);
// The ASM model (Asm.cpp): "ctl asm|dg|crs add" and "ctl crs check" forms, and the
// sysasm, asmcmd, kfed, srvctl and crsctl calls it plays; -1 for any other, -2 for a
// ctl form used wrongly.
int asmCtl(int argc, char** argv);
int asmTool(const std::string& tool, const std::vector<std::string>& args, std::string& out);
// rman after its connect lines (Rman.cpp): the script's statements journalled into
// record and answered from the RMAN model of db; the exit code with the text in out. A
// fault rule matching a statement ends the session there and comes back in fault.
int rmanSession(const std::string& db, const std::string& script, Json& record, std::string& out, Json& fault);
// The saved .rcv file an rmanShell record names as its command; "" for a script text.
std::string rcvOfRecord(const std::string& line);
// Keeps an rman run of db as v$rman_status and v$rman_output do: one session under its
// command id (SET COMMAND ID's, else a unique number), its status and its output lines.
void recordRmanRun(const std::string& db, const std::string& script, int code, const std::string& out);
// sqlplus's answers for the RMAN driver's .sql files (SqlRman.cpp): true with the text in
// out when base is one of them.
bool rmanSqlAnswer(const Json& state, const std::string& db, const std::string& base,
                   const std::vector<std::string>& args, std::string& out, const std::string& sql = std::string());

// Starts (its pmon and, with the "dmon" key, dmon processes) or stops a database of the
// model (Ops.cpp); false, with why set, when a process cannot start. An unknown name
// gives false and an empty why.
bool setDbRunning(const std::string& name, bool start, std::string& why);
// srvctl's start, stop and remove of a database, and the start and stop of its members
// by node or name; -1 for another form.
int srvctlOps(const std::vector<std::string>& args, std::string& out);
// Whether a member instance of db runs: the local one with the database's processes, one
// on another node by its own flag.
bool memberRunning(const Json& db, const Json& inst);
// Every member of db started or stopped, the "nostart" setting obeyed when faults is
// true; srvctl's exit code with its text in out, -1 for an unknown database.
int setAllMembers(const std::string& db, bool start, bool faults, std::string& out);
// "create pfile='P' from spfile" of a database: P written as the caller from the
// model's "pfile" key; the SQL*Plus answer.
std::string createPfile(const Json& state, const std::string& db, const std::string& path);
// CREATE SPFILE='path' FROM MEMORY of a running db: the file with its parameters; in a
// disk group only in a folder that exists and never under a system-generated name.
std::string createSpfileFromMemory(const Json& state, const std::string& db, const std::string& path);
// "alter database backup controlfile to trace as '<path>'": a trace that re-creates db's
// control file at path; the statement's answer.
std::string writeControlfileTrace(const Json& state, const std::string& db, const std::string& path);
// The restore scripts' sessions (RestoreSession.cpp): sqlplus "/ as sysdba" with its
// statements on standard input, and the restore statements of an rman script; exit codes.
bool sysdbaHeredoc(int argc, char** argv);
int restoreSqlplus(const Json& state, const std::string& db, const std::string& input, std::string& out);
int restoreRman(const std::string& db, const std::string& script, std::string& out);
// rman's "log=FILE [append]" (RestoreRuns.cpp): text written there as the caller.
void writeRmanLog(int argc, char** argv, const std::string& text);
// Whether the next command of a session is "@FILE" whose first statement is "startup".
bool nextScriptStartsInstance(std::istringstream& lines);

// An instance brought up from image copies (Clone.cpp): true when ORACLE_SID names one
// of the model's clones or no database at all; its "/ as sysdba" session on standard
// input, and nid; exit codes.
bool cloneInstance(const Json& state);
int cloneSqlplus(const std::string& input, std::string& out);
int nid(int argc, char** argv, const std::string& input, std::string& out);
// What such an instance shows in the views discovery reads (Describe.cpp): the answer to
// one statement, or to each statement of a .sql file with "&1".. from args, from the
// model of db's clone; false when db has none or a statement is not modelled.
bool describeStatement(const Json& state, const std::string& db, const std::string& statement, std::string& out);
// A script whose one statement reads V$BLOCK_CHANGE_TRACKING, of any database: its rows.
bool changeTrackingScript(const Json& state, const std::string& db, const std::string& sql, std::string& out);
bool describeScript(const Json& state, const std::string& db, const std::string& file,
                    const std::vector<std::string>& args, std::string& out);
// Where a file lies on this host: "+DG/a/b" in the ASM model's folder of a mounted
// group (else ""), any other path as it is.
std::string asmHostPath(const std::string& path);
// The same without a look at the model, for a caller that holds the state's lock: the
// group's folder, whether or not the group is mounted.
std::string asmFolderPath(const std::string& path);
// A database switched to image copies (Switch.cpp): RMAN's "switch database to copy"
// after "catalog start with" (exit code), and a "/ as sysdba" session that lists or
// moves datafiles (switchSession tells one).
int switchRman(const std::string& db, const std::string& script, std::string& out);
bool switchSession(const std::string& input);
int switchSqlplus(const std::string& db, const std::string& input, std::string& out);

// The real tools' harder behaviours (Realism.cpp), each on unless "ctl easy" asked for the
// easier one: what glogin.sql and login.sql print at a start or a connect; whether a
// statement is refused on a mounted database (kNotOpen is the answer); an answer's
// numbers as a bare NUMBER column shows them; and a forced dismount of dg, which brings
// down the running databases that keep files in it (how many).
std::string siteProfileOutput(const Json& state);
bool dictionaryRefused(const Json& state, const Json& db, const std::string& sql);
extern const char* const kNotOpen;
std::string numwidthShown(const Json& state, const std::string& sql, const std::string& answer);
int forcedDismount(const std::string& dg);
// LINESIZE (80 unless set) and WRAP (on unless set) as the SET commands of text leave
// them, starting from layout; and an answer's rows as they come out under them: longer
// rows wrap onto further lines, or with WRAP OFF are cut. Error lines are left whole.
struct Layout {
    size_t linesize = 80;
    bool wrap = true;
};
Layout layoutAfter(const std::string& text, Layout layout = Layout());
std::string linesizeShown(const Json& state, const Layout& layout, const std::string& answer);
// SQL*Plus's output as NLS_LANG of the environment has it: the messages in its language
// (German here, English for any other) and its character set, and a bare number's
// decimal character of its territory (a comma in Germany).
std::string nlsShown(const Json& state, const std::string& out);
std::string nlsNumbers(const Json& state, const std::string& sql, const std::string& answer);

// "ctl noise on|off" and "ctl profile-echo on|off" (Noise.cpp): the oracle and grid
// users' login profiles write an stty warning and a banner on stderr, or a greeting on
// stdout, or no longer; -2 for another form.
int noiseCtl(int argc, char** argv);

// The level 1 backup sets of the RMAN model and the query over their completion times
// (SqlDates.cpp): true when the rman statement is a level 1 backup or a delete of a
// backup set by tag, with its answer appended to out; true when the SQL statement is the
// query of other tags, with its answer (the tags, nothing, or an ORA- text) in out.
// A set's piece lands in the folder of the first channel's format, else in the recovery
// area ("--set fra=<folder>", default <home>/fra).
bool levelOneStatement(const std::string& statement, Json& model, const Json& state, const Json& dbState,
                       std::string& out, const std::vector<std::string>& formats = {});
bool backupPieceQuery(const Json& dbState, const std::string& statement, std::string& out);

// The archive-log backups of the RMAN model (LogBackup.cpp), for a database that models
// its archived logs: true when statement is an archive-log backup, a control-file backup
// or a delete of archive-log backups, with its exit code in code; expand names a piece
// from a channel format and a counter.
bool rmanLogStatement(const std::string& statement, Json& model, const Json& dbState,
                      const std::vector<std::string>& formats,
                      const std::function<std::string(const std::string&, int64_t)>& expand, bool staticHistory,
                      std::string& out, int& code);
// The control file's records of backup pieces (Backup and Recovery Reference, CATALOG,
// CHANGE, LIST): "catalog start with" adds a record for each piece file its header names
// and the control file does not know; "change backuppiece {'handle', ...|tag 'T'}
// uncatalog" removes the matching records and leaves the files; "list backup" prints the
// records. True when statement was one of the last two, with the answer in out.
void catalogPieceFile(const std::string& path, Json& model);
bool backupRecordStatement(const std::string& statement, Json& model, std::string& out, int& code);
// V$BACKUP_PIECE's available handles matching a LIKE pattern, one a line; and
// V$DATAFILE_COPY's names ("change datafilecopy '...' uncatalog" removes them).
std::string piecesLike(const Json& model, const std::string& pattern);
std::string copiesLike(const Json& model, const std::string& pattern);
// sqlplus's answers of the log-backup queries from those pieces, for a database that
// models its archived logs; true when base is one.
// When a thread's current online log began, as far as the model knows; empty otherwise.
std::string currentLogSince(const Json& dbState, const Json& rman, const std::string& thread);
bool logBackupSqlAnswer(const Json& rman, const Json& dbState, const std::string& base,
                        const std::vector<std::string>& args, std::string& out, const std::string& sql = std::string());
// The clock of a database that models its archived logs, for "select to_char(sysdate,
// ...) from dual"; true when key is it.
bool logBackupStatement(const Json& dbState, const std::string& key, std::string& out);
// The image-copy run's answers (ImageCopy.cpp): an archive-log backup writing one piece
// into the first channel's folder (its exit code, the text appended to out), the run's
// .sql files and the system-time statement (true with the text in out when answered).
int archivelogBackup(const std::string& db, Json& rman, const std::vector<std::string>& formats,
                     const std::string& tag, std::string& out);
bool imageCopySqlAnswer(const Json& state, const std::string& db, const std::string& base, std::string& out);
bool imageCopyStatement(const Json& state, const std::string& db, const std::string& key, std::string& out);

// "ctl easy" (Easy.cpp): the older, easier answers a test asks for by name instead of
// Oracle's own; -2 for a form used wrongly.
bool easy(const Json& state, const std::string& name);
int easyCtl(int argc, char** argv);
// The control-file trace of a database (Trace.cpp) as 19c writes it: both statement
// sets, the tempfiles per container of a CDB.
std::string controlfileTraceText(const Json& state, const std::string& db);
// RMAN in an instance brought up from image copies (CloneRecovery.cpp): true when db is
// one, with the exit code in code; its "catalog start with" and "recover database".
bool cloneRman(const std::string& db, const std::string& script, std::string& out, int& code);
// The open state of a production database (DbStates.cpp): the mode a sysdba session's
// script leaves it in, and RMAN's refusal to recover it open; -1 when not refused.
std::string scriptStartMode(const std::string& input);
void setDbMode(const std::string& db, const std::string& mode);
// The PDBs of a container database as an open of its root leaves them (PDB$SEED read
// only, those saved open in their saved state, the others MOUNTED), into d's "pdbmodes".
void openPdbsBySavedState(Json& d);
// After a restored control file or an incomplete recovery the database opens only with
// RESETLOGS, and RESETLOGS only then. openDb runs "alter database open" with clause ("",
// "resetlogs" or "noresetlogs") and gives Oracle's refusal, "" when it opened; every try
// is kept in the database's "opens". startedMode is the mode a startup to mode leaves,
// with the refusal of its open in error.
void setNeedsResetlogs(const std::string& db, bool needs);
std::string openDb(const std::string& db, const std::string& clause);
std::string startedMode(const std::string& db, const std::string& mode, std::string& error);
int recoverRefusal(const Json& state, const std::string& db, const std::string& script, std::string& out);

// The sessions of running RMAN runs (Sessions.cpp): a run that set a command id opens one
// for itself and one for each channel (their sids), learns why one ended (the Oracle
// error; "" while they run), and closes them; sessionScript answers a .sql file that reads V$SESSION or kills a session
// (true when it is one). The sessions of a run held in its backup by the database's
// rman-hold file say so ("held") in ctl show, which no view of the database shows.
std::vector<int64_t> openRmanSessions(const std::string& db, const std::string& commandId,
                                      const std::vector<std::string>& channels, bool held);
std::string rmanSessionEnded(const std::vector<int64_t>& sids);
void closeRmanSessions(const std::vector<int64_t>& sids);
bool sessionScript(const Json& state, const std::string& db, const std::string& file,
                   const std::vector<std::string>& args, std::string& out);

// The listeners of this host (Listener.cpp), as running tnslsnr processes of the rig, and
// the services instances register with them: lsnrctl's status and services (-1 for
// another command), and the database an Easy Connect text ([//]host[:port]/service)
// reaches, one of those that offer the service, or "" with the Oracle error in error.
int lsnrctl(const Json& state, const std::vector<std::string>& args, std::string& out);
std::string serviceConnect(const Json& state, const std::string& connect, std::string& error);
// The open mode of each PDB of db (a clone's under its names of now), PDB$SEED too.
std::map<std::string, std::string> pdbModes(const Json& state, const std::string& db);
// The PDBs of an instance brought up from image copies: its source's "--set pdbs", under
// the names the clone gave them since.
std::vector<std::string> clonePdbs(const Json& state, const Json& clone);
// The container a datafile of a CDB with these PDBs belongs to, by its folder as DBCA lays
// them out (<db>/pdb1/users01.dbf is PDB1's, <db>/pdbseed/ PDB$SEED's): "CDB$ROOT" else.
std::string containerOfFile(const std::string& path, const std::vector<std::string>& pdbs);

}  // namespace oraclesim
