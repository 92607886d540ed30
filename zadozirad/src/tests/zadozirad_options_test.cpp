// Command line, standard-input lists and XML parameter file of the copy engine.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;
namespace po = boost::program_options;

class ZadozIradConfigTestAccess {
public:
    static const std::vector<std::string>& files(const ZadozIradConfig& c) { return c.files_; }
    static const std::vector<std::string>& openFiles(const ZadozIradConfig& c) { return c.open_files_; }
    static std::vector<std::string> starts(const ZadozIradConfig& c) { return texts(c.starts_); }
    static std::vector<std::string> prunes(const ZadozIradConfig& c) { return texts(c.prunes_); }
    static std::vector<std::string> globalPrunes(const ZadozIradConfig& c) { return texts(c.globalPrunes_); }

private:
    static std::vector<std::string> texts(const std::vector<boost::filesystem::path>& v) {
        std::vector<std::string> r;
        for (const auto& p : v) r.push_back(p.string());
        return r;
    }
};
using Access = ZadozIradConfigTestAccess;

namespace {

struct Parsed {
    std::unique_ptr<ZadozIradConfig> cfg;
    po::variables_map vm;
    int rc = -1;
    std::string log;
    std::string err;
};

Parsed parse(const std::vector<std::string>& args, const std::string& stdinText = std::string()) {
    Parsed r;
    r.cfg.reset(new ZadozIradConfig());
    LogCapture log;
    StreamSwap in(std::cin, stdinText);
    StreamSwap err(std::cerr);
    Argv argv(args);
    r.rc = r.cfg->checkArgSyntax(argv.argc(), argv.argv(), r.vm);
    r.log = log.text();
    r.err = err.text();
    return r;
}

const std::vector<std::string> kValid = {"--source", "/src", "--target", "/stage"};

std::vector<std::string> withValid(std::vector<std::string> extra) {
    std::vector<std::string> v = kValid;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

const char kUsageFirstLine[] =
    "Usage: zadozirad [options] --source <directory/device> --target <directory/device>\n";

}  // namespace

TEST(ZadozIradOptions, ValidArgumentsFillFieldsAndDefaults) {
    Parsed r = parse(withValid({"--job", "j1", "--force", "--thread-count=8", "--last-backup-date", "1234"}));
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto& p = r.cfg->props();
    EXPECT_EQ(p.jobName_, "j1");
    EXPECT_TRUE(p.force_);
    EXPECT_FALSE(p.forceFullIndex_);
    EXPECT_EQ(p.thread_count_, 8u);
    EXPECT_EQ(p.ioThreadCount_, 8u);  // thread-count alone also sets the I/O threads
    EXPECT_EQ(p.scanThreadCount_, 10u);
    EXPECT_EQ(p.statThreadCount_, 10u);
    EXPECT_EQ(p.chunk_size_, 1073741824u);
    EXPECT_EQ(p.min_split_size_, 1073741824u);
    EXPECT_EQ(p.direct_io_threshold_, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(p.maxIndexFileSize_, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(p.ntfsCompressionThreshold_, 50u);
    EXPECT_EQ(p.last_backup_date_, 1234);
    EXPECT_EQ(p.report_progress_, 0);
    EXPECT_EQ(r.vm["sparse-threshold"].as<uint64_t>(), 5u);
    EXPECT_TRUE(r.vm["sparse-threshold"].defaulted());
    EXPECT_EQ(r.vm["source"].as<std::string>(), "/src");
    EXPECT_EQ(r.vm.count("help"), 0u);
}

TEST(ZadozIradOptions, ExplicitIoThreadsWinOverThreadCount) {
    Parsed r = parse(withValid({"--thread-count", "8", "--io-threads", "2"}));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.cfg->props().ioThreadCount_, 2u);
}

TEST(ZadozIradOptions, ImplicitValuesOnlyTakeJoinedValues) {
    struct Case {
        std::vector<std::string> extra;
        int progress;
    } cases[] = {
        {{}, 0},
        {{"--report-progress"}, 10},
        {{"--report-progress=0"}, 0},
        {{"--report-progress=3"}, 3},
        {{"--report-progress", "30"}, 10},
    };
    for (const auto& c : cases) {
        Parsed r = parse(withValid(c.extra));
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(r.cfg->props().report_progress_, c.progress) << (c.extra.empty() ? "" : c.extra.back());
    }

    Parsed r = parse(withValid({"--onboard", "--rct"}));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.vm.count("onboard"), 1u);
    EXPECT_EQ(r.cfg->props().onboardingTimeout_, 0u);
    EXPECT_EQ(r.vm.count("rct"), 1u);
    EXPECT_EQ(r.cfg->props().changeId_, "");

    r = parse(withValid({"--onboard=600", "--rct=abc"}));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.cfg->props().onboardingTimeout_, 600u);
    EXPECT_EQ(r.cfg->props().changeId_, "abc");
}

