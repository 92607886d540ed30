#pragma once
// Probes of Oracle ASM and Oracle homes that need no ASM manager: whether ASM runs, who
// owns it, and the Oracle base a home records. No state; any thread.
//
// Header-only on the device manager's command runner, because the host description
// (outside the Oracle library) asks for the ASM owner too. A probe's command counts as
// successful when it exits with status 0; its output lines come back trimmed.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/unix/UnixUtils.h"
#include "providers/oracle/host/OraclePaths.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

class ASMHelper {
public:
    static constexpr const char* kZoneProbe = "zoneadm list -v 2>/dev/null | awk '$2 == \"global\"' | wc -l";

    // The agent runs in the global zone of a zoned host ("zoneadm list -v" shows the zone
    // named global); a failed or silent probe counts as no. logCount logs the count it read.
    // Only the NAME column counts: a non-global zone lists itself alone, and its name or
    // path may hold the word.
    static bool isGlobalZone(bool logCount = false)
    {
        std::string output;
        if (!run(kZoneProbe, output))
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

    // An ASM process monitor runs: one that getASMUser or checkASMUser would count. A
    // process any local user named or argued "asm_pmon_..." is no ASM.
    static bool isASMInstanceRunning() { return !monitors("asm_pmon", "asm_pmon_", Tail::Some, {gridBinaryOwner()}).empty(); }

    // The SID of the first "+ASM" process monitor (such as +ASM1); false when none runs
    // or the listing fails.
    static bool getASMSid(std::string& sid)
    {
        const std::vector<Monitor> found = monitors("asm_pmon_+ASM", "asm_pmon_+ASM", Tail::Digits, {gridBinaryOwner()});
        if (found.empty())
            return false;
        sid = found.front().name.substr(std::string("asm_pmon_").size());
        return true;
    }

    // True and the owner of the first "+ASM" process monitor; false, with `asmuser`
    // unchanged, when none runs or the listing fails. Only a monitor counts: a process whose
    // whole command is the monitor's name and whose owner owns the ASM home's oracle binary.
    // Any local user can start a process named or argued "asm_pmon_+ASM"; the agent must not
    // run ASM's tools as that user.
    static bool getASMUser(std::string& asmuser)
    {
        const std::vector<Monitor> found = monitors("asm_pmon_+ASM", "asm_pmon_+ASM", Tail::Digits, {gridBinaryOwner()});
        if (found.empty())
            return false;
        asmuser = found.front().owner;
        return true;
    }

    // Exactly one ASM process monitor runs (as getASMUser tells one) and its owner is
    // exactly `asmuser`: two monitors never match one name.
    static bool checkASMUser(const std::string& asmuser)
    {
        const std::vector<Monitor> found = monitors("asm_pmon", "asm_pmon_", Tail::Some, {gridBinaryOwner()});
        return found.size() == 1 && found.front().owner == asmuser;
    }

    // The ORACLE_BASE property of the home's inventory; true only when it names an
    // existing path. oraclebase keeps the last value read, also when false; a later
    // property list overrides an earlier one.
    static bool getORACLEBASE(const std::string& oraclehome, std::string& oraclebase)
    {
        const std::string path = oraclehome + "/inventory/ContentsXML/oraclehomeproperties.xml";
        std::string text;
        if (!readProperties(path, text))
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

    // A listed Oracle background process: its owner and pid columns and its command.
    struct Monitor {
        std::string owner;
        std::string pid;
        std::string name;
    };

    // What may follow a monitor's name: nothing, digits only (an instance number) or
    // at least one character.
    enum class Tail { None, Digits, Some };

    // The listed processes whose command (the last column, alone) is `prefix` followed by
    // `tail` and whose real and effective users are both one of `owners` (uids; -1 never
    // matches), in listing order. `grep` narrows the listing and is a plain word. Any local
    // user can start a process named or argued like a monitor: only the owner of the Oracle
    // software makes it one. The oracle binary is setuid to that owner, so anyone who runs
    // it under a monitor's name gets the owner's effective user; the real user stays theirs.
    // The command is a word any local user chooses, of any length: it is matched by hand.
    // With ignoreCase the prefix matches in any case (instance PROD1 of database prod).
    static std::vector<Monitor> monitors(const std::string& grep, const std::string& prefix, Tail tail,
                                         const std::vector<uid_t>& owners, bool ignoreCase = false)
    {
        const uid_t none = static_cast<uid_t>(-1);
        bool anyOwner = false;
        for (uid_t o : owners)
            anyOwner = anyOwner || o != none;
        if (!anyOwner)
            return {};
        std::vector<Monitor> found;
        for (const Listed& row : listed(grep, prefix, tail, ignoreCase))
            for (uid_t o : owners)
                if (o != none && o == row.real && o == row.effective) {
                    found.push_back(row.monitor);
                    break;
                }
        return found;
    }

    // Who may run the monitors of an instance of `home`: the owner of its oracle binary;
    // without a home, the owners of the homes oratab lists (RAC instance and clone SIDs
    // need no line of their own).
    static std::vector<uid_t> softwareOwners(const std::string& home)
    {
        std::vector<uid_t> owners;
        if (!home.empty())
            owners.push_back(binaryOwner(home));
        else
            for (const auto& entry : oratabEntries())
                owners.push_back(binaryOwner(entry.second));
        return owners;
    }

    // The account name of uid, empty when it has none. Job threads ask at once, and getpwuid's
    // one answer of the process is rewritten by the next call of any of them.
    static std::string accountName(uid_t uid)
    {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(4096);
        int rc;
        while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        return rc == 0 && found ? std::string(found->pw_name) : std::string();
    }

    // Owner of bin/oracle in an Oracle home; -1 when the home is not absolute or has none.
    static uid_t binaryOwner(std::string home)
    {
        strings::trim(home, " \t\r");
        struct stat st;
        if (home.empty() || home[0] != '/' || ::lstat((home + "/bin/oracle").c_str(), &st) != 0 ||
            S_ISDIR(st.st_mode))
            return static_cast<uid_t>(-1);
        return st.st_uid;
    }

    // The ASM home: the home of the first "+ASM" line of oratab, else the home the running
    // ASM monitor was started from (homeOfMonitor), else the first line of the one the agent
    // recorded; empty when none names one. The clusterware's agent adds "+ASMn" lines to
    // oratab and takes them out again on many hosts since release 12.2.
    static std::string asmHome()
    {
        for (const auto& entry : oratabEntries())
            if (entry.first.size() >= 4 && strings::iequals(entry.first.substr(0, 4), "+ASM"))
                return entry.second;
        const std::string running = homeOfMonitor();
        if (!running.empty())
            return running;
        std::string text;
        if (UnixUtils::instance().readFromFile(std::string(oracle_paths::logDir()) + "/kdr_asmhome", text) != 0)
            return std::string();
        return text.substr(0, text.find('\n'));
    }

    // The home of the first running "+ASM" process monitor, from ORACLE_HOME in its
    // environment; empty when none tells one. Any local user can start a process of that
    // name with any environment: the monitor counts only when its real and effective users
    // are one account that owns the home's oracle binary, and the home is one root owns and
    // nobody else may write (as the clusterware's root script leaves a grid home), which no
    // local user can make.
    static std::string homeOfMonitor()
    {
        for (const Listed& row : listed("asm_pmon_+ASM", "asm_pmon_+ASM", Tail::Digits, false)) {
            if (row.real == static_cast<uid_t>(-1) || row.real != row.effective || !allDigits(row.monitor.pid))
                continue;
            std::string env;
            if (!run("pargs -e " + row.monitor.pid + " 2>/dev/null", env))
                continue;
            std::istringstream lines(env);
            for (std::string line; std::getline(lines, line);) {
                // "envp[3]: ORACLE_HOME=/u01/app/19.0.0/grid"
                const size_t colon = line.find("]: ORACLE_HOME=");
                if (line.compare(0, 5, "envp[") != 0 || colon == std::string::npos)
                    continue;
                std::string home = line.substr(colon + 15);
                strings::trim(home, " \t\r");
                if (isGridHomeOf(home, row.real))
                    return home;
                break;
            }
        }
        return std::string();
    }

    // A grid home as the clusterware's root script leaves it, whose software `owner` owns:
    // the folder itself root's and its bin folder root's or the owner's, neither writable by
    // group or others, no link on the way, bin/oracle the owner's (as binaryOwner reads it).
    static bool isGridHomeOf(const std::string& home, uid_t owner)
    {
        if (home.empty() || home[0] != '/' || home.size() > 4096)
            return false;
        const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(home.c_str(), nullptr), std::free);
        if (!resolved || home != resolved.get())
            return false;
        struct stat top, bin, oracle;
        if (::lstat(home.c_str(), &top) != 0 || !S_ISDIR(top.st_mode) || top.st_uid != 0 ||
            (top.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (::lstat((home + "/bin").c_str(), &bin) != 0 || !S_ISDIR(bin.st_mode) ||
            (bin.st_uid != 0 && bin.st_uid != owner) || (bin.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        return ::lstat((home + "/bin/oracle").c_str(), &oracle) == 0 && !S_ISDIR(oracle.st_mode) &&
               oracle.st_uid == owner;
    }

    // The SID and home of each entry of the first oratab that reads, in file order.
    static std::vector<std::pair<std::string, std::string>> oratabEntries()
    {
        for (const char* oratab : {"/etc/oratab", "/var/opt/oracle/oratab"}) {
            std::string text;
            if (UnixUtils::instance().readFromFile(oratab, text) == 0)
                return oratabEntriesOf(text);
        }
        return {};
    }

    // The SID and home of each entry of an oratab's text, in file order; comments skipped.
    static std::vector<std::pair<std::string, std::string>> oratabEntriesOf(const std::string& text)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t first = line.find(':');
            if (line.empty() || line[0] == '#' || first == std::string::npos)
                continue;
            entries.emplace_back(line.substr(0, first), line.substr(first + 1, line.find(':', first + 1) - first - 1));
        }
        return entries;
    }

private:
    // A listed process whose command is a monitor's name, with its real and effective uids.
    struct Listed {
        Monitor monitor;
        uid_t real;
        uid_t effective;
    };

    // The listed processes whose command (the last column, alone) is `prefix` followed by
    // `tail`, in listing order, whoever runs them.
    static std::vector<Listed> listed(const std::string& grep, const std::string& prefix, Tail tail, bool ignoreCase)
    {
        std::string output;
        if (!run("ps " + listingOptions() + "| grep " + grep + " | grep -v grep", output) || output.empty())
            return {};
        std::vector<Listed> found;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string w; words >> w;)
                fields.push_back(w);
            // A start date may come as month and day in two words.
            const bool columns = fields.size() == 6 || (fields.size() == 7 && isMonth(fields[3]) &&
                                                        !fields[4].empty() && fields[4].size() <= 2 &&
                                                        allDigits(fields[4]));
            if (!columns || !isMonitorName(fields.back(), prefix, tail, ignoreCase))
                continue;
            const uid_t effective = uidOf(fields[1]);
            std::string owner = accountName(effective);
            if (owner.empty())
                owner = fields[1];
            found.push_back({{owner, fields[2], fields.back()}, uidOf(fields[0]), effective});
        }
        return found;
    }

    // Real uid, effective uid, pid, start, cpu time, command. By number: ps cuts a name
    // longer than its column. In the global zone its own processes only: with -e, ps
    // lists every zone's, whatever -z says.
    static std::string listingOptions()
    {
        return std::string(isGlobalZone() ? " -z0  -o" : " -eo") + " ruid,uid,pid,stime,time,args ";
    }

    // The uid of a ps uid column; -1 for anything but a number of at most 9 digits.
    static uid_t uidOf(const std::string& uid)
    {
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 9)
            return static_cast<uid_t>(-1);
        return static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    }

