#include "zerizoze/agent/src/scanfs/ScanFs.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zerizoze/agent/src/ZERIzozeVersion.h"
#include "zerizoze/agent/src/scanfs/IndexFile.h"
#include "zerizoze/agent/src/scanfs/OutputFile.h"

namespace scanfs {

const char* const USAGE =
    "Usage: scanfs [--disk HCTL [HCTL...]] [--volume VOLUME [REPLACEMENT] [--volume VOLUME [REPLACEMENT]]...|--all] "
    "[--no-mft] --out FILENAME\n"
    "Scan the specified volume or volumes for files and put the resulting\n"
    "list into the filename specified by the --out parameter\n"
    "\n"
    "  --help          show this help information\n"
    "\n"
    "  --version       print the version number\n"
    "\n"
    "  --disk          the list of disks whose volumes should be scanned\n"
    "                  each HCTL is one of:\n"
    "                      SCSI:bus:lun:slot\n"
    "                      IDE:bus:lun:slot\n"
    "                      SATA:bus:lun:slot\n"
    "                      NVME:bus:lun:slot\n"
    "                  where multiple values can be space separated\n"
    "                  if --disk is specified, --all and --volume may not be used\n"
    "\n"
    "  --volume        the volume that VOLUME is located on will be scanned\n"
    "                  more than one --volume option can be given\n"
    "                  if REPLACEMENT is specified, any files found on VOLUME\n"
    "                  will be reported as if they were on REPLACEMENT instead\n"
    "                  if --all-volumes is specified, --volume may not be used\n"
    "\n"
    "  --all           scan all volumes on the system\n"
    "\n"
    "  --no-mft        never try to directly scan the MFT on NTFS volumes\n"
    "\n"
    "  --out           the results are written to FILENAME; if FILENAME ends\n"
    "   -o             with .gz, the file will be compressed as it is written\n"
    "\n"
    "  --max-size-mb   the maximum size of uncompressed output, in megabytes\n"
    "                  before the scan fails with an exit code of 100\n";

namespace {

struct Volume {
  std::string volume;
  std::string replacement;
  std::string snapshot;
};

bool is(const char* arg, const char* name) { return ::strcasecmp(arg, name) == 0; }

bool hasPrefix(const std::string& text, const char* prefix) {
  return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool knownPrefix(const std::string& text) {
  return hasPrefix(text, "SCSI:") || hasPrefix(text, "IDE:") || hasPrefix(text, "SATA:") || hasPrefix(text, "NVME:");
}

int fail(const char* format, const char* arg, bool usage) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, format, arg);
  if (usage) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", USAGE);
  return 1;
}

int fail(const char* text, bool usage) { return fail("%s", text, usage); }

// The standard unsigned conversion of one field: false without digits or above 32 bits.
bool toUnsigned32(const std::string& field, uint32_t& out, std::string& error) {
  errno = 0;
  char* end = nullptr;
  const char* s = field.c_str();
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s) {
    error = "invalid stoul argument";
    return false;
  }
  if (errno == ERANGE || v > 4294967295ull) {
    error = "stoul argument out of range";
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::vector<std::string> splitIdentifiers(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t from = 0;
  for (;;) {
    const size_t sep = text.find_first_of(separators, from);
    out.push_back(text.substr(from, sep - from));
    if (sep == std::string::npos) break;
    from = text.find_first_not_of(separators, sep);
    if (from == std::string::npos) {
      out.push_back("");
      break;
    }
  }
  return out;
}

int parseDiskSpec(const std::string& text, DiskSpec& out, std::string& error) {
  DiskSpec d;
  if (hasPrefix(text, "SCSI:"))
    d.type = DiskSpec::Scsi;
  else if (hasPrefix(text, "SATA:"))
    d.type = DiskSpec::Sata;
  else if (hasPrefix(text, "IDE:"))
    d.type = DiskSpec::Ide;
  else if (hasPrefix(text, "NVME:"))
    d.type = DiskSpec::Nvme;
  else
    return 1;
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1)
    fields.push_back(text.substr(from, colon - from));
  fields.push_back(text.substr(from));
  if (fields.size() != 4) return 1;
  uint32_t n[3];
  for (int i = 0; i < 3; ++i)
    if (!toUnsigned32(fields[static_cast<size_t>(i) + 1], n[i], error)) return 2;
  d.bus = n[0];
  d.lun = static_cast<uint16_t>(n[1]);
  d.slot = static_cast<uint16_t>(n[2]);
  out = d;
  return 0;
}

int execute(int argc, char** argv) {
  KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
  logger.enableLogHeader(false);
  logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);