// The word after an option that takes a value is that value, as written, also when it reads
// like an option given without one: a password "--rct" is no change identifier.
TEST(ZadozIradOptions, AValueIsTakenAsWrittenWhereverItLooksLikeAnOption) {
    const char* values[] = {"--report-progress", "--report", "--onb", "--onboard", "--rct", "--force", "-x", "--zzz"};
    for (const char* v : values) {
        struct Source {
            const char* what;
            std::vector<std::string> args;
            std::string input;
        } sources[] = {
            {"password on standard input", {"--read-stdin"}, std::string("--password\n") + v + "\n\n"},
            {"job argument", {"--job", v, "--username", "bob"}, ""},
        };
        for (const Source& s : sources) {
            Parsed r = parse(withValid(s.args), s.input);
            ASSERT_EQ(r.rc, 0) << s.what << " " << v << r.log;
            const auto& p = r.cfg->props();
            EXPECT_EQ(s.input.empty() ? p.jobName_ : p.password_, v) << s.what;
            EXPECT_EQ(p.report_progress_, 0) << s.what << " " << v;
            EXPECT_EQ(r.vm.count("onboard") + r.vm.count("rct"), 0u) << s.what << " " << v;
            if (s.input.empty()) {
                EXPECT_EQ(p.username_, "bob") << v;
            }
        }
    }
    // An implicit value still follows a value-taking option's value.
    Parsed r = parse(withValid({"--job", "--rct", "--report-progress", "--onboard"}));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.cfg->props().jobName_, "--rct");
    EXPECT_EQ(r.cfg->props().report_progress_, 10);
    EXPECT_EQ(r.vm.count("onboard"), 1u);
    EXPECT_EQ(r.vm.count("rct"), 0u);
}

TEST(ZadozIradOptions, PrefixesExactNamesAndIgnoredWords) {
    Parsed r = parse(withValid({"--verif", "stray", "--no-del"}));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_TRUE(r.cfg->props().verify_copy_);
    EXPECT_TRUE(r.cfg->props().noDelete_);
}