    static bool allDigits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }
    static bool isMonth(const std::string& s)
    {
        return s.size() == 3 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z' && s[2] >= 'a' && s[2] <= 'z';
    }
    static bool isMonitorName(const std::string& command, const std::string& prefix, Tail tail, bool ignoreCase)
    {
        if (command.size() < prefix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (ignoreCase ? std::tolower(static_cast<unsigned char>(command[i])) !=
                                 std::tolower(static_cast<unsigned char>(prefix[i]))
                           : command[i] != prefix[i])
                return false;
        const std::string rest = command.substr(prefix.size());
        switch (tail) {
        case Tail::None:
            return rest.empty();
        case Tail::Digits:
            return allDigits(rest);
        case Tail::Some:
            return !rest.empty();
        }
        return false;
    }

    // Owner of bin/oracle in the ASM home; -1 when there is none.
    static uid_t gridBinaryOwner() { return binaryOwner(asmHome()); }

    // The whole properties file (a few KiB); false for anything but a regular file of at most
    // 1 MiB. The home is its owner's: a FIFO there is not waited on, a huge file not read.
    static bool readProperties(const std::string& path, std::string& text)
    {
        const size_t limit = 1 << 20;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                  static_cast<uint64_t>(st.st_size) <= limit;
        char buf[65536];
        while (ok) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
            ok = text.size() <= limit;
        }
        ::close(fd);
        return ok;
    }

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
