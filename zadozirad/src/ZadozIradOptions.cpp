// Command line, standard-input lists and XML parameter file of the copy engine.

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <libxml/parser.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace po = boost::program_options;

namespace {

const char kUsageText[] =
    "Usage: zadozirad [options] --source <directory/device> --target <directory/device>\n"
    "   --source <directory>   The device name or directory to read files\n"
    "                          from.  This is the device name that the user\n"
    "                          specified, such as C:\\ or /usr\n"
    "   --target <directory>   The staging disk to copy data to.\n"
    " Options:\n"
    "   --snapshot <device>    Run in snapshot mode, where the files are read\n"
    "                          from a VSS or LVM snapshot.  The snapshot device\n"
    "                          name must be specified.\n";

const char kReadStdin[] = "--read-stdin";
// Stands for the empty change identifier of "--rct" given without a value.
const char kEmptyRctMarker[] = "\x01";

bool equalsIgnoreCase(const std::string& a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The option library converts as scanf does, so "-1" reaches an unsigned option as its
// largest value: an error threshold of -1 would tolerate every failed file. A word with a
// sign is no unsigned number. Values the map already holds from an earlier source are
// left alone, as the library ignores them.
// The property-tree reader takes a closing tag for the one it closes whatever its name, a
// second top-level element and an unknown entity: such a file is refused, not half read.
void checkWellFormed(const std::string& file) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) throw std::runtime_error("cannot read the parameter file " + file);
    // No network, no external entities, no messages of the library's own on stderr.
    xmlDocPtr doc =
        xmlCtxtReadFile(ctxt, file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool wellFormed = doc && ctxt->wellFormed;
    std::string why;
    if (!wellFormed) {
        const xmlError* e = xmlCtxtGetLastError(ctxt);
        why = e && e->message ? e->message : "not well-formed";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        if (e && e->line > 0) why = "line " + std::to_string(e->line) + ": " + why;
    }
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    if (!wellFormed) throw std::runtime_error("the parameter file " + file + " is not well-formed XML (" + why + ")");
}

void refuseSignedUnsigned(const po::basic_parsed_options<char>& parsed, const po::options_description& desc,
                          const po::variables_map& vm) {
    for (const auto& o : parsed.options) {
        if (o.string_key.empty()) continue;
        auto held = vm.find(o.string_key);
        if (held != vm.end() && !held->second.defaulted()) continue;
        const po::option_description* d = desc.find_nothrow(o.string_key, false);
        if (!d) continue;
        const po::value_semantic* s = d->semantic().get();
        if (!dynamic_cast<const po::typed_value<uint32_t>*>(s) && !dynamic_cast<const po::typed_value<uint64_t>*>(s))
            continue;
        for (const std::string& v : o.value)
            if (!v.empty() && v[0] == '-')
                throw po::validation_error(po::validation_error::invalid_option_value, o.string_key, v);
    }
}

}  // namespace

void ZadozIradConfig::usage() const {
    std::cerr << kUsageText;
}

