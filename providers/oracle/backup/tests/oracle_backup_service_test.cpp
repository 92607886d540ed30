// The Oracle backup service's intake of a job's items.

#include <gtest/gtest.h>

#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/host/OracleServiceProvider.h"

TEST(OracleBackupService, TakesOnlyOracleItemsWithUsableNames)
{
    OracleServiceProvider p;
    OracleBackupService backup(&p, nullptr);
    BackupItem oracle, lower, fs;
    oracle.setType("Oracle");
    oracle.setName("../x");
    lower.setType("oracle");
    fs.setType("FileSystem");
    EXPECT_EQ(5564, backup.isAppSupported_Impl(oracle));
    EXPECT_EQ("invalid database name", backup.getErrorMsg());
    EXPECT_FALSE(backup.getOracleBackupMgr("../x"));
    EXPECT_EQ(0, backup.isAppSupported_Impl(lower));
    EXPECT_EQ(0, backup.isAppSupported_Impl(fs));
}
