// Linked into every test program. The agent ignores SIGPIPE from its first moment, so a
// peer that closes early shows up as a failed write; tests run under the same rule.
// It also keeps the declarations of cmake/KdrRootTests.h: with KDR_LIST_ROOT_TESTS=FILE
// the program writes the names of its declared tests to FILE and ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kdr_test {
bool declareRootTests(const char* patterns);
}

namespace {
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// An agent or certificate a test makes asks loopback for its cloud instance id, never the
// link-local endpoint, which may answer on the machine that runs the tests.
const bool kMetadataOnLoopback = [] {
    ::setenv("KDR_TEST_METADATA_HOST", "127.0.0.1:9", 0);
    return true;
}();

// Never destroyed: declarations run during static initialisation, in any order.
std::vector<std::string>& rootPatterns() {
    static auto* patterns = new std::vector<std::string>;
    return *patterns;
}

bool globMatches(const char* pattern, const char* name) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') return globMatches(pattern + 1, name) || (*name && globMatches(pattern, name + 1));
    if (*name == '\0') return false;
    return (*pattern == '?' || *pattern == *name) && globMatches(pattern + 1, name + 1);
}

bool declaredRoot(const std::string& name) {
    for (const std::string& p : rootPatterns())
        if (globMatches(p.c_str(), name.c_str())) return true;
    return false;
}

std::string fullName(const testing::TestInfo& t) { return std::string(t.test_suite_name()) + "." + t.name(); }

class RootTests : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest& unit) override {
        const char* out = std::getenv("KDR_LIST_ROOT_TESTS");
        if (!out || !*out) return;
        std::ofstream f(out, std::ios::trunc);
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite* suite = unit.GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const std::string name = fullName(*suite->GetTestInfo(j));
                if (declaredRoot(name)) f << name << "\n";
            }
        }
        f.close();
        std::_Exit(f ? 0 : 1);
    }
    void OnTestEnd(const testing::TestInfo& t) override {
        if (::geteuid() == 0) return;
        const bool skipped = t.result()->Skipped();
        const bool root = declaredRoot(fullName(t));
        if (skipped && !root)
            std::fprintf(stderr, "%s skipped without root but is not declared in KDR_ROOT_TESTS\n", fullName(t).c_str());
        else if (!skipped && root)
            std::fprintf(stderr, "%s is declared in KDR_ROOT_TESTS but ran without root\n", fullName(t).c_str());
    }
};

const bool kRootTestsListened = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new RootTests);
    return true;
}();
}  // namespace

bool kdr_test::declareRootTests(const char* patterns) {
    std::string all(patterns ? patterns : "");
    size_t start = 0;
    while (start <= all.size()) {
        const size_t end = all.find(':', start);
        const std::string one = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!one.empty()) rootPatterns().push_back(one);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}
