# ctest starts the tests of the highest COST first. A long test started late ends the run
# alone while the other slots stand idle, so the long ones get as COST the seconds each
# took in a full run (sanitizer build as root, 15 cores, ctest -j22; the six that failed
# in it, in a run of their own): the longest start first, the many short ones fill the
# gaps. Tests not named here keep their own COST (end-to-end 1000, rig 500) or, without
# one, what ctest measured of them last time. Only the order changes, never what runs; a
# stale figure costs only some idle minutes.
set(seconds
  oracle_logbackup_e2e_LogBackupTest_5 250 oracle_logbackup_e2e_LogBackupTest_2 150
  oracle_logbackup_e2e_LogBackupTest_1 120 oracle_logbackup_e2e_LogBackupTest_3 120
  oracle_logbackup_e2e_LogBackupTest_4 120 oracle_restore_e2e 356 oracle_mount_e2e_OracleMountTest_3 285
  prechallenge_e2e_StrangerFloodTest 273 oracle_backup_e2e_ProfileTest_1 245 oracle_unmount_e2e 210
  oracle_mount_e2e_OracleMountTest_2 188 oracle_backup_e2e_ProfileTest_2 178
  oracle_backup_rig_test 177 crash_e2e_OracleOutOfBandKillTest 176
  oracle_discovery_e2e_SingleTest 165 reconnect_e2e_LastReplyTest 162
  oracle_backup_images_e2e_AsmImageTest_2 161 crash_e2e_RestoreMountCrashTest 159
  oracle_backup_freeze_e2e_LaterFailureTest 158 oracle_backup_images_e2e_AsmImageTest_1 157
  restore_e2e 150 oracle_backup_images_e2e_FileSystemImageTest 143
  oracle_backup_freeze_e2e_RunTest 138 oracle_imagecopy_rig_test 137
  crash_e2e_OracleInBandCrashTest 135 oracle_discovery_e2e_AsmTest 134 fsbackup_e2e 134
  oracle_backup_freeze_e2e_CopyFailureTest 133 prechallenge_e2e_PreChallengeTest 133
  oracle_backup_e2e_RefusalTest_2 130 oracle_backup_e2e_BackupTest_1 129
  crash_e2e_FileSystemTermTest 126 crash_e2e_FileSystemKillTest 118 oracle_rendezvous_e2e 118
  daemon_e2e_LifeCycleTest_2 116 storagemgmt_e2e_StorageMgmtTest_3 115 hostile_requests_e2e 109
  storagemgmt_scripts_e2e 108 oracle_discovery_e2e_RacTest 108 oracle_preflight_e2e_HostTest 105
  oracle_backup_e2e_BackupTest_3 102 crash_e2e_OracleOutOfBandTermTest 100
  oracle_backup_e2e_BackupTest_2 97 remount_e2e 89 flr_e2e 85 reconnect_e2e_ReconnectTest_1 84
  RestorePhasesTest.OperationsAndFailures 82 crash_e2e_OracleLogCrashTest 82
  oracle_mount_e2e_OracleMountTest_1 82 rman_driver_rig_test 80 oracle_logbackup_rig_test 79
  oracle_clone_images_e2e 77 backup_e2e 77 settings_e2e 76 reconnect_e2e_ReconnectTest_2 74
  maintenance_e2e 71 daemon_e2e_RequestsTest 69 asm_manager_rig_test 69
  oracle_imagecopy_failures_rig_test 67 oracle_scripts_e2e 58 reconnect_e2e_ReconnectTest_3 56
  daemon_e2e_LifeCycleTest_1 44 oracle_mount_e2e_RacSwitchTest 42
  SessionJobs.ReconnectThatFindsNoJobFailsAndChangesNothing 40 oracle_backup_e2e_AsmTest 39
  oracle_mount_e2e_LongOwnerTest 38 oracle_preflight_e2e_StandaloneAsmTest 37
  RestoreDialogueTest.ConfigurationFiles 35 discovery_e2e 33
  PlantedLinksEngine.NothingOutsideTheTreesChanges 32
  BackupDialogueTest.WrongCommandAfterEachReply 31 LogTransfer.SelectionByCountDateAndKind 30
  storagemgmt_e2e_StorageMgmtTest_2 29 crash_e2e_LunReplacementCrashTest 29
  SessionJobs.NewerInbandLogJobWaitsUntilTheOlderHasLeft 29
  CatalogScan.ScanFailsOnThisPlatformAndIsThenForgotten 29 storagemgmt_e2e_StorageMgmtTest_4 28
  oraclesim_rig_test 28 storagemgmt_e2e_StorageMgmtTest_1 27 oracle_discover_rig_test 27
  SessionJobs.NewJobReplacesAnOlderJobOfTheSameApplicationOnly 26 oracle_rig_test 26
  Upload.PackageIsInstalledByTheUpgraderCopy 25 ClusterJobs.NodeValidation 25
  UpgradePersonality.FailedInstallIsRecordedOnOneLineAndTheMarkerLinkIsNotFollowed 24
  UpgradePersonality.CommandLineErrors 24 UpgradePersonality.TheInstalledProgramRunByHandIsKept 23
  oracle_backup_e2e_RefusalTest_1 23
  RestorePhasesTest.InBandRestoreHandsTheEnginesOptionsAndLogMapsToTheServices 23
  ZadozIradEngine.AFileRewrittenAndCopiedByAKilledRunIsCopiedByTheRerun 22
  crash_e2e_FileRestoreCrashTest 21 asm_switch_rig_test 21 oracle_discovery_e2e_AsmRunningTest 20
  oracle_discovery_e2e_BlankFoldersTest 19 oracle_preflight_e2e_ClusteredAsmTest 19
  rman_restore_rig_test 17 daemon_load_e2e_DescriptorShortageTest 17 asm_staging_rig_test 16
  asm_e2e_AsmTest 16 oracle_appmount_rig_test 16 daemon_load_e2e_ManyPeersTest 15
  oracle_discovery_e2e_StandbyTest 13 oracle_discovery_e2e_HintOnlyTest 13 asm_boot_e2e 13
  hostsim_zfs_test 13 ufsround_rigtest 13 daemon_load_e2e_AttackTest 13 asm_e2e_NoOratabTest 13
  oracle_discovery_e2e_SalesTest 12 oracle_discovery_e2e_ForgedMonitorTest 12
  oracle_preflight_rig_test 12 oracle_probe_rig_test 12 hostsim_storage_test 11
  oracle_unmount_rig_test 10 oracle_discovery_e2e_RogueTest 10 zfsstaging_rigtest 10 asm_rigtest 9
  hostsim_ctl_test 9 oracle_instance_rig_test 8 crash_e2e_LeftoversCrashTest 8
  hostsim_filesystems_test 7 daemon_e2e_CommandLineTest 6 hostsim_commands_test 6
  naszfsstaging_rigtest 6 hostsim_rig 5 oraclesim_asm_rig_test 5 ufsstaging_rigtest 4
  oraclesim_rig_keeps_host 4 solarisdm_rigtest 4 devicemanager_rigtest 4 hostsim_disks_test 3
  oracle_mount_cleanup_rig_test 3 convert2vmcleanup_rigtest 1
)
list(LENGTH seconds n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET seconds ${i} name)
  list(GET seconds ${j} cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
