#pragma once
// Everything the Oracle restore service does to a database, to RMAN and to ASM, in one
// place: the service decides, the runner acts. The built-in runner drives the real
// instance, RMAN driver and ASM manager; tests hand the service a recording one.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qrn/common/config/LogSeq.h"

class OracleInstance;
class RmanBackupOptions;

class OracleRestoreRunner {
public:
    virtual ~OracleRestoreRunner() = default;

    // The instance's host look-ups (Oracle home from the discovery, running instance name).
    virtual void processEnv(OracleInstance& db);
    virtual int processInstanceName(OracleInstance& db);
    // The home of a database no instance of which runs: the host's oratab, else recorded
    // (the backup's); empty when neither is a trusted home.
    virtual std::string homeOfStoppedDatabase(const OracleInstance& db, const std::string& recorded);
    // The account that owns the database's Oracle software (its home's bin/oracle, in a
    // home only that owner or root can change); empty when none can be told.
    virtual std::string softwareOwner(const OracleInstance& db);
    // The owner of the home the discovery finds for the database named sid; empty when none.
    virtual std::string oracleUser(const std::string& sid);

    virtual int stopDatabase(OracleInstance& db);
    virtual int stopDatabase(OracleInstance& db, const std::string& name, bool clustered);
    // output: what SQL*Plus or srvctl said.
    virtual int startDatabase(OracleInstance& db, std::string& output);
    virtual int startDatabase(OracleInstance& db, const std::string& name, bool clustered, std::string& output);
    virtual int mountEndBackup(OracleInstance& db);
    // The database's open mode ("MOUNTED", "READ WRITE", ...); empty when it has none, as when
    // its instance is down or not mounted.
    virtual std::string openMode(OracleInstance& db);
    // An empty osuser stands for the owner of the database's Oracle software.
    virtual bool instanceExists(const std::string& sid, const std::string& osuser,
                                const std::map<std::string, std::string>& env, bool clustered);

    // RMAN driver runs, one driver per database and option set.
    virtual void logOperationName(const std::shared_ptr<OracleInstance>& db,
                                  const std::shared_ptr<RmanBackupOptions>& options, const std::string& marker);
    // ran: its script was started (false: refused before anything of the database was touched).
    virtual int restoreDatabase(const std::shared_ptr<OracleInstance>& db,
                                const std::shared_ptr<RmanBackupOptions>& options, const std::string& recoverytime,
                                const std::string& osuser, const std::vector<std::shared_ptr<LogSeq>>& logseqs,
                                std::string& output, const std::string& hosttz, const std::string& dbtz, bool useDST,
                                bool& ran);
    virtual int recoverInbandDatabase(const std::shared_ptr<OracleInstance>& db,
                                      const std::shared_ptr<RmanBackupOptions>& options,
                                      const std::string& recoverytime, const std::string& osuser,
                                      const std::string& hosttz, const std::string& dbtz, bool useDST,
                                      std::string& output);
    virtual int openDatabase(const std::shared_ptr<OracleInstance>& db,
                             const std::shared_ptr<RmanBackupOptions>& options, const std::string& osuser,
                             std::string& output);
    // The image's pieces and copies the restore catalogued leave the control file again.
    virtual int uncatalogRestoredImages(const std::shared_ptr<OracleInstance>& db,
                                        const std::shared_ptr<RmanBackupOptions>& options, std::string& output);

    // ASM disk groups.
    virtual int startDiskgroup(const std::string& diskgroup);
    virtual int stopDiskgroup(const std::string& diskgroup);
    // Takes the staging disk group of an image out of ASM and the clusterware.
    virtual void removeStagingDiskgroup(const std::string& diskgroup);
};
