#pragma once
// What a backup job asks of the process-wide ASM manager.

#include <string>

namespace backup_asm {
bool instanceRunning();
void setCredentials(const std::string& user, const std::string& password);
}  // namespace backup_asm