TEST(ZadozIradOptions, RejectedArgumentsGiveMessageUsageAndCode) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string message;  // empty: only the parser's own "Error: " line
        bool usage;
    } cases[] = {
        {{"--target", "/t"}, 41, "Parameter --source was not specified.\n", true},
        {{"--source", "/s"}, 41, "Parameter --target must be specified.\n", true},
        {withValid({"--restore", "--prune", "/src/a"}), 41, "prune paths cannot be specified for restore.\n", true},
        {withValid({"--restore", "--start", "/src/a"}), 41, "start paths cannot be specified for restore.\n", true},
        {withValid({"--restore", "--exclude", "*.o"}), 41, "file exclusions cannot be specified for restore.\n", true},
        {withValid({"--file", "/src/f", "--start", "/src/a"}), 41,
         "start paths cannot be specified along with specific files.\n", true},
        {withValid({"--file", "/src/f", "--prune", "/src/a"}), 41,
         "prune paths cannot be specified along with specific files.\n", true},
        {withValid({"--file", "/src/f", "--exclude", "x"}), 41,
         "file exclusions cannot be specified along with specific files.\n", true},
        {withValid({"--restore", "--prune", "/a", "--start", "/b"}), 41, "prune paths cannot be specified for restore.",
         true},
        {withValid({"--thread-count", "0"}), 42, "Error: Invalid thread count 0, must be between 1 and 64\n", false},
        {withValid({"--thread-count", "65"}), 42, "Error: Invalid thread count 65, must be between 1 and 64\n", false},
        {withValid({"--scan-threads", "0"}), 42, "Error: Invalid scan thread count 0, must be between 1 and 64", false},
        {withValid({"--stat-threads", "65"}), 42, "Error: Invalid stat thread count 65, must be between 1 and 64",
         false},
        {withValid({"--io-threads", "0"}), 42, "Error: Invalid I/O thread count 0, must be between 1 and 64", false},
        {withValid({"--bogus"}), 41, "", true},
        {withValid({"--forc"}), 41, "", true},            // ambiguous prefix
        {withValid({"--force=1"}), 41, "", true},         // value given to a switch
        {withValid({"--read-stdin=1"}), 41, "", true},    // not the stdin switch
        {withValid({"--global-prune", "/x"}), 41, "", true},
        {withValid({"--source", "/other"}), 41, "", true},  // given twice
        {withValid({"--thread-count", "many"}), 41, "", true},
        {withValid({"--read-stdin", "--File"}), 41, "", true},  // keywords are exact; options are not keywords
        {withValid({"--params", "/nonexistent/params.xml"}), 41, "", true},
    };
    for (const auto& c : cases) {
        std::string name = c.args.back();
        Parsed r = parse(c.args);
        EXPECT_EQ(r.rc, c.rc) << name;
        if (c.message.empty())
            EXPECT_NE(r.log.find("Error: "), std::string::npos) << name << r.log;
        else
            EXPECT_NE(r.log.find(c.message), std::string::npos) << name << r.log;
        if (c.usage)
            EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u) << name;
        else
            EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.err.find("User options"), std::string::npos) << name;
    }
}

// The option library reads "-1" into an unsigned option as its largest value: a threshold
// of -1 would tolerate every failed file, a sleep of -1 would wait for 136 years.
TEST(ZadozIradOptions, NegativeUnsignedValuesAreRefused) {
    const char* unsignedOptions[] = {"sleep",          "sparse-threshold",        "thread-count",
                                     "scan-threads",   "stat-threads",            "io-threads",
                                     "chunk-size",     "min-split-size",          "maxindexfilesize",
                                     "direct-io-threshold", "ignored-error-threshold", "onboard",
                                     "ntfs-compression-threshold"};
    for (const char* name : unsignedOptions) {
        for (const char* value : {"-1", "-4294967292", "-0"}) {
            const std::string arg = std::string("--") + name + "=" + value;
            Parsed r = parse(withValid({arg, "--ignored-error-file=/tmp/e.gz"}));
            EXPECT_EQ(r.rc, 41) << arg;
            EXPECT_NE(r.log.find("Error: "), std::string::npos) << arg << r.log;
            EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u) << arg;
            // The same word as a standard-input line.
            Parsed s = parse(withValid({"--read-stdin"}), arg + "\n\n");
            EXPECT_EQ(s.rc, 41) << arg << " on standard input";
        }
    }
    // The largest values are still numbers, and signed options keep their sign.
    Parsed r = parse(withValid({"--direct-io-threshold=18446744073709551615", "--ignored-error-threshold=0",
                                "--thread-count=64", "--report-progress=-5", "--last-backup-date=-3"}));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.cfg->props().direct_io_threshold_, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r.cfg->props().report_progress_, -5);
    EXPECT_EQ(r.cfg->props().last_backup_date_, -3);
}

TEST(ZadozIradOptions, UsageTextIsExact) {
    Parsed r = parse({"--target", "/t"});
    ASSERT_EQ(r.rc, 41);
    EXPECT_EQ(r.err.size(), 548u);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 9);
    EXPECT_NE(r.err.find("                          specified, such as C:\\ or /usr\n"), std::string::npos);
}

