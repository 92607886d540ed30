/*
 * Checks how operating system errors are captured and put into words, and how KdrError carries
 * them together with a file name, a number and a message. LastError takes errno at construction,
 * so it has to be created before another call can change the value. KdrError keeps a last error
 * for each thread.
 */
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/LastError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(LastError, CapturesErrnoWithoutChangingIt) {
    ASSERT_EQ(-1, ::open("/nonexistent/file", O_RDONLY));
    const LastError error;
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(ENOENT, error.error());
    EXPECT_EQ(ENOENT, LastError::lastError());
    EXPECT_TRUE(error.isFileOrPathNotFound());
    EXPECT_FALSE(LastError(ENOTDIR).isFileOrPathNotFound());
    EXPECT_TRUE(LastError(EEXIST).isAlreadyExists());
    EXPECT_TRUE(LastError(ENOSPC).isDiskFull());
    EXPECT_TRUE(LastError(EBUSY).isSharingViolation());
    EXPECT_TRUE(LastError(EIO).isIoError());
    EXPECT_FALSE(LastError(EIO).isDiskFull());
}

TEST(LastError, RendersTextAndSymbolicName) {
    const struct {
        int number;
        const char* text;
    } cases[] = {
        {ENOENT, "No such file or directory [ENOENT]"},
        {EACCES, "Permission denied [EACCES]"},
        {0, "Success [0]"},
        {200, "Unknown error code [200]"},
        {-1, "Unknown error code [-1]"},
        {EWOULDBLOCK, "Resource temporarily unavailable [EAGAIN]"},
    };
    for (const auto& c : cases) {
        const LastError error(c.number);
        EXPECT_EQ(c.text, error.str()) << c.number;
        EXPECT_STREQ(c.text, error.c_str());
        // Compares the pointers and not the text: a second call must return the same buffer.
        EXPECT_EQ(error.c_str(), error.c_str()) << "rendered once and kept";
    }
    EXPECT_EQ("ENOTSUP", LastError::errnoToString(EOPNOTSUPP)) << "shares its value with a listed name";
    EXPECT_EQ("EDEADLK", LastError::errnoToString(EDEADLOCK));
    EXPECT_EQ("ESTALE", LastError::errnoToString(ESTALE));
    EXPECT_EQ("-1", LastError::errnoToString(-1));
    EXPECT_EQ("0", LastError::errnoToString(0));
    EXPECT_EQ(std::to_string(EOWNERDEAD), LastError::errnoToString(EOWNERDEAD)) << "not a listed name";
    // The source is a temporary, so the copy must not depend on a buffer owned by it.
    const LastError copy = LastError(EPERM);
    EXPECT_EQ("Operation not permitted [EPERM]", copy.str());
}

TEST(KdrError, ConstructionAndComparison) {
    EXPECT_FALSE(static_cast<bool>(KdrError(0)));
    const KdrError byMessage("went wrong");
    EXPECT_TRUE(static_cast<bool>(byMessage));
    // An error made from a message alone gets the number -1 and so still counts as an error.
    EXPECT_EQ(-1, byMessage.error());
    EXPECT_EQ("went wrong", byMessage.msg());

    KdrError withOs("/data/file", 12, "Failed to stat", LastError(EACCES));
    EXPECT_EQ("/data/file", withOs.filename());
    // The system's text is added to the message in parentheses.
    EXPECT_EQ("Failed to stat (Permission denied [EACCES])", withOs.msg());
    EXPECT_EQ(EACCES, withOs.osError().error());
    EXPECT_EQ("", withOs.sourceFilename());
    EXPECT_TRUE(withOs == 12);
    // Comparisons with an int look at the error number only.
    EXPECT_TRUE(withOs < 13 && withOs >= 12 && withOs != 11 && withOs > 11 && withOs <= 12);
    // Assigning a number replaces the code but keeps the message.
    withOs = 99;
    EXPECT_EQ(99, withOs.error());
    EXPECT_EQ("Failed to stat (Permission denied [EACCES])", withOs.msg());

    const KdrError plain("/x", 5, "m");
    EXPECT_EQ(0, plain.osError().error());
    EXPECT_EQ("m", plain.msg());
}

TEST(KdrError, LastErrorIsPerThread) {
    EXPECT_FALSE(static_cast<bool>(KdrError::getLast()));
    KdrError::setLast(KdrError("main failed"));
    EXPECT_EQ("main failed", KdrError::getLast().msg());
    std::string seen = "unset";
    std::thread other([&seen] {
        seen = KdrError::getLast().msg();
        KdrError::setLast(KdrError(3));
    });
    other.join();
    // The other thread starts without an error, and the one it sets doesn't reach this thread.
    EXPECT_EQ("", seen);
    EXPECT_EQ(-1, KdrError::getLast().error());
    // Clears this thread's slot, so that a later test in the same thread doesn't find the error.
    KdrError::setLast(KdrError(0));
    EXPECT_FALSE(static_cast<bool>(KdrError::getLast()));
}

}  // namespace
