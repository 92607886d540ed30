#pragma once
// The one starter of the SQL*Plus and RMAN helper scripts: the login record and the
// command go to the script as one line on its standard input, never as arguments. Also
// the provider's small file chores (incarnation file, folder cleanup, log copies).

#include <cstdint>
#include <string>

class OracleMgrAccessor {
public:
    OracleMgrAccessor();
    virtual ~OracleMgrAccessor() = default;

    void init();
    std::string getInstallDir() const;
    std::string getScriptsDir() const { return scriptsDir_; }
    void setScriptsDir(const std::string& dir) { scriptsDir_ = dir; }
    void setTouchDir(const std::string& dir) { touchDir_ = dir; }

    // Splits a six-field login record at its last five "|".
    static void getDBNameAndLogin(const std::string& loginWithDBName, std::string& login, std::string& dbName,
                                  std::string& instName, std::string& authType, std::string& namedlistener,
                                  std::string& oraHome);

    // The record line each helper reads, or "" when nothing may run for this login: an
    // empty connect text or database, a connect text holding the separator, or a
    // database or instance that is not an Oracle name.
    static std::string buildSqlRecord(const std::string& loginWithDBName, const std::string& what);
    static std::string buildRmanRecord(const std::string& loginWithDBName, const std::string& rcmd,
                                       const std::string& rlog);

    virtual int executeSqlScript(const std::string& loginWithDBName, const std::string& query, std::string& result,
                         const std::string& inputs = std::string());
    virtual int executeSqlQuery(const std::string& loginWithDBName, const std::string& query, std::string& result,
                        const std::string& inputs = std::string());
    int executeRmanCmd(const std::string& loginWithDBName, const std::string& rcmd, const std::string& rlog,
                       std::string& result);
    static std::string getRmanLogTimestamp(const std::string& rlog);
    // What the SQL*Plus helper printed between its frame lines "KDR_RESULT_BEGIN" and
    // "KDR_RESULT_END": the command's own answer, without what glogin.sql or login.sql
    // printed around it. When that answer is an error, the error lines printed before the
    // frame (a refused connect) come first. An empty frame is "no output"; a text without
    // a frame (the helper refused, SQL*Plus gave up) stays as it is.
    static std::string framedAnswer(const std::string& out);

    std::string getIncarnationFileName(const std::string& sid) const;
    std::string getIncarnationFileName(const std::string& stagingMnt, const std::string& sid) const;
    int getIncarnation(const std::string& sid) const;
    int getIncarnation(const std::string& stagingMnt, const std::string& sid) const;
    int writeIncarnation(const std::string& sid, int incarnation);
    int writeIncarnation(const std::string& stagingMnt, const std::string& sid, int incarnation);

    // Everything inside the folder but names beginning with ".", no link followed. -1
    // for "", a relative, non-canonical or root folder.
    int cleanupDir(const std::string& dirname, std::string& result);
    // Regular files below dir older than age whole days (more than age*24 hours).
    int deleteAgedFiles(const std::string& dir, uint64_t age);
    // Regular files below fromlogdir newer than the time-stamp file, copied into
    // todblogdir (modes and times kept) and appended to cpFiles; "+" destinations go
    // through the ASM tool.
    int findAndCopyFiles(const std::string& fromlogdir, const std::string& todblogdir,
                         const std::string& tstampFilePath, std::string& cpFiles);
    int executeRestoreCommand(const std::string& osuser, const std::string& cmd, std::string& result) const;
    int executeRecoverCommand(const std::string& cmd, std::string& result) const;

private:
    int runHelper(const char* script, const std::string& record, const std::string& loginWithDBName,
                  std::string& result);

    std::string scriptsDir_;
    std::string touchDir_;
};
