#include "providers/oracle/OracleRestoreService.h"

void OracleRestoreService::cleanupMountedApplications() {}
