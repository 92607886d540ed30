#include "zerizoze/agent/src/backup/BackupAsm.h"

#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/asm/ASMManager.h"

namespace backup_asm {

namespace {
// The credentials and the allocation unit belong to the daemon's ASM manager; the
// built-in "no ASM" form keeps neither.
ASMManager* manager() { return dynamic_cast<ASMManager*>(&ASMInstance::instance()); }
}  // namespace

bool instanceRunning() { return ASMInstance::instance().isASMInstanceRunning(); }

void setCredentials(const std::string& user, const std::string& password) {
  if (ASMManager* m = manager()) m->setCredentials(user, password);
}

void setAUSize(int size) {
  if (ASMManager* m = manager()) m->setAUSize(size);
}

}  // namespace backup_asm
