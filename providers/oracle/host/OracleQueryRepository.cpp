#include "providers/oracle/host/OracleQueryRepository.h"

#include <map>


const std::string OracleQueryRepository::query_name_logmode = "logmode";
const std::string OracleQueryRepository::query_name_bctstatus = "bctstatus";
const std::string OracleQueryRepository::query_name_datafiles = "tablespace2datafile";
const std::string OracleQueryRepository::query_name_controlfiles = "controlfiles";
const std::string OracleQueryRepository::query_name_spfiles = "spfiles";
const std::string OracleQueryRepository::query_name_archivedlogs = "archivedlogs";
const std::string OracleQueryRepository::query_name_dbsize = "databasesize";
const std::string OracleQueryRepository::query_name_maxdbsize = "maxdatabasesize";
const std::string OracleQueryRepository::query_name_freesize = "databasefreesize";
const std::string OracleQueryRepository::query_name_archivedlog_size = "estimatearchlogsize";
const std::string OracleQueryRepository::query_name_asminstance = "checkasminstance";
const std::string OracleQueryRepository::query_name_tablespacesize = "tablespacesize";
const std::string OracleQueryRepository::query_name_datafile_size = "datafilesize";
const std::string OracleQueryRepository::query_name_validate_credentials = "validatecredentials";
const std::string OracleQueryRepository::query_name_product_version = "productversion";
const std::string OracleQueryRepository::query_name_monitor_rman = "monitorrman";
const std::string OracleQueryRepository::query_name_archivelog_dailyavg = "archivelogdailyaverage";
const std::string OracleQueryRepository::query_name_backup_datafiles = "backupDatafiles";
const std::string OracleQueryRepository::query_name_backup_to_datafile_map = "backupToDatafileMap";
const std::string OracleQueryRepository::query_name_detect_running_rman = "detectRunningRman";
const std::string OracleQueryRepository::query_name_incarnation = "incarnation";
const std::string OracleQueryRepository::query_name_blockcorruption = "blockCorruption";
const std::string OracleQueryRepository::query_name_rmanoutput_errorwarning = "rmanoutputErrorWarning";
const std::string OracleQueryRepository::query_name_rman_status = "rmanStatus";
const std::string OracleQueryRepository::query_name_rman_retriable_error = "rmanRetriableError";
const std::string OracleQueryRepository::query_name_rman_ignorable_error = "rmanIgnorableError";
const std::string OracleQueryRepository::query_name_instance_names = "instanceNames";
const std::string OracleQueryRepository::query_name_log_sequences = "logSequences";
const std::string OracleQueryRepository::query_name_check_cluster = "checkCluster";
const std::string OracleQueryRepository::query_name_datafile_device_fs = "datafileDeviceFS";
const std::string OracleQueryRepository::query_name_datafile_device_asm = "datafileDeviceASM";
const std::string OracleQueryRepository::query_name_archivelog_begin_end_time = "archivelogBeginEndTime";
const std::string OracleQueryRepository::query_name_get_rman_tag = "rmantag";
const std::string OracleQueryRepository::query_name_find_obsolete_backups = "obsoleteBackups";
const std::string OracleQueryRepository::query_name_rman_output_bytes = "rmanOutputBytes";
const std::string OracleQueryRepository::query_name_get_system_date = "systemDate";
const std::string OracleQueryRepository::query_name_check_dataguard = "checkDataguard";
const std::string OracleQueryRepository::query_name_check_open_mode = "checkOpenMode";
const std::string OracleQueryRepository::query_name_get_dataguard_standby_log_applied = "dgLogApplied";
const std::string OracleQueryRepository::query_name_get_dataguard_standby_log_received = "dgLogReceived";
const std::string OracleQueryRepository::query_name_check_dataguard_recovery_node = "dataguardRACRecoveryNode";
const std::string OracleQueryRepository::query_name_asm_diskstring = "asmDiskstring";
const std::string OracleQueryRepository::query_name_asm_update_diskstring = "asmUpdateDiskstring";
const std::string OracleQueryRepository::query_name_asm_diskgroups = "asmDiskgroups";
const std::string OracleQueryRepository::query_name_asm_mount_diskgroup = "asmMountDiskgroup";
const std::string OracleQueryRepository::query_name_asm_dismount_diskgroup = "asmDismountDiskgroup";
const std::string OracleQueryRepository::query_name_asm_dismount_diskgroup_force = "asmDismountDiskgroupForce";
const std::string OracleQueryRepository::query_name_asm_drop_diskgroup_force = "asmDropDiskgroupForce";
const std::string OracleQueryRepository::query_name_asm_diskgroup_state = "asmDiskgroupState";
const std::string OracleQueryRepository::query_name_asm_diskgroup_disks = "asmDiskgroupDisks";
const std::string OracleQueryRepository::query_name_asm_diskgroup_disknames = "asmDiskgroupDisknames";
const std::string OracleQueryRepository::query_name_asm_device_diskgroup = "asmDeviceDiskgroup";
const std::string OracleQueryRepository::query_name_asm_drop_diskgroup = "asmDropDiskgroup";
const std::string OracleQueryRepository::query_name_asm_add_disk_diskgroup = "asmAddDiskToDiskgroup";
const std::string OracleQueryRepository::query_name_asm_drop_disk_diskgroup = "asmDropDiskFromDiskgroup";
const std::string OracleQueryRepository::query_name_asm_rebalance_diskgroup = "asmRebalanceDiskgroup";
const std::string OracleQueryRepository::query_name_asm_software_version = "asmSoftwareVersion";
const std::string OracleQueryRepository::query_name_get_active_dg_begin_logseq = "getActiveDGBeginLogseq";
const std::string OracleQueryRepository::query_name_log_history_days = "logHistoryDays";
const std::string OracleQueryRepository::query_name_backup_datafile_count = "backupDatafileCount";
const std::string OracleQueryRepository::query_name_backup_datafile_maxlength = "backupDatafileMaxLength";
const std::string OracleQueryRepository::query_name_datafiles_catalog = "datafilesCatalog";
const std::string OracleQueryRepository::query_name_archivelog_completion_time = "archivelogCompletionTime";
const std::string OracleQueryRepository::query_name_diskgroup_names = "diskgroupNames";
const std::string OracleQueryRepository::query_name_backup_datafiles_dg_nonactive = "backupDatafilesNonactiveDG";
const std::string OracleQueryRepository::query_name_backup_datafile_count_dg_nonactive = "backupDatafileCountNonactiveDG";
const std::string OracleQueryRepository::query_name_backup_datafile_maxlength_dg_nonactive = "backupDatafileMaxLengthNonactiveDG";
const std::string OracleQueryRepository::query_name_archive_from_time = "archiveFromTime";
const std::string OracleQueryRepository::query_name_validate_log_backup = "validateLogbackup";
const std::string OracleQueryRepository::query_name_unavailable_logs = "unavailableLogs";
const std::string OracleQueryRepository::query_name_staging_backup_pieces = "stagingBackupPieces";
const std::string OracleQueryRepository::query_name_staging_datafile_copies = "stagingDatafileCopies";
const std::string OracleQueryRepository::query_name_in_hotbackup_mode = "checkHotBackupMode";
const std::string OracleQueryRepository::query_name_racinfo = "racinfo";
const std::string OracleQueryRepository::query_name_temp_tbs_size = "temptbssize";
const std::string OracleQueryRepository::query_name_cell_count = "cellcount";
const std::string OracleQueryRepository::query_name_check_migration = "checkmigration";
const std::string OracleQueryRepository::query_name_redo_info = "redoinfo";
const std::string OracleQueryRepository::query_name_asm_candidate_disks = "asmcandidatedisks";
const std::string OracleQueryRepository::query_name_os_user = "oracleosuser";
const std::string OracleQueryRepository::query_name_asm_restore_create_spfile = "asmrestorecreatespfile";
const std::string OracleQueryRepository::query_name_asm_restore_mount_database = "asmrestoremountdatabase";
const std::string OracleQueryRepository::query_name_asm_restore_rename_redo_geneartor = "asmrestoregeneraterenameredo";
const std::string OracleQueryRepository::query_name_asm_restore_rename_redo = "asmrestorerenameredo";
const std::string OracleQueryRepository::query_name_asm_restore_rebalance_status = "asmrestorerebalancestatus";
const std::string OracleQueryRepository::query_name_asm_diskgroup_state_via_devpath = "asmDiskgroupStateViaDevpath";
const std::string OracleQueryRepository::query_name_asm_diskgroup_exists = "isASMDiskgroupExists";
const std::string OracleQueryRepository::query_name_datafiles_readonly_catalog = "datafilesReadonlyCatalog";
const std::string OracleQueryRepository::query_name_dataguard_applied_log_maxtime = "dgDBAppliedLogMaxTime";
const std::string OracleQueryRepository::query_name_running_rman_session = "runningRmanSessions";
const std::string OracleQueryRepository::query_name_kill_rman_session = "killRmanSessions";
const std::string OracleQueryRepository::query_name_asm_database_compatibility = "asmDatabaseCompatibility";
const std::string OracleQueryRepository::query_name_asm_diskgroup_compatibility = "asmDiskgroupCompatibility";
const std::string OracleQueryRepository::query_name_asm_diskgroup_database_compatibility = "asmDiskgroupDatabaseCompatibility";
const std::string OracleQueryRepository::query_name_asm_database_diskgroup_compatibility = "asmDatabaseDiskgroupCompatibility";
const std::string OracleQueryRepository::query_name_asm_device_size = "asmDeviceSize";
const std::string OracleQueryRepository::query_name_asm_diskgroup_totalsize = "asmDiskgroupTotalSize.sql";
const std::string OracleQueryRepository::query_name_asm_diskgroup_freesize = "asmDiskgroupFreeSize.sql";
const std::string OracleQueryRepository::query_name_asm_diskgroup_usablesize = "asmDiskgroupUsableSize.sql";
const std::string OracleQueryRepository::query_name_nls_characterset = "nlsCharacterset";
const std::string OracleQueryRepository::query_name_archive_avg_from_retention = "archiveAveFromRetention";
const std::string OracleQueryRepository::query_name_duplicated_backup_copies = "duplicatedBackupCopies";
const std::string OracleQueryRepository::query_name_duplicated_backup_copies_win = "duplicatedBackupCopies_win";
const std::string OracleQueryRepository::query_name_mount_end_backup = "mountEndBackup";
const std::string OracleQueryRepository::query_name_get_session_info = "getSessionInfo";
const std::string OracleQueryRepository::query_name_terminate_session = "terminateSession";
const std::string OracleQueryRepository::query_name_undrop_rebalance = "asmUndropRebalance";
const std::string OracleQueryRepository::query_name_running_rman_os_pid = "runningRmanSessionsPid";
const std::string OracleQueryRepository::query_name_last_archivelog_inputbytes = "lastArchivelogBackupInputbytes";
const std::string OracleQueryRepository::query_name_nonopen_pdb_catalog = "nonopenPDBsCatalog";
const std::string OracleQueryRepository::query_name_asm_software_version_18c = "asmSoftwareVersion18c";
const std::string OracleQueryRepository::query_name_asm_software_version_major = "asmMajorVersion";
const std::string OracleQueryRepository::query_name_primary_archival_baseline = "primaryArchivalBaseline";
const std::string OracleQueryRepository::query_name_primary_archival_details = "primaryArchivalDetails";
const std::string OracleQueryRepository::query_name_standby_archival_details = "standbyArchivalDetails";
const std::string OracleQueryRepository::query_name_temp_tbs_catalog = "temptbsCatalog";
const std::string OracleQueryRepository::query_name_temp_tbs_catalog_11g = "temptbsCatalog11g";
const std::string OracleQueryRepository::query_name_archive_ref_time = "archiveReferenceTime";
const std::string OracleQueryRepository::query_name_archive_next_from_time = "archivelogNextFTime";
const std::string OracleQueryRepository::query_name_undo_catalog = "undoCatalog";
const std::string OracleQueryRepository::query_name_redo_catalog = "redoCatalog";
const std::string OracleQueryRepository::query_name_resetlogs_change_count = "resetlogsChangeCount";
const std::string OracleQueryRepository::query_name_resetlogs_change_count_11g = "resetlogsChangeCount11g";
const std::string OracleQueryRepository::query_name_latest_backup_log_time = "latestlogbackuptime";
const std::string OracleQueryRepository::query_name_obsolete_imagecopy_filenumber = "obsoleteImagecopyFileNumbers";
const std::string OracleQueryRepository::query_name_obsolete_imagecopy_name = "obsoleteImagecopyName";
const std::string OracleQueryRepository::query_name_duplicate_imagecopy_filenumber = "duplicateFileNumbers";
const std::string OracleQueryRepository::query_name_duplicate_imagecopy_filepath = "duplicateFilePath";
const std::string OracleQueryRepository::query_name_unmountdnfs = "unmountDnfs";
const std::string OracleQueryRepository::query_name_database_compatibility = "databaseCompatibility";
const std::string OracleQueryRepository::query_name_log_first_time_bc_0 = "minfirsttimebackupcount0";

