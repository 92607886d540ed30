#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/SC_Exc.h"

namespace {

std::string enoentText() { return LastError(ENOENT).str(); }

template <int N>
SC_ExcT<N> make(const SC_FormatT<N>& fmt) {
    return SC_ExcT<N>(fmt, __FILE__, __LINE__);
}

} // namespace

TEST(ScExcTest, MessageFormsAndFields) {
    auto fileOp = make(SC_FormatT<SC_FILEOP_FAILED>(ENOENT).init("lseek64", "/data/x"));
    EXPECT_EQ(std::string(fileOp.what()), "lseek64 failed for \"/data/x\": " + enoentText());
    EXPECT_EQ(fileOp.error(), ENOENT);
    EXPECT_EQ(fileOp.qrnError(), 0);
    EXPECT_EQ(fileOp.filename(), "/data/x");
    EXPECT_EQ(fileOp.syscall(), "lseek64");
    EXPECT_EQ(fileOp.errorText(), enoentText());
    EXPECT_STREQ(fileOp.file(), __FILE__);
    EXPECT_GT(fileOp.line(), 0);

    auto op = make(SC_FormatT<SC_OP_FAILED>(EIO, 65).init("Cannot find() on an unsorted DirectoryLoader"));
    EXPECT_EQ(std::string(op.what()),
              "Cannot find() on an unsorted DirectoryLoader failed: " + LastError(EIO).str());
    EXPECT_EQ(op.qrnError(), 65);
    EXPECT_TRUE(op.filename().empty());

    auto internal = make(SC_FormatT<SC_INTERNAL_ERROR>(0).init("File::setSparse is not implemented"));
    EXPECT_STREQ(internal.what(), "File::setSparse is not implemented");
    EXPECT_TRUE(internal.syscall().empty());
}

TEST(ScExcTest, QuotedPathAndSourceFile) {
    auto e = make(SC_FormatT<SC_FILEOP_FAILED>(EACCES).init("open(Read, OpenExisting)", "/t/a\"b&c",
                                                             "/s/a\"b&c"));
    EXPECT_EQ(std::string(e.what()),
              "open(Read, OpenExisting) failed for \"/t/a&\"b&&c\": " + LastError(EACCES).str());
    EXPECT_EQ(e.sourceFilename(), "/s/a\"b&c");
    EXPECT_EQ(std::string(e.what()).find("/s/"), std::string::npos);
}

TEST(ScExcTest, ShortReadUsesTheGivenText) {
    auto e = make(SC_FormatT<SC_FILEOP_FAILED>("short read").init("read", "/t/f"));
    EXPECT_EQ(std::string(e.what()), "read failed for \"/t/f\": short read");
    EXPECT_EQ(e.error(), 0);
    EXPECT_TRUE(e.isReadError());
    EXPECT_FALSE(e.isDiskFull());
    EXPECT_EQ(toKdrError(e).msg(), "read:short read");
}

struct PredicateCase {
    const char* op;
    const char* file;
    int err;
    bool diskFull, unrecoverable, read, write, sizing, open, metadata, subdirLimit;
};

