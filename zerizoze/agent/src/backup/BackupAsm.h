#pragma once
// What a backup job asks of the process-wide ASM manager.

#include <string>

namespace backup_asm {
bool instanceRunning();
void setCredentials(const std::string& user, const std::string& password);
void setAUSize(int size);
}  // namespace backup_asm
