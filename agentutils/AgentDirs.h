#pragma once

#include <string>

// The agent's fixed directory layout. `init` derives every path from the built-in roots
// "/kdr", "/opt/kdr" and "/var/kdr"; the setters exist for `init` (and for tests).
class AgentDirs {
public:
    static const char* const LOG_FILE_NAME;  // "ZERIzoze.log"

    AgentDirs() = default;
    AgentDirs(const AgentDirs&) = delete;
    AgentDirs& operator=(const AgentDirs&) = delete;

    // Fills the layout and creates the temporary-data directory (result not checked).
    void init();

    const std::string& installDir() const { return installDir_; }
    const std::string& installOptDir() const { return installOptDir_; }
    const std::string& binDir() const { return binDir_; }
    const std::string& executableName() const { return executableName_; }
    // The file the executable name stands for: a name without "/" is looked up in PATH
    // the way exec found it at start; any other is the name itself.
    std::string programPath() const;
    const std::string& configDir() const { return configDir_; }
    const std::string& logDir() const { return logDir_; }
    const std::string& tmpDataDir() const { return tmpDataDir_; }
    const std::string& uploadDir() const { return uploadDir_; }
    const std::string& pkgDir() const { return pkgDir_; }
    const std::string& logFilePath() const { return logFilePath_; }

    void setInstallDir(const std::string& v) { installDir_ = v; }
    void setInstallOptDir(const std::string& v) { installOptDir_ = v; }
    void setBinDir(const std::string& v) { binDir_ = v; }
    void setExecutableName(const std::string& v) { executableName_ = v; }
    void setConfigDir(const std::string& v) { configDir_ = v; }
    void setLogDir(const std::string& v) { logDir_ = v; }
    void setTmpDataDir(const std::string& v) { tmpDataDir_ = v; }
    void setUploadDir(const std::string& v) { uploadDir_ = v; }
    void setPkgDir(const std::string& v) { pkgDir_ = v; }
    void setLogFilePath(const std::string& v) { logFilePath_ = v; }

    // The job's folder under the temporary-data directory, created with its parents
    // (result not checked). A name that is not exactly one path component ("", ".",
    // "..", or one holding "/"), or that is one of the agent's own entries there,
    // creates nothing and gives "".
    std::string getJobDir(const std::string& jobName) const;
    // The same path without creating anything.
    std::string jobDirPath(const std::string& jobName) const;

    // True for a name the agent keeps for itself directly in the temporary-data directory:
    // its records of runs and mounts, its lists, its work folders, hidden temporaries and
    // saved requests. The start-up acts on these, so no job's folder may take one.
    static bool isAgentEntryName(const std::string& name);

private:
    std::string installDir_;
    std::string installOptDir_;
    std::string binDir_;
    std::string executableName_;
    std::string configDir_;
    std::string logDir_;
    std::string tmpDataDir_;
    std::string uploadDir_;
    std::string pkgDir_;
    std::string logFilePath_;
};
