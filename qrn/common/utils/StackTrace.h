#ifndef QRN_COMMON_UTILS_STACKTRACE_H
#define QRN_COMMON_UTILS_STACKTRACE_H

#include <string>
#include <vector>

// Frame texts of the calling thread's stack; this platform gives none.
std::vector<std::string> GetStackTrace(bool demangle, int skip, int maxFrames);

#endif
