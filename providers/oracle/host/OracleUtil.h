#pragma once
// Static helpers of the Oracle provider: option readers, names, paths, files, owners,
// versions, stored secrets, time texts, diagnostics and separator-tag results.

#include <ace/Time_Value.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class XmlCommand;
class OracleInstance;

class OracleUtil {
public:
    // Checked before a name goes into any path, record or command line.
    static bool isValidOracleName(const std::string& name);   // [A-Za-z0-9_$#+-]{1,64}
    static bool isValidOsUserName(const std::string& name);   // [A-Za-z_][A-Za-z0-9._-]{0,31}
    static bool isValidTimeZone(const std::string& zone);     // [A-Za-z0-9_+:/.,-]+
    // Dot-separated labels of letters, digits and inner hyphens (RFC 1123).
    static bool isValidHostName(const std::string& name);
    static bool isIpAddress(const std::string& text);          // IPv4 or IPv6, as text
    // Values of RMAN texts and .sql arguments.
    static bool isValidRmanTag(const std::string& tag);         // [A-Za-z0-9_]{1,30}
    static bool isValidIdentifier(const std::string& name);     // letter, then [A-Za-z0-9_$#]{0,127}
    static bool isValidDatafileName(const std::string& name);   // not empty; no ', ", CR or LF
    static bool isValidRmanPath(const std::string& path);       // [A-Za-z0-9_./+:%-]+
    static bool isValidTimeText(const std::string& text);       // YYYY-MM-DD HH24:MI:SS
    // A file directly in /var/kdr/log whose name holds nothing a shell would read.
    static bool isValidRmanLog(const std::string& path);

    // Options.
    static int findValue(const std::string& options, const std::string& key, std::string& value);
    static int findValue(const XmlCommand& element, const std::string& key, std::string& value);
    // Options given as an element: its root, null unless the text is one whole document.
    static std::unique_ptr<XmlCommand> optionsElement(const std::string& options);
    // True for options written as an element (a "<" first) that are no whole document.
    static bool isBrokenOptionsElement(const std::string& options);
    static int getCredentials(const std::string& options, std::string& user, std::string& password);
    static std::string getUserRole(const std::string& options);
    static std::string getNamedListener(const std::string& options);
    static std::string getServiceName(const std::string& options);
    // The service of the first "clusternodes" entry that holds ip; empty when none does.
    static std::string serviceNameForAddress(const std::string& options, const std::string& ip);

    // Texts, numbers and paths.
    static std::string toString(const uint64_t& number);
    static int toTimeValue(const std::string& millis, ACE_Time_Value& value);
    static bool isNumberStr(const std::string& text);
    static std::string generateTag(const std::string& appName);
    static std::string getPathSeparator();
    static std::string normalizeDirctoryPathName(const std::string& dir);
    static std::string getDefaultRmanLog(const std::string& appName);
    static std::string getOraNls(const std::string& home);
    static int compareVers(const std::string& left, const std::string& right);

    // Files and folders; modes and owners are never changed through a link.
    static bool isFileExists(const std::string& path);
    static bool prepareFile(const std::string& path);
    static bool prepareDirectory(const std::string& path);
    static int getConfigFileContent(const std::string& path, std::string& text);
    static int getConfigFileContent(FILE* file, std::string& text);
    static void deletefile(const std::string& path);
    static int changeOwnership(const std::string& path, const std::string& owner);
    static int chdirmod(const std::string& dir, mode_t mode);
    static std::string getTNSAdminFile(const std::string& sid);
    // Writes the hint that points the helpers' tools at the options' "tnsadmindir" for sid,
    // when the folder passes the helpers' own rule: absolute, a folder, not writable by
    // others, owned by root or the owner of home (of home/bin/oracle when there is one).
    // The refusal's text (also logged), or "" when the hint is written or none was asked for.
    static std::string processUserDefinedTNSAdmin(const std::string& options, const std::string& sid,
                                                  const std::string& home = std::string());
    static void cleanupUserTNSAdmin(const std::string& sid);
    // After a failed credential check: the hint goes unless it names the folder these
    // options ask for, which a job beside the check may be running with.
    static void cleanupUserTNSAdmin(const std::string& sid, const std::string& options);

    // Host, session and users.
    static std::string getCurrentJobName();
    // The RMAN command id of the calling job's runs ("KDR_" and the job's name): what
    // tells its RMAN sessions from those of other jobs.
    static std::string rmanCommandId();
    static std::string getOS();
    static std::string getIPAddress();
    static std::string getIPAddressByName(const std::string& host);
    static bool isCSH(const std::string& user);
    // Whether user (a plain account name other than root's) owns the folder home.
    static bool ownsOracleHome(const std::string& user, const std::string& home);
    static int getPidsWithProcessStrings(const std::list<std::string>& commands, std::list<std::string>& pids);
    static int getRunningPidsAndKillFromList(const std::list<std::string>& pids,
                                             const std::list<std::string>& commands);

