#pragma once
// Switch of a database onto the image copies on a staging ASM disk group: in one step
// through the installed ASM restore scripts, or stepwise with SQL*Plus, RMAN and srvctl
// run as the database owner.

#include <memory>

#include <string>
#include <vector>

#include "providers/oracle/host/RACInstance.h"

class OracleASMSwitchService {
public:
    OracleASMSwitchService() = default;
    OracleASMSwitchService(const std::string& dbname, const std::string& instname, const std::string& oraclehome,
                           const std::string& oracleuser, const std::string& griduser,
                           const std::string& diskgroupname, const std::string& localtarget,
                           const std::string& archivemount, const std::string& pitrstr, bool standalone,
                           const std::string& errorMsg, const std::vector<std::shared_ptr<RACInstance>>& racnodes);
    virtual ~OracleASMSwitchService() = default;

    // Fixed paths of the installed scripts and of the node list they read.
    static const char* const kScriptDir;  // "/kdr/kdr_scripts/asmrestore/"
    static std::string nodeConfigPath();

    std::string getDbName() const { return dbname_; }
    std::string getInstanceName() const { return instname_; }
    std::string getOracleHome() const { return oraclehome_; }
    std::string getOracleUser() const { return oracleuser_; }
    std::string getGridUser() const { return griduser_; }
    std::string getDiskgroupName() const { return diskgroupname_; }
    std::string getTrueDiskgroupName() const { return "+" + diskgroupname_; }
    std::string getLocalTarget() const { return localtarget_; }
    std::string getArchiveMount() const { return archivemount_; }
    std::string getPitrStr() const { return pitrstr_; }
    std::string getErrorMsg() const { return errorMsg_; }
    std::string getBackupPfilePath() const { return backuppfilepath_; }
    std::string getIncarnation() const { return incarnation_; }
    bool isStandAlone() const { return standalone_; }
    bool isDGNode() const { return dgnode_; }
    int getImageLogOffset() const { return imageLogOffset_; }
    std::vector<std::shared_ptr<RACInstance>>& getRacnodes() { return racnodes_; }
    void setErrorMsg(const std::string& v) { errorMsg_ = v; }
    void setBackupPfilePath(const std::string& v) { backuppfilepath_ = v; }
    void setDGNode(bool v) { dgnode_ = v; }
    void setIncarnation(const std::string& v) { incarnation_ = v; }
    void setImageLogOffset(int v) { imageLogOffset_ = v; }

    // The one-step switch: 0, or -1 when the script failed or was refused.
    int asmSwitch();
    // onestep: asmSwitch; otherwise the stepwise sequence.
    int executeASMSwitch(bool onestep);
    // Appends the ";"-separated statements that set the Oracle environment for user's
    // login shell; every value one quoted word.
    void setenv(const std::string& home, const std::string& sid, const std::string& user, std::string& cmd) const;
    // The Bourne form of setenv's prefix, for a command the agent's own shell runs.
    void bourneEnv(const std::string& home, const std::string& sid, std::string& cmd) const;
    // The node list text: "ASM_NODE<k>:<host>" lines by ascending instance number.
    std::string nodeConfigText();

    // Stepwise switch.
    int executeOracleCommand(const std::string& ocmd, std::string& result);
    int executeASMCommand(const std::string& acmd, std::string& result);
    int executeSQLFile(const std::string& sqlfilename, const std::vector<std::string>& params, std::string& result);
    int executeRmanCommandFile(const std::string& rmancmdfile, std::string& result);
    int backupPfileExists();
    int proccessOraPfile(const std::string& pfile);
    int createSPFile(const std::string& pfilepath, const std::string& spfilepath);
    int createPfile(const std::string& pfile);
    int modifyDatabase(const std::string& spfile);
    int addDatabase();
    int mountDatabase(bool standalone);
    int renameRedo();
    int rmanRecoverAndSwitch();
    int openDatabase();
    int configSnapshotControlfile();
    int mkASMDir(const std::string& dirname);
    std::string getWorkingPfilePath() const;
    // "SPFILE=+DG/DB<nodenum>/spfileDB.ora".
    std::string getSPFilePath(const std::string& nodenum) const;
    std::string getControlfilePath();
    int copyPfiles(const std::string& pfile);
    int dropTempTbs() { return 0; }
    int addTempTbs(std::string& /*errMsg*/) { return 0; }
    int cleanupOnFailure() { return 0; }
    // Writes contents to path (truncating) with mode 0755; 0, or -1 when the mode was
    // not set.
    static int createFile(const std::string& path, const std::string& contents);

private:
    int stepwiseSwitch();
    // Whether every value the scripts and files get is one plain word and the node
    // names host names; the refusal is logged and kept in errorMsg_.
    bool safeForSwitch();
    // +DG/DB.
    std::string dbFolder() const { return getTrueDiskgroupName() + "/" + dbname_; }
    std::string touchFolder() const;

    std::string dbname_;
    std::string instname_;
    std::string oraclehome_;
    std::string oracleuser_;
    std::string griduser_;
    std::string diskgroupname_;
    std::string localtarget_;
    std::string archivemount_;
    std::string pitrstr_;
    bool standalone_ = false;
    std::string errorMsg_;
    std::vector<std::shared_ptr<RACInstance>> racnodes_;
    std::string backuppfilepath_;
    bool dgnode_ = false;
    int imageLogOffset_ = 0;
    std::string incarnation_;
};
