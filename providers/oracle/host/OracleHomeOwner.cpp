// Who may run a generated script: the owner of the Oracle home it runs from.

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "providers/oracle/host/OracleUtil.h"

bool OracleUtil::ownsOracleHome(const std::string& user, const std::string& home)
{
    if (!isValidOsUserName(user) || home.empty())
        return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || found->pw_uid == 0)
        return false;
    struct stat st;
    return ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == found->pw_uid;
}
