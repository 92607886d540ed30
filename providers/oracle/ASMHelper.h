#pragma once
// Probes of Oracle ASM and Oracle homes that need no ASM manager: whether ASM runs, who
// owns it, and the Oracle base a home records. No state; any thread.
//
// Header-only on the device manager's command runner, because the host description
// (outside the Oracle library) asks for the ASM owner too. A probe's command counts as
// successful when it exits with status 0; its output lines come back trimmed.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/unix/UnixUtils.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

class ASMHelper {
public:
    // The agent runs in the global zone of a zoned host ("zoneadm list -v" shows a global
    // line); a failed or silent probe counts as no. logCount logs the count it read.
    static bool isGlobalZone(bool logCount = false)
    {
        std::string output;
        if (!run("zoneadm list -v 2>/dev/null |grep global |wc -l", output))
            return false;
        if (logCount)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "glblz=%s\n", output);
        if (output.empty())
            return false;
        const std::string first = output.substr(0, output.find('\n'));
        errno = 0;
        char* end = nullptr;
        const long long count = std::strtoll(first.c_str(), &end, 10);
        return errno == 0 && end != first.c_str() && count != 0;
    }

    // An ASM process monitor is listed.
    static bool isASMInstanceRunning()
    {
        std::string output;
        return run("ps -f " + zoneOption(" -ea ") + "| grep asm_pmon | grep -v grep ", output);
    }

    // True and the owner of the first "+ASM" process monitor; false, with `asmuser`
    // unchanged, when none runs or the listing fails.
    static bool getASMUser(std::string& asmuser)
    {
        std::string output;
        if (!run("ps " + zoneOption("") + ownerListing() +
                     "| grep asm_pmon_+ASM | grep -v grep | head -1 | awk '{print $1}'",
                 output) ||
            output.empty())
            return false;
        asmuser = output;
        return true;
    }

    // The owner column of every ASM process monitor is exactly `asmuser`: two monitors
    // give two lines and never match one name.
    static bool checkASMUser(const std::string& asmuser)
    {
        std::string output;
        return run("ps " + zoneOption("") + ownerListing() +
                       "| grep asm_pmon | grep -v grep | tr -s \" \" | cut -d \" \" -f1",
                   output) &&
               !output.empty() && output == asmuser;
    }

    // The ORACLE_BASE property of the home's inventory; true only when it names an
    // existing path. oraclebase keeps the last value read, also when false; a later
    // property list overrides an earlier one.
    static bool getORACLEBASE(const std::string& oraclehome, std::string& oraclebase)
    {
        const std::string path = oraclehome + "/inventory/ContentsXML/oraclehomeproperties.xml";
        std::string text;
        if (!exists(path) || UnixUtils::instance().readFromFile(path, text) != 0)
            return false;
        std::unique_ptr<XmlCommand> root(text.empty() ? nullptr : XmlCommand::deserialize(text));
        if (!root || root->name.empty())
            return false;
        bool found = false;
        for (XmlCommand* list = root->children; list; list = list->next) {
            if (list->name != "PROPERTY_LIST")
                continue;
            for (XmlCommand* prop = list->children; prop; prop = prop->next) {
                if (prop->name != "PROPERTY" || prop->findValue("NAME", std::string()) != "ORACLE_BASE")
                    continue;
                oraclebase = prop->findValue("VAL", std::string());
                if (!oraclebase.empty() && exists(oraclebase)) {
                    found = true;
                    break;
                }
            }
        }
        return found;
    }

private:
    static const char* ownerListing() { return " -eo user:20,pid,stime,time,args "; }

    static std::string zoneOption(const char* otherwise) { return isGlobalZone() ? " -z0 " : otherwise; }

    static bool exists(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    static bool run(const std::string& cmd, std::string& output)
    {
        int exitCode = -1;
        if (UnixUtils::instance().runPopenCmd(cmd, exitCode, output) != 0 || exitCode != 0)
            return false;
        strings::trim(output, " \t\r\n");
        return true;
    }
};