    // Instance and clusterware probes. A failed command reads as "no"; names that are not
    // plain Oracle names run nothing.
    static bool instanceExists(const std::string& sid, const std::string& instName, const std::string& osuser,
                               const std::map<std::string, std::string>& env, bool isRAC);
    // pmon of the instance, then the clusterware on this node, then any pmon of the database.
    static bool isDatabaseRunning(const std::string& dbname, const std::string& instname);
    // This host's name as "hostname" prints it; empty when it cannot be read.
    static std::string localHostName();
    // Whether a cluster node name is this host's: its full or its short name, whole and
    // without regard to case, so node10 is not node1.
    static bool isThisNode(const std::string& node, const std::string& hostname);
    // A "srvctl status database" line of an instance on this host ("Instance PROD1 is
    // running on node node1"): its instance and whether it runs. False for any other line.
    static bool instanceOnThisNode(const std::string& line, const std::string& hostname, std::string& instance,
                                   bool& running);
    // Owner of the database's home or pmon process; "oracle" when none is found.
    static std::string getOracleOsuser(const std::string& sid);
    // The release the home's SQL*Plus prints; empty on failure.
    static std::string getSqlplusClientVersion(const std::string& dbname);
    // The same for the SQL*Plus of home, with ORACLE_SID sid.
    static std::string getSqlplusClientVersionOfHome(const std::string& home, const std::string& sid);
    // The node of each instance the clusterware lists, one a line; empty on failure.
    static std::string getRacMemberDetails(const std::string& dbname);
    static int removeDatabase(const std::string& home, const std::string& osuser, const std::string& sid);
    static int getDatabaseConfig(const std::string& home, const std::string& osuser, const std::string& sid,
                                 std::string& config);
    // The first grid user recorded stays until its keeper file is removed; 5159 when the
    // touch folder cannot be prepared.
    static int keepGridUser(const std::string& user);
    static std::string getGridUser();

    // Stored secrets.
    static void laydownSecret(const std::string& password, const std::string& dbname, const std::string& type);
    static void cleanupSecret(const std::string& dbname, const std::string& type);
    // The database secret of a job that relies on it while it runs: laid down, and with
    // newHolder counted among the jobs that hold it. The last holder's release removes the
    // database's secret files.
    // With keep, the last holder's release leaves the file (a discovery's secret stays).
    static void holdSecret(const std::string& password, const std::string& dbname, bool newHolder);
    static void releaseSecret(const std::string& dbname, bool keep = false);
    // Whether a password may go into a secret file: the helpers put it between double
    // quotes on one line, so it holds no double quote, line end or NUL.
    static bool isStorableSecret(const std::string& password);
    enum class SecretHold { Held, HeldByAnother, NotStored };
    // The database secret laid down and held, unless a job holds another one for the
    // database (HeldByAnother) or it cannot be stored (NotStored): nothing is held then,
    // and a job's file is left as it was.
    // earlier, when given, gets the file's text that a new secret replaced (empty when none
    // or nothing was laid down).
    static SecretHold holdUnheldSecret(const std::string& password, const std::string& dbname,
                                       std::string* earlier = nullptr);
    // The end of a hold of holdUnheldSecret by a check whose password did not work: once no
    // other job holds the secret, the file goes back to earlier (none when empty), unless
    // it no longer holds password.
    static void releaseFailedSecret(const std::string& dbname, const std::string& password,
                                    const std::string& earlier);
    // Whether the stored database secret is still password (a job may have laid down its own).
    static bool isStoredSecret(const std::string& password, const std::string& dbname);
    static std::string encrypt(const std::string& text);
    static std::string decrypt(const std::string& text);

    // Time.
    static std::string formatTimeString(const std::string& millis);
    static std::string formatTimeString(const std::string& millis, const std::string& format,
                                        const std::string& hostTimezone, const std::string& dbTimezone, bool isDST,
                                        bool skipConvertUTC);
    static std::string convertTimeStringToMillis(const std::string& dateTime, const std::string& format,
                                                 const std::string& sourceTimezone, bool sourceDST);
    static uint64_t getUTCSystemtime();
    // TZ of the instance's monitor, when its owner owns bin/oracle of home (when given),
    // else of a home in oratab.
    static std::string getInstanceTZ(const std::string& sid, const std::string& home = std::string());
    static std::string convertTime(const std::string& time, const std::shared_ptr<OracleInstance>& instance);
    static std::string convertTime(const std::string& time, const std::string& fromZone, const std::string& toZone);

    // Diagnostics into the log.
    static void gatherSysInfo();
    static void gatherOracleInfo(const std::string& sid, const std::string& instance, const std::string& home);
    static void logfileContents(const std::string& path);
    // The same for a file a script of another user leaves: a regular file only, not
    // through a link, every occurrence of secret (when not empty) shown as "*".
    static void logfileContents(const std::string& path, const std::string& secret);
    // text with every occurrence of secret (when not empty) as as many "*".
    static std::string maskSecret(const std::string& text, const std::string& secret);

    // Values marked with "KDR_SEPARATOR_TAG=", or (block mode) the words between such a
    // word and one holding "KDR_ENDSEPARATOR_TAG".
    static std::string processBanner(const std::string& output, bool blockMode);
};