TEST(ZadozIradOptions, HelpListsUserOptionsOnly) {
    Parsed r = parse({"--help"});  // no source needed
    EXPECT_EQ(r.rc, 41);
    EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u);
    EXPECT_NE(r.err.find("User options"), std::string::npos);
    EXPECT_NE(r.err.find("--size-only"), std::string::npos);
    EXPECT_EQ(r.err.find("--chmod777"), std::string::npos);
    EXPECT_EQ(r.err.find("Debug options"), std::string::npos);

    r = parse({"--help", "--bogus"});
    EXPECT_EQ(r.rc, 41);
    EXPECT_EQ(r.err.find("User options"), std::string::npos);
}

TEST(ZadozIradOptions, SizeOnlyNeedsNoTarget) {
    Parsed r = parse({"--source", "/s", "--size-only"});
    EXPECT_EQ(r.rc, 0) << r.log;
    r = parse({"--size-only"});
    EXPECT_EQ(r.rc, 41);
    EXPECT_NE(r.log.find("Parameter --source was not specified."), std::string::npos);
    EXPECT_EQ(r.log.find("--target must"), std::string::npos);
}

TEST(ZadozIradOptions, StandardInputKeywordsAndArguments) {
    struct Case {
        std::string input;
        std::vector<std::string> files, prunes;
        int rc = 0;
    } cases[] = {
        {"--file\n/a\n--prune\n/b\n\n", {"/a"}, {"/b"}},
        {"--file\n\n--prune\n/b\n", {}, {}},        // empty value line ends the reading
        {"--file\n--prune\n\n", {"--prune"}, {}},   // the value line is taken as is
        {"stray\n--file\n/a\n\n", {"/a"}, {}},      // a plain word is an ignored argument
        // Input cut short, without its closing empty line: nothing of it is taken.
        {"--file\n/a\n--prune", {}, {}, 41},        // end of input in place of the value
        {"--file\n/a\n", {}, {}, 41},
        {"--file\n/a", {}, {}, 41},
        {"", {}, {}, 41},
    };
    for (const auto& c : cases) {
        Parsed r = parse(withValid({"--read-stdin"}), c.input);
        ASSERT_EQ(r.rc, c.rc) << c.input << r.log;
        if (c.rc != 0) {
            EXPECT_NE(r.log.find("Error: the standard input ends before its closing empty line"), std::string::npos)
                << r.log;
            continue;
        }
        EXPECT_EQ(Access::files(*r.cfg), c.files) << c.input;
        EXPECT_EQ(Access::prunes(*r.cfg), c.prunes) << c.input;
    }
}

TEST(ZadozIradOptions, StandardInputListsComeFirstAndOptionsMayFollow) {
    Parsed r = parse(withValid({"--READ-STDIN", "--include", "*.c", "--open-file", "/src/o2"}),
                     "--include\n*.h\n--open-file\n/src/o1\n--start\n/src/s\n--global-prune\n/src/g\n--exclude\n"
                     "core\n--username\nCORP\\bob\n--password=s3cret\n--job=abc\n\n--job=ignored-after-empty\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto& p = r.cfg->props();
    EXPECT_EQ(p.includes_, (std::vector<std::string>{"*.h", "*.c"}));
    EXPECT_EQ(p.excludes_, (std::vector<std::string>{"core"}));
    EXPECT_EQ(Access::openFiles(*r.cfg), (std::vector<std::string>{"/src/o1", "/src/o2"}));
    EXPECT_EQ(Access::starts(*r.cfg), (std::vector<std::string>{"/src/s"}));
    EXPECT_EQ(Access::globalPrunes(*r.cfg), (std::vector<std::string>{"/src/g"}));
    EXPECT_EQ(p.username_, "CORP\\bob");
    EXPECT_EQ(p.password_, "s3cret");
    EXPECT_EQ(p.jobName_, "abc");
    EXPECT_EQ(r.vm.count("include"), 0u);  // lists leave the map
}

// A NUL cuts a value short for the system calls while the checks see it whole.
TEST(ZadozIradOptions, StandardInputLineWithNulIsRefused) {
    using namespace std::string_literals;
    const std::string inputs[] = {"--start\n/src/a\0/../..\n\n"s, "--file\n/src/f\0x\n\n"s, "--job=a\0b\n\n"s};
    for (const std::string& in : inputs) {
        Parsed r = parse(withValid({"--read-stdin"}), in);
        EXPECT_EQ(r.rc, 41) << in;
        EXPECT_NE(r.log.find("Error: a line of the standard input holds a NUL character"), std::string::npos)
            << r.log;
        EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u);
    }
}

