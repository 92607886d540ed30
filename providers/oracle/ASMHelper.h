#pragma once
// Owner of the running ASM instance, for the host description. Only this probe so far;
// the ASM manager brings the others.

#include <string>

#include "framework/unix/UnixUtils.h"
#include "qrn/common/utils/StringUtils.h"

class ASMHelper {
public:
    // True and the owner of the first "+ASM" process monitor; false, with `asmuser`
    // unchanged, when none runs or the listing fails.
    static bool getASMUser(std::string& asmuser)
    {
        static const char* const command = "ps  -eo user:20,pid,stime,time,args "
                                           "| grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'";
        int exitCode = -1;
        std::string output;
        if (UnixUtils::instance().runPopenCmd(command, exitCode, output) != 0 || exitCode != 0)
            return false;
        strings::trim(output, " \t\r\n");
        if (output.empty())
            return false;
        asmuser = output;
        return true;
    }
};
