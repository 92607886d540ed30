#pragma once
// The agent's install folder (with its touch and tmpdata folders) inside a TempDir while
// the object lives, for the restore-side library tests.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agentutils/AgentDirs.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace restore_test {

class InstallDir : public unix_test::TempDir {
public:
    InstallDir() : saved_(dirs().installDir())
    {
        dirs().setInstallDir(path());
        std::filesystem::create_directories(touch());
        std::filesystem::create_directories(path() + "/tmpdata");
    }
    ~InstallDir() { dirs().setInstallDir(saved_); }
    InstallDir(const InstallDir&) = delete;
    InstallDir& operator=(const InstallDir&) = delete;

    std::string touch() const { return path() + "/touch"; }
    // A file below the install folder, its folders made first.
    std::string put(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path p(file(relative));
        std::filesystem::create_directories(p.parent_path());
        return write(relative, text);
    }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

private:
    std::string saved_;
};

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline void setMtime(const std::string& path, time_t seconds)
{
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::lutimes(path.c_str(), times);
}

// The restore entity of database sid's image: its backup piece names the same sid.
inline RestoreEntity entityOf(const std::string& sid)
{
    RestoreEntity e;
    e.appname = sid;
    e.backupPiece = std::make_shared<OracleBackupPiece>();
    e.backupPiece->setSid(sid);
    return e;
}

}  // namespace restore_test
