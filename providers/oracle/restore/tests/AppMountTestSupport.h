#pragma once
// Accounts of the application-aware mount tests.

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace appmount_test {

// A plain account that may own an Oracle home here: the test's own user, or under root
// one of the system's unprivileged ones.
inline std::string homeOwner()
{
    if (::geteuid() != 0) {
        struct passwd* pw = ::getpwuid(::geteuid());
        return pw ? pw->pw_name : "";
    }
    for (const char* name : {"nobody", "daemon", "bin"}) {
        if (::getpwnam(name))
            return name;
    }
    return "";
}

}  // namespace appmount_test