int ZadozIradConfig::checkArgSyntax(int argc, char** argv, po::variables_map& vm) {
    properties& p = props_;

    // Steps 1 and 2: the argument list, without the stdin switch.
    std::vector<std::string> args(argv, argv + argc);
    bool readStdin = false;
    for (auto it = args.begin(); it != args.end();) {
        if (equalsIgnoreCase(*it, kReadStdin)) {
            readStdin = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }

    // Step 3: keyword lists and further arguments on standard input, up to an empty line.
    std::vector<std::string> stdinFiles, stdinOpenFiles, stdinIncludes, stdinExcludes;
    std::vector<std::string> stdinStarts, stdinPrunes, stdinGlobalPrunes;
    if (readStdin) {
        const std::pair<const char*, std::vector<std::string>*> keywords[] = {
            {"--file", &stdinFiles},       {"--open-file", &stdinOpenFiles}, {"--include", &stdinIncludes},
            {"--exclude", &stdinExcludes}, {"--start", &stdinStarts},        {"--prune", &stdinPrunes},
            {"--global-prune", &stdinGlobalPrunes},
        };
        std::string line;
        // As in the parameter file, a NUL would have the checks and the system calls read two values.
        auto holdsNul = [this](const std::string& text) {
            if (text.find('\0') == std::string::npos) return false;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: a line of the standard input holds a NUL character\n");
            usage();
            return true;
        };
        // The writer ends its lines with an empty one. Input that ends before it was cut
        // short (the writer killed, a pipe closed early): a run of part of a file or start
        // list would delete the copies of the rest.
        bool closed = false;
        while (std::getline(std::cin, line)) {
            if (line.empty()) {
                closed = true;
                break;
            }
            if (holdsNul(line)) return zadozirad_exit::InvalidArguments;
            std::vector<std::string>* list = nullptr;
            for (const auto& k : keywords)
                if (line == k.first) list = k.second;
            if (!list) {
                args.push_back(line);
                continue;
            }
            std::string value;
            if (!std::getline(std::cin, value)) break;
            if (value.empty()) {
                closed = true;
                break;
            }
            if (holdsNul(value)) return zadozirad_exit::InvalidArguments;
            list->push_back(value);
        }
        if (!closed) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Error: the standard input ends before its closing empty line\n");
            usage();
            return zadozirad_exit::InvalidArguments;
        }
    }

    // Step 4: the option table.
    po::options_description user("User options");
    user.add_options()
        ("sleep", po::value<uint32_t>(), "sleep this many seconds before running")
        ("exclude", po::value<std::vector<std::string>>(), "exclude files that match the given pattern")
        ("include", po::value<std::vector<std::string>>(), "include files that match the given pattern")
        ("force", po::bool_switch(&p.force_), "copy every file")
        ("help", "this help")
        ("params", po::value<std::string>(), "file containing additional parameters")
        ("prune", po::value<std::vector<std::string>>(), "do not descend into this directory")
        ("start", po::value<std::vector<std::string>>(), "only backup this directory")
        ("file", po::value<std::vector<std::string>>(), "backup this specific file")
        ("open-file", po::value<std::vector<std::string>>(), "this file was open for write")
        ("quiet", po::bool_switch(&p.quiet_), "run quietly")
        ("report-progress", po::value<int>(&p.report_progress_)->default_value(0)->implicit_value(10),
         "report progress while copying")
        ("snapshot", po::value<std::string>(), "root of snapshot")
        ("source", po::value<std::string>(), "source directory/volume")
        ("sparse-threshold", po::value<uint64_t>()->default_value(5), "sparseness threshold, in MB, 0 to disable")
        ("target", po::value<std::string>(), "target directory")
        ("keldora-dir", po::value<std::string>(), "volume on which to store .keldora")
        ("username", po::value<std::string>(&p.username_), "username when accessing CIFS shares")
        ("password", po::value<std::string>(&p.password_), "password when accessing CIFS shares")
        ("restore", po::bool_switch(&p.is_restore_), "this is a restore job")
        ("no-delete", po::bool_switch(&p.noDelete_), "skip deleting any files")
        ("disable-stat-cache", po::bool_switch(&p.disable_stat_cache_), "disable and clear the stat cache")
        ("skip-ntfs-dedup", po::bool_switch(&p.skip_ntfs_dedup_), "do not copy the NTFS deduplication store")
        ("low-splash", po::bool_switch(&p.low_splash_copy_), "low splash copy")
        ("verify", po::bool_switch(&p.verify_copy_), "verify backup")
        ("ignore-cbt", po::bool_switch(&p.ignore_cbt_), "ignores change block tracking")
        ("dump-on-exception", po::bool_switch(&p.dump_on_exception_),
         "create a dump file when an exception is thrown")
        ("change-list", po::value<std::string>(&p.changeList_), "file name containing the file list")
        ("thread-count", po::value<uint32_t>(&p.thread_count_)->default_value(4), "number of threads for file I/O")
        ("scan-threads", po::value<uint32_t>(&p.scanThreadCount_)->default_value(10),
         "number of threads scanning directories")
        ("stat-threads", po::value<uint32_t>(&p.statThreadCount_)->default_value(10),
         "number of threads comparing files")
        ("io-threads", po::value<uint32_t>(&p.ioThreadCount_)->default_value(4),
         "number of threads performing file I/O")
        ("disable-threading", po::bool_switch(&p.disable_threading_), "disable new multi-threaded code path")
        ("chunk-size", po::value<uint64_t>(&p.chunk_size_)->default_value(1073741824),
         "chunk size when splitting a file for copying")
        ("min-split-size", po::value<uint64_t>(&p.min_split_size_)->default_value(1073741824),
         "minimum size for a file to be split up during copying")
        ("last-backup-date", po::value<time_t>(&p.last_backup_date_)->default_value(0), "date of the last backup")
        ("rootpath", po::value<std::string>(&p.rootpath_), "path from which target hierarchy is created")
        ("indexfile", po::value<std::string>(&p.indexfile_), "file that contains file list for indexing")
        ("maxindexfilesize", po::value<uint64_t>(&p.maxIndexFileSize_),
         "maximum uncompressed size of the index file, if any")
        ("force-full-index", po::bool_switch(&p.forceFullIndex_), "force a full index file to be created")
        ("filerpath", po::value<std::string>(&p.filerpath_), "filerpath of the nas share")
        ("fullbackup", po::bool_switch(&p.fullbackup_), "fullbackup")
        ("fail-on-missing-startpath", po::bool_switch(&p.fail_on_missing_startpath_),
         "Fail if a start path is missing")
        ("gpfs", po::bool_switch(&p.is_gpfs_), "this is a gpfs FS")
        ("fail-on-file-error", po::bool_switch(&p.fail_on_file_error_),
         "always fail on file error, even during restore or non-snapshot")
        ("block-device-copy", po::bool_switch(&p.block_device_copy_), "perform block device copy")
        ("bitmap-dir", po::value<std::string>(&p.bitmap_dir_), "directory that holds remote bitmaps for this job")
        ("direct-io-threshold",
         po::value<uint64_t>(&p.direct_io_threshold_)->default_value(std::numeric_limits<uint64_t>::max()),
         "files above this size use direct I/O")
        ("augment-bitmap-file", po::value<std::string>(&p.augment_bitmap_file_),
         "filename to file that contains bitmap ranges to augment")
        ("allow-missing-files", po::bool_switch(&p.allow_missing_files_), "allow missing files in a file list")
        ("bdd", po::bool_switch(&p.bdd_), "specified a bdd job")
        ("ignored-error-threshold", po::value<uint64_t>(&p.ignored_error_threshold_)->default_value(0),
         "The maximum number of source file failures tolerated before we fail the job")
        ("ignored-error-file", po::value<std::string>(&p.ignored_error_file_),
         "enable ignored error file logging to the file specified")
        ("simulate-eof-read", po::bool_switch(&p.simulate_eof_read_), "If enabled simulate reading an EOF on the source")
        ("volume-map", po::value<std::string>(&p.volumeMapFile_), "file containing volume mappings")
        ("copy-blocks", po::value<std::string>(&p.copyBlocksStrategyStr_),
         "The strategy used to copy blocks (simple | threadpool)")
        ("migrate", po::bool_switch(&p.migrate_), "RAZ Erira or Migrate")
        ("rct", po::value<std::string>(&p.changeId_)->implicit_value(""), "Hyper-V RCT to use")
        ("job", po::value<std::string>(&p.jobName_), "Name of the current job")
        ("force-exception-source-read", po::bool_switch(&p.force_exception_source_read_),
         "Generate an exception at some point during the source read for testing")
        ("force-exception-target-read", po::bool_switch(&p.force_exception_target_read_),
         "Generate an exception at some point during the target read for testing")
        ("force-exception-target-write", po::bool_switch(&p.force_exception_target_write_),
         "Generate an exception at some point during the target write for testing")
        ("buffered-block-copy", po::bool_switch(&p.buffered_block_copy_),
         "Use buffered block copy for CBT-based applications")
        ("onboard", po::value<uint64_t>(&p.onboardingTimeout_)->implicit_value(0), "Ferrow on-boarding job with timeout")
        ("reset-onboard", po::bool_switch(&p.bResetOnboarding_), "Reset an ongoing on-boarding job")
        ("zero-copy-target", po::bool_switch(&p.zero_copy_target_), "Do not write 0s to staging disk")
        ("ignore-open-files", po::bool_switch(&p.bIgnoreOpenFiles_), "Do not always copy files open for write")
        ("ntfs-compression-threshold", po::value<uint64_t>(&p.ntfsCompressionThreshold_)->default_value(50),
         "NTFS compression size limit in GiB")
        ("size-only", po::bool_switch(&p.bSizeOnly_), "Only report size, so not copy");

    po::options_description debug("Debug options");
    debug.add_options()
        ("debug", po::bool_switch(&p.debug_), "turn on debugging")
        ("trace", po::bool_switch(&p.trace_), "turn on tracing")
        ("cifs", po::bool_switch(&p.cifs_), "copy any additional file data from CIFS shares (ACL and streams)")
        ("chmod777", po::bool_switch(&p.chmod777_), "sets 0777 file mode");

    po::options_description all;
    all.add(user).add(debug);

    // Steps 5 to 7: arguments, then the parameter file, then the fields.
    try {
        std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
        // An option with an implicit value takes a value only when it is joined by "=";
        // the option library would otherwise take the next word, so the implicit value
        // is joined here. The word after an option that takes a value is that value (the
        // library takes it whatever it reads like), and is left as written.
        bool valueNext = false;
        for (std::string& token : rest) {
            if (valueNext) {
                valueNext = false;
                continue;
            }
            if (token.size() <= 2 || token.compare(0, 2, "--") != 0 || token.find('=') != std::string::npos) continue;
            const po::option_description* d = nullptr;
            try {
                d = all.find_nothrow(token.substr(2), true);
            } catch (const std::exception&) {
                continue;  // ambiguous: reported by the parser itself
            }
            if (!d) continue;
            const std::string& name = d->long_name();
            if (name == "report-progress")
                token = "--report-progress=10";
            else if (name == "onboard")
                token = "--onboard=0";
            else if (name == "rct")
                token = std::string("--rct=") + kEmptyRctMarker;  // the library refuses an empty joined value
            else
                valueNext = d->semantic()->max_tokens() > 0;
        }
        const auto fromArgs = po::command_line_parser(rest).options(all).run();
        refuseSignedUnsigned(fromArgs, all, vm);
        po::store(fromArgs, vm);
        if (vm.count("params")) {
            const auto fromFile = parse_xml(vm["params"].as<std::string>(), all);
            refuseSignedUnsigned(fromFile, all, vm);
            po::store(fromFile, vm);
        }
        po::notify(vm);
        if (p.changeId_ == kEmptyRctMarker) p.changeId_.clear();
    } catch (const ShutdownException&) {
        throw;
    } catch (const std::exception& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: %s\n", e.what());
        usage();
        return zadozirad_exit::InvalidArguments;
    }

    // Step 8: help.
    if (vm.count("help")) {
        std::cerr << kUsageText << user << std::endl;
        std::cerr.flush();
        return zadozirad_exit::InvalidArguments;
    }

    try {
        // Step 9: consistency of the options given as arguments or in the file.
        if (!vm.count("source")) throw std::logic_error("Parameter --source was not specified.");
        if (!vm.count("target") && !p.bSizeOnly_) throw std::logic_error("Parameter --target must be specified.");
        if (p.is_restore_) {
            if (vm.count("prune")) throw std::logic_error("prune paths cannot be specified for restore.");
            if (vm.count("start")) throw std::logic_error("start paths cannot be specified for restore.");
            if (vm.count("exclude")) throw std::logic_error("file exclusions cannot be specified for restore.");
        }
        if (vm.count("file")) {
            if (vm.count("start"))
                throw std::logic_error("start paths cannot be specified along with specific files.");
            if (vm.count("prune"))
                throw std::logic_error("prune paths cannot be specified along with specific files.");
            if (vm.count("exclude"))
                throw std::logic_error("file exclusions cannot be specified along with specific files.");
        }

        // Step 10: thread counts.
        auto outOfRange = [](uint32_t n) { return n < 1 || n > 64; };
        if (outOfRange(p.thread_count_)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Invalid thread count %u, must be between 1 and 64\n",
                    p.thread_count_);
            return zadozirad_exit::InvalidThreadCount;
        }
        if (outOfRange(p.scanThreadCount_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Error: Invalid scan thread count %u, must be between 1 and 64", p.scanThreadCount_);
            return zadozirad_exit::InvalidThreadCount;
        }
        if (outOfRange(p.statThreadCount_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Error: Invalid stat thread count %u, must be between 1 and 64", p.statThreadCount_);
            return zadozirad_exit::InvalidThreadCount;
        }
        if (outOfRange(p.ioThreadCount_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Error: Invalid I/O thread count %u, must be between 1 and 64", p.ioThreadCount_);
            return zadozirad_exit::InvalidThreadCount;
        }

        // Step 11: thread-count alone also sets the I/O threads.
        if (vm["io-threads"].defaulted() && !vm["thread-count"].defaulted()) p.ioThreadCount_ = p.thread_count_;

        // Step 12: lists, standard-input entries first.
        auto gather = [&vm](const char* name, const std::vector<std::string>& fromStdin,
                            std::vector<std::string>& out) {
            out.insert(out.end(), fromStdin.begin(), fromStdin.end());
            auto it = vm.find(name);
            if (it != vm.end()) {
                const auto& values = it->second.as<std::vector<std::string>>();
                out.insert(out.end(), values.begin(), values.end());
                vm.erase(it);
            }
        };
        auto gatherPaths = [&gather](const char* name, const std::vector<std::string>& fromStdin,
                                     std::vector<path>& out) {
            std::vector<std::string> texts;
            gather(name, fromStdin, texts);
            for (const auto& t : texts) out.emplace_back(t);
        };
        gather("file", stdinFiles, files_);
        gather("open-file", stdinOpenFiles, open_files_);
        gather("include", stdinIncludes, p.includes_);
        gather("exclude", stdinExcludes, p.excludes_);
        gatherPaths("start", stdinStarts, starts_);
        gatherPaths("prune", stdinPrunes, prunes_);
        for (const auto& t : stdinGlobalPrunes) globalPrunes_.emplace_back(t);

        // Step 13: log thresholds, changed quietly.
        KELDORA_LOGGER_SEVERITY level = KELDORA_PASSTHROUGH;
        bool change = true;
        if (p.quiet_)
            level = KELDORA_PASSTHROUGH;
        else if (p.trace_)
            level = KELDORA_TRACE;
        else if (p.debug_)
            level = KELDORA_DEBUG;
        else
            change = false;
        if (change) {
            for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
                KeldoraSingleton<KeldoraLogger>::ref().setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), level,
                                                                   true);
        }
    } catch (const std::logic_error& e) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s\n", e.what());
        usage();
        return zadozirad_exit::InvalidArguments;
    }
    return 0;
}

po::basic_parsed_options<char> ZadozIradConfig::parse_xml(const std::string& file,
                                                          const po::options_description& desc) {
    namespace pt = boost::property_tree;
    pt::ptree tree;
    pt::read_xml(file, tree);
    checkWellFormed(file);

    const pt::ptree& root = tree.get_child("zadozirad");
    const pt::ptree& attrs = root.get_child("<xmlattr>");

    po::basic_parsed_options<char> result(&desc);
    auto add = [&result](const std::string& name, const std::string& value) {
        // A character reference can put a NUL where no argument can hold one; the checks
        // would read the whole value and the system calls only its start.
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            throw po::error("the value of option '" + name.substr(0, name.find('\0')) +
                            "' in the parameter file holds a NUL character");
        po::basic_option<char> opt(name, std::vector<std::string>{value});
        opt.original_tokens = {name, value};
        result.options.push_back(opt);
    };
    for (const auto& a : attrs) add(a.first, a.second.data());
    for (const auto& child : root) {
        if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
        add(child.first, child.second.data());
    }
    return result;
}
