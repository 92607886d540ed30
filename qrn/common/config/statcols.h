#pragma once
#include <cstdint>

// Job-statistics columns: code, column name and flags. Bit 0 of the flags marks
// the columns that backup and mount replies report. Every including unit holds
// its own copy of the table.
struct statattr_t {
    const int32_t code;
    const char* message;
    int32_t flags;
};

static const statattr_t statcols[58] = {
    {0, "statManagedDataInBytes", 0},
    {1, "statNumberOfVolumes", 1},
    {2, "statDedupTranTimeElapsed", 0},
    {3, "statDedupTranTimeRunnable", 0},
    {4, "statDedupTranTimeRunning", 0},
    {5, "statDedupSizeObject", 0},
    {6, "statLocalBytesWrittenPreCompress", 0},
    {7, "statLocalBytesWrittenPostCompress", 0},
    {8, "statRemoteBytesWrittenPreCompress", 0},
    {9, "statRemoteBytesWrittenPostCompress", 0},
    {10, "statDedupBytesOverWireData", 0},
    {11, "statDedupBytesOverWireTotal", 0},
    {12, "statDedupDiffFromCommonBase", 0},
    {13, "statDedupBytesRestored", 0},
    {14, "statDedupSpaceReclaimed", 0},
    {15, "statDedupSizeSwept", 0},
    {16, "statBytesCopied", 1},
    {17, "statTimeSpentReading", 1},
    {18, "statTimeSpentWriting", 1},
    {19, "statApplicationFreezeTime", 1},
    {20, "statVmSnapshotTime", 0},
    {21, "statVmSnapshotRetries", 0},
    {22, "statVolumesDeleted", 0},
    {23, "statEsxBusRescans", 0},
    {24, "statEsxBusRescanTime", 0},
    {25, "statVmSnapshotRevertTime", 0},
    {26, "statFilesMarked", 0},
    {27, "statFoldersMarked", 0},
    {28, "statBytesMarked", 0},
    {29, "statRestorePostCompressBytes", 0},
    {30, "statLocalBytesRead", 0},
    {31, "statRemoteBytesRead", 0},
    {32, "statDedupDupsFound", 0},
    {33, "statDedupDirectHashesFound", 0},
    {34, "statDedupBytesEliminated", 0},
    {35, "statDedupActualUncompressedBytes", 0},
    {36, "statDedupEstimatedBytes", 0},
    {37, "statDeviceSize", 1},
    {38, "statAllocatedDeviceSize", 1},
    {39, "statApplicationReservedSize", 1},
    {40, "statApplicationSize", 1},
    {41, "statSnapData", 0},
    {42, "statDedupIndexLeafDiskRead", 0},
    {43, "statDedupIndexLeafDiskReadTime", 0},
    {44, "statDedupAccelLeafRead", 0},
    {45, "statDedupAccelLeafReadTime", 0},
    {46, "statRemoteTimeElapsed", 0},
    {47, "statRemoteTimeRunnable", 0},
    {48, "statRemoteTimeRunning", 0},
    {49, "statDataSentOverNetwork", 0},
    {50, "statRemoteDataBytesWritten", 0},
    {51, "statSnapshotPhaseDuration", 0},
    {52, "statLocalReadWaitTime", 0},
    {53, "statRemoteWriteWaitTime", 0},
    {54, "statBandwidthSendWaitTime", 0},
    {57, "statQuillsetUncompressedData", 0},
    {58, "statPrepareDisksTotalTime", 0},
    {59, "statRemoveDisksTotalTime", 0},
};

// Column name of a statistic code, or null when the table has no such row.
static inline const char* statColMessage(int code)
{
    for (uint8_t i = 0; i < 58; ++i)
        if (statcols[i].code == code)
            return statcols[i].message;
    return nullptr;
}

// Flags of a statistic code, 0 when the table has no such row.
static inline int32_t statColFlags(int code)
{
    for (uint8_t i = 0; i < 58; ++i)
        if (statcols[i].code == code)
            return statcols[i].flags;
    return 0;
}
