#pragma once
// The ASM manager as far as the instance model and the file chores use it so far.

#include <string>

#include "providers/oracle/ASMHelper.h"
#include "providers/oracle/ShellUtil.h"

class ASMInstance {
public:
    static ASMInstance& instance()
    {
        static ASMInstance one;
        return one;
    }

    // The installed ASM's version is not read yet: the ceiling of the older releases.
    int getPowerFactorCeiling() const { return 11; }

    // The ASM command-line tool's cp of file into dest, run as the owner of the running
    // ASM instance; -1 when none runs.
    int copyASMLogFiles(const std::string& file, const std::string& dest) const
    {
        std::string grid;
        if (!ASMHelper::getASMUser(grid))
            return -1;
        std::string out;
        return ShellUtil::executeShellSu("asmcmd cp " + ShellUtil::quote(file) + " " + ShellUtil::quote(dest), grid, out,
                                         0, true);
    }

private:
    ASMInstance() = default;
};