TEST(ScExcTest, Predicates) {
    const PredicateCase cases[] = {
        {"write", "/t/f", ENOSPC, true, false, false, true, false, false, false, false},
        {"write", "/t/f", EDQUOT, false, false, false, true, false, false, false, false},
        {"read", "/t/f", EMFILE, false, true, true, false, false, false, false, false},
        {"pread", "/t/f", ENOMEM, false, true, true, false, false, false, false, false},
        {"lstat64", "/t/f", EOVERFLOW, false, true, false, false, false, false, false, false},
        {"lstat64", "/t/threads/f", ENOENT, false, false, false, false, false, false, false, false},
        {"lstat64", "/t/f", EROFS, false, false, false, false, false, false, false, false},
        {"ftruncate64(10)", "/t/f", EIO, false, false, false, false, true, false, false, false},
        {"SETFILESIZE", "/t/f", EIO, false, false, false, false, true, false, false, false},
        {"reopen", "/t/f", EIO, false, false, false, false, false, true, false, false},
        {"OPEN", "/t/f", EIO, false, false, false, false, false, false, false, false},
        {"fchown(1, 2)", "/t/f", EPERM, false, false, false, false, false, false, true, false},
        {"lchown(1, 2)", "/t/f", EPERM, false, false, false, false, false, false, false, false},
        {"MakeDirectory", "/t/d", EMLINK, false, false, false, false, false, false, false, true},
        {"MakeDirectory", "/t/d", ENOSPC, true, false, false, false, false, false, false, false},
        {"mkdir", "/t/d", EMLINK, false, false, false, false, false, false, false, false},
        // The call decides, never the path or the error text.
        {"write of 524288 bytes at offset 524288", "/t/openldap/big", EFBIG, false, false, false, true, false, false, false, false},
        {"write of 10 bytes at offset 0", "/t/spreadsheets/f", EIO, false, false, false, true, false, false, false, false},
        {"read of 10 bytes at offset 0", "/t/writer/f", EIO, false, false, true, false, false, false, false, false},
        {"fchmod(644)", "/t/fchown/MakeDirectory", EMLINK, false, false, false, false, false, false, false, false},
        {"source::open(Read, OpenExisting)", "/t/w", EACCES, false, false, true, false, false, true, false, false},
        {"target::open(ReadWrite, OpenExisting)", "/t/f", EACCES, false, false, true, true, false, true, false, false},
        {"symlink(/open/read/write, /t/l)", "/t/l", EEXIST, false, false, false, false, false, false, false, false},
        {"link(/t/openldap/a, /t/threads/b)", "/t/threads/b", EXDEV, false, false, false, false, false, false, false, false},
        {"MakeDirectoryAll", "/t/d", EMLINK, false, false, false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.file + " " + std::strerror(c.err));
        auto e = make(SC_FormatT<SC_FILEOP_FAILED>(c.err).init(c.op, c.file));
        EXPECT_EQ(e.isDiskFull(), c.diskFull);
        EXPECT_EQ(e.isUnrecoverableError(), c.unrecoverable);
        EXPECT_EQ(e.isReadError(), c.read);
        EXPECT_EQ(e.isWriteError(), c.write);
        EXPECT_EQ(e.isSizingError(), c.sizing);
        EXPECT_EQ(e.isOpenError(), c.open);
        EXPECT_EQ(e.isMetadataUpdateError(), c.metadata);
        EXPECT_EQ(e.isSubDirectoryLimit(), c.subdirLimit);
    }
    // An internal failure names no call: its text is no class, whatever words it holds.
    auto internal = make(SC_FormatT<SC_INTERNAL_ERROR>(EIO).init("check if a file can be opened for read/write"));
    EXPECT_FALSE(internal.isOpenError() || internal.isReadError() || internal.isWriteError());
}

TEST(ScExcTest, ConversionToKdrError) {
    auto e = make(SC_FormatT<SC_FILEOP_FAILED>(EACCES, 29).init("fchmod(644)", "/t/f"));
    KdrError k = toKdrError(e);
    EXPECT_EQ(k.filename(), "/t/f");
    EXPECT_EQ(k.error(), EACCES);
    EXPECT_EQ(k.osError().error(), 0);
    EXPECT_EQ(k.msg(), "fchmod(644):" + LastError(EACCES).str());

    auto internal = make(SC_FormatT<SC_INTERNAL_ERROR>(ENOENT).init("something odd"));
    EXPECT_EQ(toKdrError(internal).msg(), ":" + enoentText());
}

TEST(ScExcTest, CopiesAndCatchesThroughTheBase) {
    try {
        throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(ENOENT).init("lstat64", "/x"),
                                        __FILE__, __LINE__);
    } catch (const SC_Exc& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_EQ(e.filename(), "/x");
    }
}

TEST(ScExcTest, StackTraceTrimming) {
    EXPECT_TRUE(trimStackTrace({}).empty());
    std::list<std::string> frames = {"SC_ExcT<2>::SC_ExcT", "getStackTrace()", "A", "B",
                                     "FileList::WorkerThreadProc(int)", "start_thread", "clone"};
    EXPECT_EQ(trimStackTrace(frames),
              (std::list<std::string>{"A", "B", "FileList::WorkerThreadProc(int)"}));
    EXPECT_EQ(trimStackTrace({"", "SC_ExcT", "A"}), (std::list<std::string>{"", "SC_ExcT", "A"}));
    EXPECT_EQ(trimStackTrace({"X", "FileList::ProducerThreadProc", "Y"}),
              (std::list<std::string>{"X", "FileList::ProducerThreadProc"}));
}
