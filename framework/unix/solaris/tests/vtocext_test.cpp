#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qrn/common/utils/EscapeHelper.h"

namespace {

// Runs the probe in a process of its own with `libDir` as the only library folder, so
// that its dlopen("libadm.so") finds that folder's library or none.
std::string probe(const std::string& libDir, const std::string& args = "") {
    const std::string cmd = "LD_LIBRARY_PATH=" + EscapeHelper::shellQuote(libDir) + " " +
                            EscapeHelper::shellQuote(VTOCEXT_PROBE) + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(0, ::pclose(p)) << out;
    return out;
}

size_t count(const std::string& text, const std::string& s) {
    size_t n = 0;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
    return n;
}

TEST(VTOCExtRead, OneProcessPerLibrary) {
    struct Case {
        const char* name;
        std::string dir;
        const char* reads;  // the three reads (descriptors 7, 3, -1) as the probe prints them
        const char* exists;
        size_t warnings;
    };
    const Case cases[] = {
        {"library with read_extvtoc: its own results", LIBADM_WITH_DIR, "read 7 = 107\nread 3 = 103\nread -1 = -5\n",
         "exists 1", 0},
        {"library without it: logged once, -1", LIBADM_WITHOUT_DIR, "read 7 = -1\nread 3 = -1\nread -1 = -1\n",
         "exists 0", 1},
        {"no library: -1, nothing logged", LIBADM_NONE_DIR, "read 7 = -1\nread 3 = -1\nread -1 = -1\n", "exists 0",
         0},
    };
    for (const Case& c : cases) {
        const std::string out = probe(c.dir);
        std::string reads;
        size_t pos = 0;
        while ((pos = out.find("read ", pos)) != std::string::npos) {
            const size_t end = out.find('\n', pos);
            reads += out.substr(pos, end - pos + 1);
            pos = end;
        }
        EXPECT_EQ(c.reads, reads) << c.name << "\n" << out;
        EXPECT_NE(std::string::npos, out.find(c.exists)) << c.name;
        EXPECT_EQ(c.warnings, count(out, "Entry point read_extvtoc not found")) << c.name << "\n" << out;
        EXPECT_EQ(c.warnings, count(out, "GEN-")) << c.name << "\n" << out;
    }
}

// Eight threads making the first call together: none is told the entry point exists
// before its address is there to call.
TEST(VTOCExtRead, FirstCallsRacing) {
    const std::string out = probe(LIBADM_WITH_DIR, " race 2000");
    EXPECT_NE(std::string::npos, out.find("torn 0 wrong 0\n")) << out;
    EXPECT_EQ(0u, count(out, "GEN-")) << out;
}

}  // namespace
