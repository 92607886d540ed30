// The login profiles of the oracle and grid users chatter as real ones often do at every
// login. "ctl noise on|off": an stty warning (no terminal behind su) and a banner on
// standard error. "ctl profile-echo on|off": a greeting on standard output. Output parsed
// from a command run through a login must hold neither.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// The profile without the block that begins with the line begin and ends with end.
std::string withoutBlock(const std::string& text, const std::string& begin, const std::string& end)
{
    const size_t b = text.find(begin);
    if (b == std::string::npos)
        return text;
    size_t e = text.find(end, b);
    e = e == std::string::npos ? text.size() : text.find('\n', e);
    return text.substr(0, b) + (e == std::string::npos ? std::string() : text.substr(e + 1));
}

// Puts body in (or, when empty, takes it out of) the named block of user's .profile.
bool rewrite(const std::string& user, const std::string& block, const std::string& body)
{
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir)
        return false;
    const std::string begin = "# oraclesim " + block + " begin";
    const std::string end = "# oraclesim " + block + " end";
    const std::string path = std::string(pw->pw_dir) + "/.profile";
    std::string text = withoutBlock(readFile(path), begin, end);
    if (!body.empty())
        text += begin + "\n" + body + end + "\n";
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0 && ::chmod(path.c_str(), 0644) == 0;
}

}  // namespace

int noiseCtl(int argc, char** argv)
{
    if (argc != 4 || (std::string(argv[3]) != "on" && std::string(argv[3]) != "off"))
        return -2;
    const bool on = std::string(argv[3]) == "on";
    const bool echo = std::string(argv[2]) == "profile-echo";
    const std::string block = echo ? "profile echo" : "noise";
    const std::string body = !on ? std::string()
                             : echo ? "echo \"Welcome, DBA: ORACLE_SID is ${ORACLE_SID:-unset}\"\necho\n"
                                    : "stty erase ^H\n"
                                      "echo 'Authorized use only. Activity on this server is logged.' >&2\n";
    int rc = 0;
    for (const char* user : {"oracle", "grid"})
        if (!rewrite(user, block, body))
            rc = 1;
    return rc;
}

}  // namespace oraclesim
