#pragma once
// Stand-ins for the system packaging tools, overlaid on /usr/bin and /usr/sbin inside
// the test's private mount namespace (the overlays' upper layers live on /var/kdr).
// Each records its arguments one per line in <state>/<tool>.args, copies the upgrade
// script and the administration file from the configuration folder aside, and exits
// with the status in <state>/<tool>.status (0 without one).

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "zerizoze/agent/src/tests/AgentSessionTest.h"

namespace standins {

inline const std::string& stateDir() {
  static const std::string dir = "/var/kdr/standins";
  return dir;
}

inline bool overlay(const std::string& dir, const std::string& tag) {
  const std::string up = "/var/kdr/overlay-" + tag + "/up", work = "/var/kdr/overlay-" + tag + "/work";
  MakeDirectoryAll(up, 0755);
  MakeDirectoryAll(work, 0755);
  const std::string opts = "lowerdir=" + dir + ",upperdir=" + up + ",workdir=" + work;
  return ::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0;
}

inline void tool(const std::string& path, const std::string& name, const std::string& confDir) {
  agent_session_test::writeFile(path,
                                "#!/bin/sh\n"
                                "s=" + stateDir() + "\n"
                                ": > \"$s/" + name + ".args\"\n"
                                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$s/" + name + ".args\"; done\n"
                                "cp " + confDir + "/pkgupgrade.sh \"$s/" + name + ".script\" 2>/dev/null\n"
                                "cp " + confDir + "/admin \"$s/" + name + ".admin\" 2>/dev/null\n"
                                "stat -c %a " + confDir + "/pkgupgrade.sh > \"$s/" + name + ".mode\" 2>/dev/null\n"
                                "echo \"" + name + " ran\"\n"
                                "cat \"$s/" + name + ".out\" 2>/dev/null\n"
                                "exit $(cat \"$s/" + name + ".status\" 2>/dev/null || echo 0)\n");
  ::chmod(path.c_str(), 0755);
}

// Overlays once per process and puts the three tools in place; false when the overlay
// cannot be mounted.
inline bool install(const std::string& confDir) {
  static int state = -1;
  if (state < 0) state = overlay("/usr/bin", "bin") && overlay("/usr/sbin", "sbin") ? 1 : 0;
  if (state != 1) return false;
  MakeDirectoryAll(stateDir(), 0755);
  tool("/usr/bin/pkginfo", "pkginfo", confDir);
  tool("/usr/sbin/pkgrm", "pkgrm", confDir);
  tool("/usr/sbin/pkgadd", "pkgadd", confDir);
  return true;
}

inline void reset() {
  for (const char* n : {"pkginfo", "pkgrm", "pkgadd"})
    for (const char* ext : {".args", ".status", ".script", ".admin", ".mode", ".out"})
      Remove(stateDir() + "/" + n + ext, 1 | 4);
}

inline void setStatus(const std::string& toolName, int status) {
  agent_session_test::writeFile(stateDir() + "/" + toolName + ".status", std::to_string(status) + "\n");
}

// What the tool prints after its own line.
inline void setOutput(const std::string& toolName, const std::string& text) {
  agent_session_test::writeFile(stateDir() + "/" + toolName + ".out", text);
}

inline std::string args(const std::string& toolName) {
  return agent_session_test::readFile(stateDir() + "/" + toolName + ".args");
}

}  // namespace standins