TEST(ZadozIradOptions, StandardInputIsReadOnlyWithTheSwitch) {
    Parsed r = parse(withValid({}), "--file\n/a\n");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(Access::files(*r.cfg).empty());
}

TEST(ZadozIradOptions, StandardInputOptionGivenTwiceAndChecksIgnoringStdinLists) {
    Parsed r = parse(withValid({"--read-stdin"}), "--source\n/again\n\n");
    EXPECT_EQ(r.rc, 41);

    // The restore checks look only at arguments and the parameter file.
    r = parse(withValid({"--read-stdin", "--restore"}), "--prune\n/src/b\n\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(Access::prunes(*r.cfg), (std::vector<std::string>{"/src/b"}));
}

TEST(ZadozIradOptions, QuietTraceAndDebugSetEveryCategory) {
    struct Case {
        std::vector<std::string> extra;
        KELDORA_LOGGER_SEVERITY passes;  // lowest severity that passes
    } cases[] = {
        {{"--quiet", "--trace"}, KELDORA_PASSTHROUGH},
        {{"--quiet", "--debug"}, KELDORA_PASSTHROUGH},
        {{"--trace", "--debug"}, KELDORA_TRACE},
        {{"--debug"}, KELDORA_DEBUG},
    };
    KeldoraLogger& logger = LogCapture::logger();
    for (const auto& c : cases) {
        Parsed r = parse(withValid(c.extra));  // the capture resets levels to INFO first
        ASSERT_EQ(r.rc, 0);
        for (int cat = 0; cat < KELDORA_CATEGORY_COUNT; ++cat) {
            auto k = static_cast<KELDORA_LOGGER_CATEGORY>(cat);
            if (c.passes == KELDORA_PASSTHROUGH) {
                EXPECT_FALSE(logger.isLogEnabled(k, KELDORA_ERROR)) << cat;
            } else {
                EXPECT_TRUE(logger.isLogEnabled(k, c.passes)) << cat;
                EXPECT_FALSE(logger.isLogEnabled(k, static_cast<KELDORA_LOGGER_SEVERITY>(c.passes - 1))) << cat;
            }
        }
    }
    // Without any of them the thresholds stay as they were.
    LogCapture reset;
    Parsed r = parse(withValid({}));
    EXPECT_FALSE(logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG));
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
}

// ---------------------------------------------------------------------------
// XML parameter file

class ZadozIradParamsFile : public ::testing::Test {
protected:
    std::string write(const std::string& xml) {
        std::string f = dir_ / ("params" + std::to_string(++n_) + ".xml");
        writeFile(f, xml);
        return f;
    }
    TempDir dir_;
    int n_ = 0;
};

