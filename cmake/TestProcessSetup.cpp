// Linked into every test program. The agent ignores SIGPIPE from its first moment, so a
// peer that closes early shows up as a failed write; tests run under the same rule.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace
