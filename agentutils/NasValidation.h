#pragma once
#include <string>

// Checks for request values that end up in mount and export commands. The commands get
// them as separate arguments; these checks keep a value from changing what the command
// mounts or where.
namespace nas {

// Option values: letters, digits and _ . , : = / + - only (empty is fine).
bool isSafeOptionValue(const std::string& value);
// Whether a value holds a control character: a mount-table line could not hold it.
bool hasControlChars(const std::string& value);
// A mount point requested on this host: absolute, no "." or ".." component, no control character,
// not a system folder.
bool isSafeClientMountPoint(const std::string& path);
// A folder below a mount point: relative, no ".." component.
bool isSafeSubdirPath(const std::string& path);

}  // namespace nas