TEST_F(ZadozIradParamsFile, AttributesAndChildElementsAreOptions) {
    std::string f = write(
        "<?xml version=\"1.0\"?>\n"
        "<zadozirad source=\"/data\" target=\"/stage\" verify=\"yes\" job=\"a&amp;b\">"
        "<exclude>*.tmp</exclude><!-- a comment --><exclude>core</exclude>"
        "<force>ON</force><low-splash>off</low-splash><bdd/>"
        "<username> spaced </username><change-list><![CDATA[/x<y]]></change-list>stray text"
        "</zadozirad>\n");
    Parsed r = parse({"--params", f});
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto& p = r.cfg->props();
    EXPECT_EQ(r.vm["source"].as<std::string>(), "/data");
    EXPECT_EQ(r.vm["target"].as<std::string>(), "/stage");
    EXPECT_EQ(p.excludes_, (std::vector<std::string>{"*.tmp", "core"}));
    EXPECT_TRUE(p.verify_copy_);
    EXPECT_TRUE(p.force_);
    EXPECT_FALSE(p.low_splash_copy_);
    EXPECT_TRUE(p.bdd_);
    EXPECT_EQ(p.jobName_, "a&b");
    EXPECT_EQ(p.username_, " spaced ");
    EXPECT_EQ(p.changeList_, "/x<y");
}

TEST_F(ZadozIradParamsFile, ArgumentsWinOptionByOptionListsIncluded) {
    std::string f = write(
        "<zadozirad source=\"/fromfile\" job=\"filejob\"><exclude>file-pattern</exclude>"
        "<report-progress>7</report-progress><thread-count>3</thread-count></zadozirad>");
    Parsed r = parse({"--params", f, "--source", "/fromargs", "--target", "/t", "--exclude", "arg-pattern"});
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto& p = r.cfg->props();
    EXPECT_EQ(r.vm["source"].as<std::string>(), "/fromargs");
    EXPECT_EQ(p.excludes_, (std::vector<std::string>{"arg-pattern"}));
    EXPECT_EQ(p.jobName_, "filejob");
    EXPECT_EQ(p.report_progress_, 7);  // a default does not hide the file's value
    EXPECT_EQ(p.thread_count_, 3u);
    EXPECT_EQ(p.ioThreadCount_, 3u);
}

TEST_F(ZadozIradParamsFile, InvalidFilesGive41) {
    const char* bad[] = {
        "<zadozirad><source>/data</source><target>/t</target></zadozirad>",  // root without attribute
        "<other source=\"/data\" target=\"/t\"/>",
        "<zadozirad source=\"/data\" target=\"/t\"",                         // not well-formed
        "<zadozirad source=\"/data\" target=\"/t\"><exclude>a</exclud></zadozirad>",  // nor are these
        "<zadozirad source=\"/data\" target=\"/t\"/><zadozirad source=\"/other\"/>",
        "<other/><zadozirad source=\"/data\" target=\"/t\"/>",
        "<zadozirad source=\"/data\" target=\"/t\"><exclude>&bogus;</exclude></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\" target=\"/u\"/>",
        "<zadozirad source=\"/data\" target=\"/t\"><thread-count> 8 </thread-count></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\"><bogus>1</bogus></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\"><job>a</job><job>b</job></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\"><verif>1</verif></zadozirad>",  // no prefixes in the file
        "<zadozirad source=\"/data\" target=\"/t\"><force>maybe</force></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\" ignored-error-file=\"/e\">"
        "<ignored-error-threshold>-1</ignored-error-threshold></zadozirad>",
        "<zadozirad source=\"/data\" target=\"/t\" thread-count=\"-4294967292\"/>",
        // A NUL no argument can hold: the checks would see the whole value, the system calls its start.
        "<zadozirad source=\"/data&#0;/../../etc\" target=\"/t\"/>",
        "<zadozirad source=\"/data\" target=\"/t\"><exclude>a&#0;b</exclude></zadozirad>",
    };
    for (const char* xml : bad) {
        Parsed r = parse({"--params", write(xml)});
        EXPECT_EQ(r.rc, 41) << xml;
        EXPECT_NE(r.log.find("Error: "), std::string::npos) << xml;
        EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u) << xml;
    }
}

TEST_F(ZadozIradParamsFile, ConsistencyChecksSeeTheFilesOptions) {
    Parsed r = parse({"--params", write("<zadozirad restore=\"1\"><prune>/src/x</prune></zadozirad>"), "--source",
                      "/src", "--target", "/t"});
    EXPECT_EQ(r.rc, 41);
    EXPECT_NE(r.log.find("prune paths cannot be specified for restore."), std::string::npos);
}
