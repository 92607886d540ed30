#include "zerizoze/agent/src/backup/BackupAsm.h"

#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/asm/ASMManager.h"

namespace backup_asm {

namespace {
// The credentials belong to the daemon's ASM manager; the built-in "no ASM" form keeps
// none.
ASMManager* manager() { return dynamic_cast<ASMManager*>(&ASMInstance::instance()); }
}  // namespace

bool instanceRunning() { return ASMInstance::instance().isASMInstanceRunning(); }

void setCredentials(const std::string& user, const std::string& password) {
  if (ASMManager* m = manager()) m->setCredentials(user, password);
}

}  // namespace backup_asm
