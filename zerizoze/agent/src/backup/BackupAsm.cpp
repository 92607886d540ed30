#include "zerizoze/agent/src/backup/BackupAsm.h"

#include "providers/oracle/ASMInstance.h"

namespace backup_asm {
bool instanceRunning() { return ASMInstance::instance().isASMInstanceRunning(); }
void setCredentials(const std::string& user, const std::string& password) {
  ASMInstance::instance().setCredentials(user, password);
}
void setAUSize(int size) { ASMInstance::instance().setAUSize(size); }
}  // namespace backup_asm
