#pragma once
// The rig of the database image-copy run: the stand-in database PROD with five datafiles,
// a staging folder standing for the mounted staging LUN, the real helper scripts, and
// readers of the RMAN log and of the stand-in's journal.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/backup/OracleDbVolumeSyncer.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace fs = std::filesystem;
using hostsim::Json;
using rig::ctl;

namespace imagecopy_rig {

inline const std::string kHome = "/u01/app/oracle/product/19";
inline const std::string kLog = "/var/kdr/log/PROD_rman.log";
inline const std::string kMount = "/srv/stage/PROD";
inline const uid_t kOracle = 54321;

// The staging volume's mount point stands in for a mounted staging LUN.
class StagedSyncer : public OracleDbVolumeSyncer {
public:
    using OracleDbVolumeSyncer::OracleDbVolumeSyncer;
    std::string getTgtMountpoint() const override { return kMount; }
};

// Cancelled once the RMAN log holds the job's marker line.
class CancelSession : public StubJobSession {
public:
    explicit CancelSession(std::string marker) : StubJobSession("Job_100"), marker_("Job_100" + std::move(marker)) {}
    bool isCancelRequested() const override
    {
        if (!cancelled_)
            cancelled_ = rig::slurp(kLog).find(marker_ + "\n") != std::string::npos;
        return cancelled_;
    }

private:
    std::string marker_;
    mutable std::atomic<bool> cancelled_{false};
};

inline std::vector<Json> rmanRuns()
{
    std::vector<Json> out;
    for (const std::string& line : rig::journal("rman"))
        out.push_back(Json::parse(line));
    return out;
}

// Every rman statement since the journal reset, in order.
inline std::vector<std::string> statements()
{
    std::vector<std::string> out;
    for (const Json& run : rmanRuns())
        for (const Json& s : run.get("statements").items())
            out.push_back(s.str());
    return out;
}

// The marker lines of the RMAN log, without the job name, in order.
inline std::vector<std::string> markers()
{
    std::vector<std::string> out;
    std::istringstream in(rig::slurp(kLog));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Job_100_", 0) == 0)
            out.push_back(line.substr(8));
        else if (line.find("Job_100") != std::string::npos && line.rfind("****", 0) == 0)
            out.push_back(line);
    return out;
}

inline std::vector<std::string> datafileCopies()
{
    std::vector<std::string> out;
    if (fs::exists(kMount + "/datafile"))
        for (const auto& e : fs::directory_iterator(kMount + "/datafile"))
            out.push_back(e.path().string());
    return out;
}

inline std::vector<std::string> fullRun(bool level0)
{
    std::vector<std::string> steps;
    const std::string stars(42, '*');
    steps.push_back(stars + "Job_100" + stars);
    auto both = [&](const std::string& s) {
        steps.push_back(s + "_Start");
        steps.push_back(s + "_Complete");
    };
    for (const char* s : {"Crosscheck_Backup_Before_Cataloging", "Catalog_Backup_Images_On_Stagingdisk"})
        both(s);
    if (level0) {
        both("Level_0_Backup");
        both("Catalog_ImageCopy_As_Level_0_Post_MSB");
    }
    for (const char* s : {"Level_1_Backup_Merge", "Archivelog_Backup", "Crosscheck_Processing_Obsolete",
                          "Archivelog_Catchup_Backup", "Controlfile_Backup", "Delete_Level_1_Backupsets",
                          "Uncatalog_Backup_Image"})
        both(s);
    return steps;
}

class ImageCopyRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        fs::create_directories("/var/kdr/log");
        fs::create_directories("/var/kdr/conf");
        KeldoraSingleton<ConnectorConfig>::ref().init("/var/kdr/conf", true);
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle");
        addProd();
    }

    // The stand-in PROD, with further answers of its own in `sets` (" --set ..." each).
    static void addProd(const std::string& sets = "")
    {
        std::string files;
        for (int i = 1; i <= 5; ++i)
            files += (i > 1 ? " " : "") + std::string("/u02/oradata/PROD/file0") + std::to_string(i) + ".dbf";
        ctl("db add PROD --home " + kHome + " --user sys --password pw --set " + rig::quote("datafiles=" + files) +
            sets);
        ctl("db start PROD");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        ctl("journal reset");
        ctl("fault clear");
        ctl("helpers production");
        CurrentJobName::get()->setJobName("Job_100");
        fs::remove_all("/srv/stage");
        fs::create_directories(kMount);
        fs::remove(kLog);
        fresh();
    }

    void fresh()
    {
        db = std::make_shared<OracleInstance>("PROD", "sys", "");
        db->setOracleHome(kHome);
        db->setInstanceName("PROD");
        db->setVersion("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        db->setNumberOfDatafiles(5);
        db->setTotalCurrentSize(10737418240ull);
        db->setFreeSize(4294967296ull);
        db->setTotalMaxSize(21474836480ull);
        db->setIncarnation(2);
        options = std::make_shared<RmanBackupOptions>(2, "", "", kLog);
        options->setSectionsize(256000);
        options->setNumberOfArchiveChannels(2);
        piece = std::make_shared<OracleBackupPiece>();
    }

    int run(JobSession* session = nullptr, const std::string& jobOptions = "")
    {
        syncer = std::make_unique<StagedSyncer>(std::make_shared<BackupVolumeSet>(), SyncerVolumeMetadataMap(),
                                                jobOptions, db, options, piece, session, false, "");
        JobSession::Registration bound(session);
        return syncer->syncFilesets();
    }

    // Whether the run left production's control-file autobackup setting alone: no statement
    // of it configures the autobackup, so neither a failure nor a kill can leave it changed.
    static bool autobackupUntouched()
    {
        for (const std::string& s : statements())
            if (s.rfind("configure controlfile autobackup", 0) == 0)
                return false;
        return true;
    }

public:
    std::shared_ptr<OracleInstance> db;
    std::shared_ptr<RmanBackupOptions> options;
    std::shared_ptr<OracleBackupPiece> piece;
    std::unique_ptr<StagedSyncer> syncer;
};

}  // namespace imagecopy_rig

using namespace imagecopy_rig;
