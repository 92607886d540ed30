#pragma once
// The "upgrade" personality: replaces the installed agent package with an uploaded one
// through the system packaging tools and records the outcome in "connector.conf".
//   <upgrader> upgrade <log folder> <configuration folder> <package file>

#include <string>

class Upgrader {
 public:
  // 0 when the upgrade can run; 1 wrong argument count (no log opened), 2 no program
  // file, 3 no configuration folder, 4 no package file.
  int parseOptions(int argc, char** argv);
  // Runs the upgrade; always 0 (the outcome is in "connector.conf" and the log).
  int execute();

  // Work files and their contents, for the run and for its tests.
  static const char* const MARKER_FILE;  // "/tmp/upgr.zerizoze"
  static std::string adminFileText();
  static std::string scriptText(const std::string& adminFile, const std::string& packageFile);
  // The run-time limit of the installer script, in seconds.
  static int installerTimeout();

 private:
  std::string binary_;
  std::string log_dir_;
  std::string conf_dir_;
  std::string installer_;
};