namespace {

// Built on first use, read only afterwards.
const std::map<std::string, std::string>& nameToQuery()
{
    static const std::map<std::string, std::string> table = {
        {"logmode", "checkLogMode.sql"},
        {"bctstatus", "checkBCTStatus.sql"},
        {"bctfile", "bctFile.sql"},
        {"tablespace2datafile", "tablespaceDetail.sql"},
        {"controlfiles", "controlFileDetail.sql"},
        {"spfiles", "spFileDetail.sql"},
        {"archivedlogs", "archiveLogDetail.sql"},
        {"databasesize", "dbsize.sql"},
        {"maxdatabasesize", "maxDbSize.sql"},
        {"databasefreesize", "dbFreeSize.sql"},
        {"estimatearchlogsize", "estimateArchlogSize.sql"},
        {"checkasminstance", "checkASMInstance.sql"},
        {"tablespacesize", "tablespaceSize.sql"},
        {"datafilesize", "datafileSize.sql"},
        {"validatecredentials", "validateCredentials.sql"},
        {"productversion", "productVersion.sql"},
        {"monitorrman", "monitingRmanJob.sql"},
        {"archivelogdailyaverage", "archivelogDailyAvg.sql"},
        {"backupDatafiles", "backupDatafiles.sql"},
        {"backupToDatafileMap", "backupToDatafileMap.sql"},
        {"detectRunningRman", "detectRunningRmanJob.sql"},
        {"incarnation", "incarnation.sql"},
        {"blockCorruption", "blockCorruption.sql"},
        {"rmanoutputErrorWarning", "rmanErrorWarningOutput.sql"},
        {"rmanStatus", "rmanStatus.sql"},
        {"rmanRetriableError", "rmanRetriableError.sql"},
        {"rmanIgnorableError", "rmanIgnorableError.sql"},
        {"instanceNames", "getInstanceNames.sql"},
        {"logSequences", "getLogSequences.sql"},
        {"checkCluster", "checkClusterStatus.sql"},
        {"datafileDeviceFS", "datafileDeviceFS.sql"},
        {"datafileDeviceASM", "datafileDeviceASM.sql"},
        {"archivelogBeginEndTime", "archivelogBeginEndTime.sql"},
        {"rmantag", "getRmanTag.sql"},
        {"obsoleteBackups", "findObsoleteBackups.sql"},
        {"rmanOutputBytes", "rmanBackupOutputBytes.sql"},
        {"systemDate", "getDBSystemdate.sql"},
        {"checkDataguard", "checkDataguard.sql"},
        {"checkOpenMode", "checkOpenMode.sql"},
        {"dgLogApplied", "getDGLogApplied.sql"},
        {"dgLogReceived", "getDGLogReceived.sql"},
        {"dataguardRACRecoveryNode", "checkDataguardRACRecovery.sql"},
        {"asmDiskstring", "asmDiskstring.sql"},
        {"asmUpdateDiskstring", "asmUpdateDiskstring.sql"},
        {"asmDiskgroups", "asmDiskgroups.sql"},
        {"asmMountDiskgroup", "asmMountDiskgroup.sql"},
        {"asmDismountDiskgroup", "asmDismountDiskgroup.sql"},
        {"asmDismountDiskgroupForce", "asmDismountDiskgroupForce.sql"},
        {"asmDropDiskgroupForce", "asmDropDiskgroupForce.sql"},
        {"asmDiskgroupState", "asmDiskgroupState.sql"},
        {"asmDiskgroupDisks", "asmDiskgroupDisks.sql"},
        {"asmDiskgroupDisknames", "asmDiskgroupDisknames.sql"},
        {"asmDeviceDiskgroup", "asmDeviceDiskgroup.sql"},
        {"asmDropDiskgroup", "asmDropDiskgroup.sql"},
        {"asmAddDiskToDiskgroup", "asmAddDiskToDiskgroup.sql"},
        {"asmDropDiskFromDiskgroup", "asmDropDiskFromDiskgroup.sql"},
        {"asmRebalanceDiskgroup", "asmRebalanceDiskgroup.sql"},
        {"asmSoftwareVersion", "asmSoftwareVersion.sql"},
        {"getActiveDGBeginLogseq", "getActiveDGBeginLogSeq.sql"},
        {"logHistoryDays", "logHistoryDays.sql"},
        {"backupDatafileCount", "backupDatafileCount.sql"},
        {"backupDatafileMaxLength", "backupDatafileNameMaxLength.sql"},
        {"datafilesCatalog", "datafilesCatalog.sql"},
        {"archivelogCompletionTime", "getArchivelogCompletionTime.sql"},
        {"diskgroupNames", "diskgroupNames.sql"},
        {"backupDatafilesNonactiveDG", "backupDatafiles_nonactivdg.sql"},
        {"backupDatafileCountNonactiveDG", "backupDatafileCount_nonactivdg.sql"},
        {"backupDatafileMaxLengthNonactiveDG", "backupDatafileNameMaxLength_nonactivdg.sql"},
        {"archiveFromTime", "archiveSizeFromTime.sql"},
        {"validateLogbackup", "validateLogBackup.sql"},
        {"unavailableLogs", "getUnavailableLogs.sql"},
        {"stagingBackupPieces", "getStagingBackupPieces.sql"},
        {"stagingDatafileCopies", "getStagingDatafileCopies.sql"},
        {"checkHotBackupMode", "checkHotBackupMode.sql"},
        {"racinfo", "racinfo.sql"},
        {"temptbssize", "tempTbsSize.sql"},
        {"cellcount", "cellCount.sql"},
        {"checkmigration", "checkMigration.sql"},
        {"redoinfo", "redoInfo.sql"},
        {"asmcandidatedisks", "asmCandidateDisks.sql"},
        {"oracleosuser", "oracleOSUser.sql"},
        {"asmrestorecreatespfile", "asmrestoreCreateSPFile.sql"},
        {"asmrestoremountdatabase", "asmrestoreMountDatabase.sql"},
        {"asmrestoregeneraterenameredo", "asmrestoreGenerateRedoRename.sql"},
        {"asmrestorerenameredo", "asmrestoreRenameRedo.sql"},
        {"asmrestorerebalancestatus", "asmrestoreRebalanceStatus.sql"},
        {"asmDiskgroupStateViaDevpath", "asmDiskgroupStateViaDevpath.sql"},
        {"isASMDiskgroupExists", "asmDiskgroupExists.sql"},
        {"datafilesReadonlyCatalog", "readonlyDatafileCatalog.sql"},
        {"dgDBAppliedLogMaxTime", "getDGDBLogAppliedMaxTime.sql"},
        {"runningRmanSessions", "getRunningRmanSessions.sql"},
        {"killRmanSessions", "cancelRunningRmanSession.sql"},
        {"asmDatabaseCompatibility", "asmDatabaseCompatibility.sql"},
        {"asmDiskgroupCompatibility", "asmDiskgroupCompatibility.sql"},
        {"asmDiskgroupDatabaseCompatibility", "asmDiskgroupDatabaseCompatibility.sql"},
        {"asmDatabaseDiskgroupCompatibility", "asmDatabaseDiskgroupCompatibility.sql"},
        {"asmDeviceSize", "asmDeviceSize.sql"},
        {"asmDiskgroupTotalSize.sql", "asmDiskgroupTotalSize.sql"},
        {"asmDiskgroupFreeSize.sql", "asmDiskgroupFreeSize.sql"},
        {"asmDiskgroupUsableSize.sql", "asmDiskgroupUsableSize.sql"},
        {"nlsCharacterset", "nlsCharacterset.sql"},
        {"archiveAveFromRetention", "archivelogAvgForRetention.sql"},
        {"duplicatedBackupCopies", "getDuplicatedCopies.sql"},
        {"duplicatedBackupCopies_win", "getDuplicatedCopies_win.sql"},
        {"mountEndBackup", "mountEndBackup.sql"},
        {"getSessionInfo", "getOracleSessionInfo.sql"},
        {"terminateSession", "terminateSession.sql"},
        {"asmUndropRebalance", "asmUndropRebalance.sql"},
        {"runningRmanSessionsPid", "getRunningRmanSessionPid.sql"},
        {"lastArchivelogBackupInputbytes", "getLastArchivelogBackupInputbytes.sql"},
        {"nonopenPDBsCatalog", "getNonOpenPDBs.sql"},
        {"asmSoftwareVersion18c", "asmSoftwareVersion_18c.sql"},
        {"asmMajorVersion", "asmMajorVersion.sql"},
        {"primaryArchivalBaseline", "getPrimaryBaselineTime.sql"},
        {"primaryArchivalDetails", "getPrimaryArchivedLogDetails.sql"},
        {"standbyArchivalDetails", "getStandbyArchivedLogDetails.sql"},
        {"temptbsCatalog", "temptbsCatalog.sql"},
        {"temptbsCatalog11g", "temptbsCatalog_11g.sql"},
        {"archiveReferenceTime", "getArchiveReferenceTime.sql"},
        {"archivelogNextFTime", "getArchivelogNextFTime.sql"},
        {"undoCatalog", "undoCatalog.sql"},
        {"redoCatalog", "redoCatalog.sql"},
        {"resetlogsChangeCount", "getResetlogsChangeCount.sql"},
        {"resetlogsChangeCount11g", "getResetlogsChangeCount_11g.sql"},
        {"latestlogbackuptime", "getLogBackupTime.sql"},
        {"obsoleteImagecopyFileNumbers", "getObsoleteCopyFileNumbers.sql"},
        {"obsoleteImagecopyName", "getObsoleteCopyNames.sql"},
        {"duplicateFileNumbers", "getDuplicateCopyFileNumbers.sql"},
        {"duplicateFilePath", "getDuplicateCopyPaths.sql"},
        {"unmountDnfs", "unmountDnfs.sql"},
        {"databaseCompatibility", "databaseCompatibility.sql"},
        {"minfirsttimebackupcount0", "minFirsttimeOnBackupcount0.sql"},
    };
    return table;
}

}  // namespace

int OracleQueryRepository::getQueryString(const std::string& name, std::string& query)
{
    const auto& table = nameToQuery();
    auto it = table.find(name);
    if (it == table.end())
        return -1;
    query = it->second;
    return 0;
}
