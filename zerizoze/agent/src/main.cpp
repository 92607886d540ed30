// Multi-call entry point: the personality comes from the program name or the first
// argument; without one the command line goes to the daemon.

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agentutils/SharedSecretManager.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/PSHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_ZadozIrad.h"
#include "zerizoze/agent/src/ZERIzoze.h"
#include "zerizoze/agent/src/scanfs/ScanFs.h"
#include "zerizoze/agent/src/upload/Upgrader.h"

namespace {

std::string stemOf(const char* programName) {
  std::string name(programName ? programName : "");
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

bool beginsWithIgnoreCase(const std::string& text, const char* word) {
  size_t n = std::strlen(word);
  return text.size() >= n && ::strncasecmp(text.c_str(), word, n) == 0;
}

bool equalsIgnoreCase(const char* text, const char* word) { return ::strcasecmp(text, word) == 0; }

int runCopyEngine(int argc, char** argv) {
  SC_ZadozIrad engine;
  int rc = engine.parseOptions(argc, argv);
  if (rc != 0) return rc;
  return engine.execute();
}

int runUpgrade(int argc, char** argv) {
  Upgrader upgrader;
  const int rc = upgrader.parseOptions(argc, argv);
  return rc != 0 ? rc : upgrader.execute();
}

int runSecret(int argc, char** argv) {
  SharedSecretManager manager;
  return manager.execute(argc, argv);
}

int runDecode(int argc, char** argv) {
  // The password may only go into a pipe, never onto a screen.
  if (::isatty(STDOUT_FILENO)) return 1;
  PSHelper helper;
  return helper.execute(argc, argv);
}

int runFetchLunId(int argc, char** argv) {
  if (argc != 3) {
    if (argc > 3)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Incorrect usage.\n");
    else
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Device name is missing.\n");
    std::printf("Usage: fetchlunid <device_name>\n");
    return 1;
  }
  std::string lunId;
  return vdsManager().fetchLunId(argv[2], lunId);
}

}  // namespace

int main(int argc, char** argv) {
  // Every personality reaches the host's storage through the Solaris device manager.
  setVdsManager(&KeldoraSingleton<OsdepVdsManager>::ref());
  ASMInstance::setInstance(&ASMManager::instance());
  if (argc > 1) {
    const std::string stem = stemOf(argv[0]);
    const char* first = argv[1];
    if (beginsWithIgnoreCase(stem, "zadozirad")) return runCopyEngine(argc, argv);
    if (equalsIgnoreCase(first, "zadozirad")) return runCopyEngine(argc - 1, argv + 1);
    if (SharedSecretManager::FullPkiEnabled() && beginsWithIgnoreCase(stem, "secret")) return runSecret(argc, argv);
    if (SharedSecretManager::FullPkiEnabled() && equalsIgnoreCase(first, "secret"))
      return runSecret(argc - 1, argv + 1);
    if (beginsWithIgnoreCase(stem, "scanfs")) return scanfs::execute(argc, argv);
    if (equalsIgnoreCase(first, "scanfs")) return scanfs::execute(argc - 1, argv + 1);
    if (equalsIgnoreCase(first, "vssrestore") || equalsIgnoreCase(first, "hypervtest")) return 0;
    if (equalsIgnoreCase(first, "upgrade")) return runUpgrade(argc, argv);
    if (equalsIgnoreCase(first, "decode")) return runDecode(argc - 1, argv + 1);
    if (equalsIgnoreCase(first, "fetchlunid")) return runFetchLunId(argc, argv);
  }
  return KeldoraSingleton<ZERIzoze>::ref().run(argc, argv);
}
