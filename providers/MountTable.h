#pragma once
// The mounted-file-system table the file-system providers walk, and the comparison of
// application names with the devices of network mounts.

#include <memory>
#include <string>

#include "framework/unix/FSMntEnt.h"

// A fresh iterator over the host's table.
std::unique_ptr<FSMntEnt> openMountTable();
// Tests read a table of their own; "" returns to the host's.
void setMountTableForTests(const std::string& path);
// Equal as file-system paths, element by element: a doubled "/" does not matter, a
// trailing one does.
bool samePathElements(const std::string& a, const std::string& b);
