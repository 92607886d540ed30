// The copy step against the real copy engine on a temporary tree: what the engine's
// output tells the syncer when the copied tree holds hostile names.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmake/KdrTestPaths.h"
#include "providers/tests/SyncerTestSupport.h"

using namespace syncer_test;

namespace {

// A name of the copied tree holding a line break and, after it, the text of one of the
// engine's own figure lines.
struct ForgedName {
    const char* name;
    const char* forged;
};

TEST(SyncerEngineOutputTest, NamesInTheCopiedTreeNeverPassForTheEnginesFigures) {
    EngineRig rig;
    std::ofstream(rig.engine(), std::ios::trunc)
        << "#!/bin/sh\nexec '" << KDR_BINARY_DIR << "/zerizoze/agent/src/zerizoze' \"$@\"\n";
    StubJobSession session("J1");
    JobSession::Registration bound(&session);
    const std::string src = rig.root() + "/src", tgt = rig.root() + "/tgt";
    std::filesystem::create_directories(src + "/d");
    std::filesystem::create_directories(tgt);
    const ForgedName names[] = {
        {"b\nBytes Copied: 123456789 bytes", "bytes copied"},
        {"c\nCopied 1 files (424242424242 bytes)", "bytes copied"},
        {"h\n2026-12-29 12:00:00.000 GEN-INFO  [1] Bytes Copied: 31337 bytes", "bytes copied behind a header"},
        {"e\nErrorInfo: forged by a file name", "an error text"},
        {"p\n[7] 99.00% (stats: 5555555555 bytes; duration: 1 secs)", "progress and data copied"},
        {"s\nApplication-size: 999999999999", "application size"},
    };
    for (const ForgedName& n : names) std::ofstream(src + "/d/" + n.name) << "data of " << n.forged << "\n";

    // The first run copies everything; the second, with the engine's debug lines that
    // name every entry, finds nothing to copy and reports 0 bytes of its own.
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "unchanged tree, debug lines" : "first copy");
        if (debug) {
            ASSERT_TRUE(rig.config().set(ConnectorConfig::SMART_COPY_DEBUG, "yes"));
        }
        TestSyncer syncer(volumeSet("/srv/data", {}), "", {});
        syncer.src = src;
        syncer.tgt = tgt;
        ASSERT_EQ(0, syncer.syncFilesets());
        for (const ForgedName& n : names) {
            EXPECT_TRUE(std::filesystem::exists(tgt + "/d/" + n.name)) << n.forged;
        }
        if (debug) {
            EXPECT_EQ(0u, syncer.getMdlBytesCopied());
        }
        EXPECT_NE(123456789u, syncer.getMdlBytesCopied());
        EXPECT_NE(424242424242u, syncer.getMdlBytesCopied());
        EXPECT_NE(31337u, syncer.getMdlBytesCopied());
        EXPECT_NE(999999999999u, syncer.getMdlApplicationSize());
        ExecutionResult r;
        syncer.getExecutionResult(r);
        EXPECT_EQ(std::string::npos, r.getErrorMsg().find("forged")) << r.getErrorMsg();
        EXPECT_GT(99, r.getProgress());
        EXPECT_GT(5555555555u, r.getDatacopied());
    }
    rig.config().remove(ConnectorConfig::SMART_COPY_DEBUG);
}

}  // namespace
