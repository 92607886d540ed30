// "ctl noise on|off": the login profiles of the oracle and grid users write what real
// ones often do on standard error at every login: an stty warning (no terminal behind
// su) and a banner. Output parsed from a command run through a login must not hold it.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kBegin = "# oraclesim noise begin";
const char* const kEnd = "# oraclesim noise end";

// The profile without the noise block.
std::string withoutNoise(const std::string& text)
{
    const size_t b = text.find(kBegin);
    if (b == std::string::npos)
        return text;
    size_t e = text.find(kEnd, b);
    e = e == std::string::npos ? text.size() : text.find('\n', e);
    return text.substr(0, b) + (e == std::string::npos ? std::string() : text.substr(e + 1));
}

bool rewrite(const std::string& user, bool on)
{
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir)
        return false;
    const std::string path = std::string(pw->pw_dir) + "/.profile";
    std::string text = withoutNoise(readFile(path));
    if (on)
        text += std::string(kBegin) + "\n" +
                "stty erase ^H\n"
                "echo 'Authorized use only. Activity on this server is logged.' >&2\n" +
                kEnd + "\n";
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
    int rc = 0;
    for (const char* user : {"oracle", "grid"})
        if (!rewrite(user, on))
            rc = 1;
    return rc;
}

}  // namespace oraclesim
