/*
 * Runs the logger against real pipes and compares the XML records that come out with exact
 * expected text. A test registers a pipe's write end as an output handle, logs a message, then
 * drains the pipe; since draining empties it, each check sees just what was logged since the
 * previous one. One test also redirects the process-wide log into a string, because a single
 * message can reach both places in different forms. The last test compares nothing and instead
 * runs two threads against one logger, so trouble there shows as a crash or a sanitizer report.
 */
#include "qrn/common/framework/QRNLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

class Pipe {
public:
    Pipe() {
        int fds[2];
        // O_NONBLOCK applies to both ends: an empty pipe ends take() instead of hanging the test,
        // and a write to a full pipe fails rather than waiting for a reader.
        EXPECT_EQ(0, ::pipe2(fds, O_NONBLOCK));
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        ::close(read_);
        ::close(write_);
    }
    int writeEnd() const { return write_; }
    std::string take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        // The write end is still open, so there is no end of file to wait for; the loop normally
        // stops when read() returns -1 on the drained pipe.
        while ((n = ::read(read_, buf, sizeof(buf))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int read_;
    int write_;
};

// The process log, captured into a string for the test's lifetime.
class ProcessLog {
public:
    ProcessLog() { KeldoraSingleton<KeldoraLogger>::ref().init(&out_); }
    // The destructor body runs before out_ is destroyed, so the singleton is pointed elsewhere
    // while the stream it was using still exists.
    ~ProcessLog() { KeldoraSingleton<KeldoraLogger>::ref().init(&std::cerr); }
    std::string take() {
        std::string text = out_.str();
        out_.str("");
        return text;
    }

private:
    std::ostringstream out_;
};

TEST(QRNLogger, WritesOneJobStatusRecordPerMessage) {
    ProcessLog processLog;
    Pipe out;
    QRNLogger logger;
    logger.addOutputHandle(out.writeEnd(), IOHandler::TEXT);

    logger.logMsg(QRNLOG_WARN, "careful", nullptr);
    EXPECT_EQ("<jobstatus loglevel=\"WARN\" message=\"careful\" progress=\"0\" status=\"not started\"/>\n",
              out.take());
    const std::string logged = processLog.take();
    EXPECT_NE(std::string::npos, logged.find("GEN-WARN  ")) << logged;
    EXPECT_NE(std::string::npos, logged.find("] careful\n")) << logged;

    // Debug lies below the default threshold, and an INFO message with neither text nor details
    // produces no record at all.
    logger.logMsgFmt(QRNLOG_DEBUG, "hidden %d", 1);
    logger.logMsg(QRNLOG_INFO, "", nullptr);
    EXPECT_EQ("", out.take());
    EXPECT_EQ("", processLog.take());

    logger.setJobType("backup");
    // The record drops the markup characters and line breaks, leaving abcde, while the process log
    // keeps a<b>"c"&d and ends the line right after the d.
    logger.logMsg(QRNLOG_INFO, "a<b>\"c\"&d\r\ne", nullptr);
    EXPECT_EQ("<jobstatus job=\"backup\" message=\"abcde\" progress=\"0\" status=\"not started\"/>\n",
              out.take());
    EXPECT_NE(std::string::npos, processLog.take().find("] a<b>\"c\"&d\n"));

    // The text is cut to 1023 characters; the closing quote in the expected string proves that no
    // 1024th x follows.
    logger.logMsgFmt(QRNLOG_SEVERE, "%s", std::string(2000, 'x'));
    const std::string cut = out.take();
    EXPECT_NE(std::string::npos, cut.find("message=\"" + std::string(1023, 'x') + "\""));
    EXPECT_NE(std::string::npos, cut.find("loglevel=\"SEVERE\""));
    EXPECT_NE(std::string::npos, processLog.take().find("GEN-ERROR "));

    logger.disableLogging();
    logger.logMsg(QRNLOG_PANIC, "gone", nullptr);
    EXPECT_EQ("", out.take());
    EXPECT_EQ("", processLog.take());
}

TEST(QRNLogger, StatusAndProgress) {
    Pipe out;
    QRNLogger logger;
    logger.addOutputHandle(out.writeEnd(), IOHandler::TEXT);
    // The stored 42 is shown only for some states: 0 and the unknown 5 report 0, 10 reports 100,
    // and 11 and 12 leave progress out. State 0 runs first and 1 still shows 42, so reporting 0
    // doesn't reset the stored value.
    const struct {
        uint16_t status;
        const char* attributes;
    } cases[] = {
        {0, "progress=\"0\" status=\"not started\""},
        {1, "progress=\"42\" status=\"initializing\""},
        {2, "progress=\"42\" status=\"running\""},
        {10, "progress=\"100\" status=\"completed\""},
        {11, "status=\"failed\""},
        {12, "status=\"canceled\""},
        {5, "progress=\"0\" status=\"Unknown operationState=5\""},
    };
    logger.updateProgress(42, false);
    for (const auto& c : cases) {
        logger.updateStatus(c.status);
        logger.logMsg(QRNLOG_INFO, "m", nullptr);
        EXPECT_EQ(std::string("<jobstatus message=\"m\" ") + c.attributes + "/>\n", out.take());
    }
    // State 5 from the last case would report 0 whatever is stored, so a running state is needed
    // to see the progress again.
    logger.updateStatus(2);
    // With true the value is added: the two calls alone make 120, which is reported as 100. With
    // false, as in the 30 below, it replaces what was stored.
    logger.updateProgress(60, true);
    logger.updateProgress(60, true);
    logger.logMsg(QRNLOG_INFO, "m", nullptr);
    EXPECT_NE(std::string::npos, out.take().find("progress=\"100\""));
    logger.updateProgress(30, false);
    logger.logMsg(QRNLOG_INFO, "m", nullptr);
    EXPECT_NE(std::string::npos, out.take().find("progress=\"30\""));

    logger.enableThreadId();
    logger.logMsg(QRNLOG_INFO, "m", nullptr);
    EXPECT_NE(std::string::npos, out.take().find(" thread=\""));
    logger.disableThreadId();
    logger.logMsg(QRNLOG_INFO, "m", nullptr);
    EXPECT_EQ(std::string::npos, out.take().find(" thread=\""));
}

TEST(QRNLogger, ThresholdFromTheEnvironment) {
    Pipe out;
    QRNLogger logger;
    logger.addOutputHandle(out.writeEnd(), IOHandler::TEXT);
    const struct {
        const char* value;  // null: unset
        qrnloglevel passes;
        qrnloglevel blocked;
    } cases[] = {
        {"wArNiNg", QRNLOG_WARN, QRNLOG_INFO},
        {"DEBUG1", QRNLOG_DEBUG, QRNLOG_DEBUG2},
        {"debug3", QRNLOG_DEBUG3, static_cast<qrnloglevel>(0)},
        {"bogus", QRNLOG_INFO, QRNLOG_CONFIG},
        {"", QRNLOG_INFO, QRNLOG_CONFIG},
        {nullptr, QRNLOG_INFO, QRNLOG_CONFIG},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ::setenv("QRN_LOG_LEVEL", c.value, 1);
        } else {
            ::unsetenv("QRN_LOG_LEVEL");
        }
        // The threshold follows the environment at this call, so the variable has to be set first.
        // The output handle added before the loop survives repeated calls.
        logger.initQRNLogger("job", "type");
        logger.logMsg(c.blocked, "no", nullptr);
        EXPECT_EQ("", out.take()) << (c.value ? c.value : "(unset)");
        logger.logMsg(c.passes, "yes", nullptr);
        EXPECT_NE(std::string::npos, out.take().find("message=\"yes\"")) << (c.value ? c.value : "(unset)");
    }
    ::setenv("QRN_LOG_LEVEL", "DEBUG", 1);
    logger.initQRNLogger("job", "");
    logger.logMsg(QRNLOG_DEBUG, "d", nullptr);
    EXPECT_NE(std::string::npos, out.take().find("loglevel=\"DEBUG1\""));
    ::unsetenv("QRN_LOG_LEVEL");
}

TEST(QRNLogger, DetailsStayTheCallers) {
    Pipe out;
    QRNLogger logger;
    logger.addOutputHandle(out.writeEnd(), IOHandler::TEXT);
    XmlCommand first("volume", 0);
    first.addAttr("name", "v1");
    XmlCommand* inner = new XmlCommand("inner", 0);
    first.children = inner;
    XmlCommand second("volume", 0);
    second.addAttr("name", "v2");
    first.next = &second;

    // Details alone are enough for a record, which then has no message attribute. The whole next
    // chain goes inside one details element.
    logger.logMsg(QRNLOG_INFO, "", &first);
    EXPECT_EQ("<jobstatus progress=\"0\" status=\"not started\"><details><volume name=\"v1\"><inner/></volume>"
              "<volume name=\"v2\"/></details></jobstatus>\n",
              out.take());
    // The caller's nodes must come back linked exactly as they were, with nothing detached from
    // first or appended after second.
    EXPECT_EQ(inner, first.children);
    EXPECT_EQ(&second, first.next);
    EXPECT_EQ(nullptr, second.next);
    // Declared later, second is destroyed before first; clearing the link keeps first from
    // pointing at a dead object.
    first.next = nullptr;
}

TEST(QRNLogger, HandlesFailRemoveAndFrame) {
    Pipe good;
    Pipe twice;
    QRNLogger logger;
    const int readOnly = ::open("/dev/null", O_RDONLY);
    logger.addOutputHandle(readOnly, IOHandler::TEXT);  // every write fails
    logger.addOutputHandle(good.writeEnd(), IOHandler::TEXT);
    logger.addOutputHandle(twice.writeEnd(), IOHandler::TEXT);
    // Registering a descriptor twice is allowed and gives two records per message; one removal
    // later takes away just one of the registrations.
    logger.addOutputHandle(twice.writeEnd(), IOHandler::TEXT);
    logger.logMsg(QRNLOG_INFO, "one", nullptr);
    const std::string record = "<jobstatus message=\"one\" progress=\"0\" status=\"not started\"/>\n";
    EXPECT_EQ(record, good.take());
    EXPECT_EQ(record + record, twice.take());

    logger.removeOutputHandle(twice.writeEnd());
    // Removing a descriptor that was not registered changes nothing for the others.
    logger.removeOutputHandle(12345);
    logger.logMsg(QRNLOG_INFO, "one", nullptr);
    EXPECT_EQ(record, good.take());
    EXPECT_EQ(record, twice.take());
    logger.removeAllHandlers();
    logger.logMsg(QRNLOG_INFO, "one", nullptr);
    EXPECT_EQ("", good.take());
    ::close(readOnly);

    Pipe framed;
    logger.addOutputHandle(framed.writeEnd(), IOHandler::BINARY);
    logger.logMsg(QRNLOG_INFO, "one", nullptr);
    const std::string frame = framed.take();
    // Here the record is 61 bytes, so the frame is 77. ASSERT stops the test on a shorter frame,
    // where the substr calls below could throw.
    ASSERT_EQ(16 + record.size(), frame.size());
    EXPECT_EQ(std::string("\x4A\xC7\x1F\x10", 4), frame.substr(0, 4));
    const std::string length = frame.substr(12, 4);
    // Bytes 12 to 15 hold the body length, high byte first: 0, 0, 0, 61. The casts keep a byte of
    // 0x80 or more from being sign-extended.
    EXPECT_EQ(record.size(), (static_cast<unsigned char>(length[0]) << 24 |
                              static_cast<unsigned char>(length[1]) << 16 |
                              static_cast<unsigned char>(length[2]) << 8 |
                              static_cast<unsigned char>(length[3])));
    EXPECT_EQ(record, frame.substr(16));
}

// Any thread may log while another names the job: a record carries one whole job type,
// never the text of a name that is being replaced.
TEST(QRNLogger, JobTypeChangedWhileLogging) {
    // The overlap depends on timing, so it is tried many times, each with a new logger whose job
    // type starts out unset.
    for (int round = 0; round < 2000; ++round) {
        QRNLogger logger;
        std::atomic<bool> go{false};
        std::thread renamer([&] {
            while (!go) {
            }
            // Lengths run from 17 to 32769, nearly doubling each time, so that the stored text is
            // likely to move to a new buffer while records are being built.
            for (size_t n = 16; n < (1u << 16); n *= 2) {
                logger.setJobType(std::string(n + 1, 'a'));
            }
        });
        go = true;
        for (int i = 0; i < 5; ++i) {
            logger.logMsg(QRNLOG_INFO, "m", nullptr);
        }
        // The thread holds references to logger and go, so it has to finish before this round's
        // scope destroys them.
        renamer.join();
    }
}

}  // namespace