  std::vector<Volume> volumes;
  std::vector<DiskSpec> disks;
  bool all = false;
  std::string out;
  uint64_t limit = 0;

  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (is(a, "--help") || is(a, "-h") || is(a, "-?")) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", USAGE);
      return 1;
    }
    if (is(a, "--version") || is(a, "-version") || is(a, "version")) {
      std::printf("scanfs version %s\n", ZERIZOZE_VER);
      return 0;
    }
    if (is(a, "--all") || is(a, "--all-volumes")) {
      all = true;
    } else if (is(a, "--debug") || is(a, "--trace")) {
      const KELDORA_LOGGER_SEVERITY s = is(a, "--debug") ? KELDORA_DEBUG : KELDORA_TRACE;
      for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c) logger.setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), s, true);
    } else if (is(a, "--volume")) {
      if (i + 1 >= argc) return fail("No volume name was specified", true);
      Volume v;
      v.volume = argv[++i];
      v.replacement = v.volume;
      if (i + 1 < argc && argv[i + 1][0] != '-') v.replacement = argv[++i];
      volumes.push_back(v);
    } else if (is(a, "--disk")) {
      if (i + 1 >= argc) return fail("No disk identifier name was specified", true);
      if (!knownPrefix(argv[i + 1])) return fail("Invalid disk identifier: %s", argv[i + 1], true);
      while (i + 1 < argc && argv[i + 1][0] != '-') {
        const std::string value = argv[++i];
        for (const std::string& id : splitIdentifiers(value, " \t")) {
          DiskSpec d;
          std::string error;
          const int rc = parseDiskSpec(id, d, error);
          if (rc == 1) return fail("Invalid disk identifier: %s", id.c_str(), false);
          if (rc == 2) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Invalid disk identifier %s: %s", id.c_str(),
                    error.c_str());
            return 1;
          }
          disks.push_back(d);
        }
      }
    } else if (is(a, "--out") || is(a, "-o")) {
      if (i + 1 >= argc) return fail("No output file name was specified\n", true);
      out = argv[++i];
    } else if (is(a, "--no-mft")) {
      // Nothing to do on this platform.
    } else if (is(a, "--max-size-mb")) {
      if (i + 1 >= argc) return fail("No max size was specified", true);
      const char* v = argv[++i];
      errno = 0;
      char* end = nullptr;
      unsigned long long mb = std::strtoull(v, &end, 10);
      if (end == v || errno == ERANGE) return fail("Invalid parameter to --max-size-mb: %s", v, false);
      if (mb >= (1ull << 63)) mb = 0;
      limit = static_cast<uint64_t>(mb) * 1048576u;
    } else {
      return fail("Unrecognized command line argument: %s", a, true);
    }
  }

  if (volumes.empty() && !all && disks.empty()) return fail("No volumes or disks were specified\n", true);
  if (out.empty()) return fail("No --out option was specified\n", true);
  if (all && !disks.empty()) return fail("--all cannot be used with --disk", true);
  if (!volumes.empty() && !disks.empty()) return fail("--volume cannot be used with --disk", true);

  FilesystemScanner scanner;
  if (all) {
    for (const std::string& p : scanner.getAllVolumes()) volumes.push_back(Volume{p, p, ""});
    if (volumes.empty()) return fail("No volumes were found", false);
  }
  if (!disks.empty()) {
    std::vector<std::string> paths;
    if (!scanner.getVolumes(disks, paths)) return 1;
    if (paths.empty()) return fail("No volumes were found", false);
    for (const std::string& p : paths) volumes.push_back(Volume{p, p, ""});
  }

  const std::string::size_type slash = out.rfind('/');
  const std::string messagesPath = slash == std::string::npos ? "scanfs.txt" : out.substr(0, slash + 1) + "scanfs.txt";
  OutputFile messagesFile;
  const int messagesFd = messagesFile.open(messagesPath);
  FILE* messages = messagesFd >= 0 ? ::fdopen(messagesFd, "w") : nullptr;
  if (!messages) {
    if (messagesFd >= 0) {
      const int saved = errno;
      ::close(messagesFd);
      messagesFile.remove();
      errno = saved;
    }
    LastError e;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open output file %s: %s", messagesPath.c_str(),
            e.c_str());
    return 1;
  }
  IndexFile index(out, limit);
  index.start();

  FilesystemScanner::SnapshotContext context(scanner);
  std::vector<std::string> names, snapshots;
  for (const Volume& v : volumes) names.push_back(v.replacement);
  if (scanner.createFsSnapshots(names, snapshots, context))
    for (size_t i = 0; i < volumes.size() && i < snapshots.size(); ++i) volumes[i].snapshot = snapshots[i];

  std::atomic<uint64_t> entries{0};
  int result = 0;
  for (const Volume& v : volumes) {
    const auto begin = std::chrono::high_resolution_clock::now();
    const FilesystemScanner::OnEntry onEntry = [&](const std::string& path, const FilesystemScanner::Entry& e) {
      ++entries;
      return index.writeEntry(v.replacement, path, e.size, e.crtime, e.mtime, e.type);
    };
    const FilesystemScanner::OnMessage onMessage = [&](const std::string& text) {
      std::fputs(text.c_str(), messages);
      std::fputc('\n', messages);
    };
    result = scanner.scan(v.volume, v.snapshot, onEntry, onMessage);
    if (result != 0) break;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::high_resolution_clock::now() -
                                                                           begin).count();
    char line[4096];
    std::snprintf(line, sizeof line, "PERFORMANCE: Scanning %s took %llums\n", v.replacement.c_str(),
                  static_cast<unsigned long long>(us / 1000));
    std::fputs(line, messages);
  }
  // A scan whose index did not reach the disk whole has failed, whatever the walk said.
  if (index.stop() != 0 && result == 0) result = 1;
  index.close();
  std::fclose(messages);

  if (all && entries == 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "No file entries were found, %u volumes were found",
            volumes.size());
    result = 1;
  }
  if (result != 0) {
    // Only what this run opened goes: never an entry someone else put at these names.
    index.remove();
    messagesFile.remove();
    if (index.exceededMaxFileSize()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "Scanning failed because the scan file exceeded the maximum allowed size of %u MiB", limit / 1048576);
      result = 100;
    }
  }
  return result;
}

}  // namespace scanfs
