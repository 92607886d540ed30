#pragma once
// Text helpers of the Solaris device manager: command output lines and the parts of
// disk and slice names.

#include <sstream>
#include <string>
#include <vector>

namespace osdep_text {

// The non-empty lines of a command's output.
inline std::vector<std::string> outputLines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// The text after the last "/".
inline std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Position of the "s" of a final slice suffix ("s" and digits), or npos.
inline size_t sliceSuffix(const std::string& name) {
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i > 0 && i < name.size() && name[i - 1] == 's' ? i - 1 : std::string::npos;
}

// The disk of a slice name: its slice suffix removed.
inline std::string diskOfSlice(const std::string& name) {
    const size_t s = sliceSuffix(name);
    return s == std::string::npos ? name : name.substr(0, s);
}

}  // namespace osdep_text
