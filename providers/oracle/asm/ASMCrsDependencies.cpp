// Start and stop dependencies of database resources on disk groups, the disk groups'
// own resources, the SPFILE location and the cluster's health.

#include <mutex>
#include <regex>
#include <sstream>

#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool validResource(const std::string& name)
{
    static const std::regex pattern("^[A-Za-z0-9_$#+.-]+$");
    return std::regex_match(name, pattern);
}

std::string regexEscape(const std::string& text)
{
    static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
    return std::regex_replace(text, special, "\\$&");
}

std::string unsupported(bool twelve) { return twelve ? " -unsupported" : ""; }

// A rewrite reads an attribute, edits it and writes it whole: two jobs editing one
// resource at once would each write back what the other took out.
std::mutex& attributeEdits()
{
    static std::mutex edits;
    return edits;
}

// The dependency text without the entries `entry` (a regular expression) matches, as the
// cluster would write it: an entry after a comma or before one goes with that comma, and
// one alone in its modifier group takes the group with it. Any blanks left between groups
// stay single.
std::string withoutEntry(const std::string& text, const std::string& entry)
{
    std::string value = std::regex_replace(text, std::regex("," + entry + "(?=[,)])"), "");
    value = std::regex_replace(value, std::regex("\\(" + entry + ","), "(");
    value = std::regex_replace(value, std::regex("[A-Za-z_:]*\\(" + entry + "\\)"), "");
    value = std::regex_replace(value, std::regex("  +"), " ");
    value = std::regex_replace(value, std::regex("= "), "=");
    return strings::trim_copy(value);
}

}  // namespace

void ASMManager::cleanDependencyStr(const std::string& remove, std::string& text)
{
    if (remove.empty())
        return;
    for (size_t at = text.find(remove); at != std::string::npos; at = text.find(remove))
        text.erase(at, remove.size());
}

int ASMManager::removeCRSStartDependency(const std::string& diskgroup)
{
    if (!validDiskgroupName(diskgroup) || usedInSwitch(diskgroup) || is10g())
        return 0;
    std::string out;
    runClusterTool("crsctl", "crsctl status resource -w \"TYPE = ora.database.type\"", out);
    std::string names;
    if (out.empty() || processShOutput(out, "NAME=", names, false) != 0)
        return 0;
    int result = 0;
    std::set<std::string> done;
    std::istringstream lines(names);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string resource = strings::trim_copy(line.substr(line.find('=') + 1));
        if (resource.empty() || !done.insert(resource).second)
            continue;
        const int start = removeCRSStartDependency(diskgroup, resource);
        const int stop = removeCRSStopDependency(diskgroup, resource);
        if (start != 0)
            result = start;
        if (stop != 0)
            result = stop;
    }
    return result;
}

int ASMManager::removeCRSStartDependency(const std::string& diskgroup, const std::string& resource)
{
    return removeDependency(diskgroup, resource, true);
}

int ASMManager::removeCRSStopDependency(const std::string& diskgroup, const std::string& resource)
{
    return removeDependency(diskgroup, resource, false);
}

int ASMManager::removeDependency(const std::string& diskgroup, const std::string& resource, bool start)
{
    const char* const fn = start ? "removeCRSStartDependency" : "removeCRSStopDependency";
    const char* const attribute = start ? "START_DEPENDENCIES" : "STOP_DEPENDENCIES";
    const char* const kind = start ? "start_dependency" : "stop_dependency";
    if (is10g())
        return 0;
    if (!validDiskgroupName(diskgroup) || !validResource(resource))
        return 5160;
    const std::string base = std::string(start ? "" : "shutdown:") + "ora." + upper(diskgroup) + ".dg";
    // The cluster takes the two modifiers in either order.
    const std::pair<std::string, const char*> forms[] = {
        {"global:uniform:" + base, "global:uniform"},
        {"uniform:global:" + base, "uniform:global"},
        {"global:" + base, "global"},
        {"uniform:" + base, "uniform"},
        {base, "raw"},
    };
    const std::string status = "crsctl status resource " + ShellUtil::quote(resource) + " -f";
    std::lock_guard<std::mutex> editing(attributeEdits());
    std::string out, kept;
    if (runClusterTool("crsctl", status, out) != 0 || out.empty())
        return 5160;
    if (processShOutput(out, attribute, kept, false) != 0)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s: %s \n", fn, attribute, kept);
    if (kept.find(base) == std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s no %s with %s\n", fn, resource,
                start ? "hard dependency" : "stop_dependency", diskgroup);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s has FOUND %s with %s\n in %s\n\n", fn, resource,
            start ? "hard dependency" : "stop_dependency", diskgroup, kept);
    std::string value = kept.substr(kept.find('=') + 1);
    cleanDependencyStr(" ", value);
    cleanDependencyStr("\n", value);
    for (const auto& form : forms) {
        if (value.find(form.first) == std::string::npos)
            continue;
        value = withoutEntry(value, regexEscape(form.first));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: processing %s:%s %s \n", fn, kind, form.second, value);
    }
    std::string spaced;
    for (char c : value) {
        spaced += c;
        if (c == ')')
            spaced += ' ';
    }
    const std::string attr = std::string(attribute) + "='" + spaced + "'";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: updated %s %s \n", fn, kind, attr);
    std::string result;
    if (runClusterTool("crsctl",
                       "crsctl modify resource " + ShellUtil::quote(resource) + " -attr " + ShellUtil::quote(attr) +
                           " -f" + unsupported(is12cOrHigher()),
                       result) != 0)
        return 5161;
    // The cluster keeps what it accepted: the entry must be gone now.
    std::string after, again;
    if (runClusterTool("crsctl", status, after) != 0 || processShOutput(after, attribute, again, false) != 0)
        return 0;
    const std::string compact = std::regex_replace(again, std::regex("\\s"), "");
    if (std::regex_search(compact, std::regex("[(,:]" + regexEscape(base) + "[,)]"))) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s still depends on %s\n", fn, resource, diskgroup);
        return 5161;
    }
    return 0;
}

std::string ASMManager::getCRSDependency(const std::string& dbname, const std::string& attribute)
{
    static const char* const fn = "getCRSDependency";
    if (!OracleUtil::isValidOracleName(dbname) ||
        (attribute != "START_DEPENDENCIES" && attribute != "STOP_DEPENDENCIES"))
        return std::string();
    std::string out;
    std::string command = "crsctl status resource " + ShellUtil::quote("ora." + asm_probes::lowerCase(dbname) + ".db") +
                          " -f | grep -i -w " + attribute;
    if (runClusterTool("crsctl", command, out) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "Unable to run command %s to get CRS dependencies. Retrying, after adjusting case.\n", command);
        command = "crsctl status resource " + ShellUtil::quote("ora." + upper(dbname) + ".db") + " -f | grep -i -w " +
                  attribute;
        out.clear();
        if (runClusterTool("crsctl", command, out) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "No return value from command %s\n", command);
            return std::string();
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s string for %s before filter is: %s\n", fn, attribute,
            dbname, out);
    std::string text;
    for (char c : out)
        if (text.empty() || c != text.back() || !std::isspace(static_cast<unsigned char>(c)))
            text += c;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: %s string after processing is: %s\n", fn, attribute, text);
    const std::string staged = regexEscape(upper("kdr" + dbname));
    // The same rule as the removal's, so the saved text is one the cluster accepts back.
    text = withoutEntry(text, "(?:uniform:global:|global:uniform:|global:)ora\\." + staged + "[_1]*\\.dg");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s string for %s after filter is: %s\n", fn, attribute,
            dbname, text);
    return text;
}

std::string ASMManager::getCRSStartDependency(const std::string& dbname)
{
    return getCRSDependency(dbname, "START_DEPENDENCIES");
}

std::string ASMManager::getCRSStopDependency(const std::string& dbname)
{
    return getCRSDependency(dbname, "STOP_DEPENDENCIES");
}

int ASMManager::setCRSDependency(const std::string& dbname, const std::string& saved)
{
    static const char* const fn = "setCRSDependency";
    const size_t eq = saved.find('=');
    const std::string name = eq == std::string::npos ? std::string() : saved.substr(0, eq);
    // A saved text holds one attribute of the two, on one line.
    if (eq == std::string::npos || (name != "START_DEPENDENCIES" && name != "STOP_DEPENDENCIES") ||
        saved.find_first_of("\r\n'") != std::string::npos || !OracleUtil::isValidOracleName(dbname)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: CRS dependency string %s does not seem like it is valid. Not updating CRS dependency.\n", fn,
                saved);
        return 1;
    }
    const std::string attr = name + "='" + saved.substr(eq + 1) + "'";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Setting CRS dependency %s\n", fn, attr);
    const bool twelve = is12cOrHigher();
    std::lock_guard<std::mutex> editing(attributeEdits());
    int rc = 0;
    for (const std::string& db : {asm_probes::lowerCase(dbname), upper(dbname)}) {
        const std::string resource = ShellUtil::quote("ora." + db + ".db");
        std::string out;
        runClusterTool("crsctl", "crsctl modify resource " + resource + " -attr " + ShellUtil::quote(attr) + " -f" +
                                     unsupported(twelve),
                       out);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Verifying CRS dependency removal for %s\n", dbname);
        out.clear();
        rc = runClusterTool("crsctl", "crsctl status resource " + resource + " -f | grep -i -w " + name + " | grep " +
                                          ShellUtil::quote(db),
                            out);
        if (rc != 0 || out.empty())
            return rc;
        if (db != upper(dbname))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Failed to set CRS dependency for %s,  %s. Retrying after adjusting case\n", dbname,
                    "ora." + db + ".db");
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to remove CRS dependency for %s, %s\n", db,
                    "ora." + db + ".db");
    }
    return rc;
}

int ASMManager::clearCRSResource(const std::string& diskgroup)
{
    static const char* const fn = "clearCRSResource";
    if (!validDiskgroupName(diskgroup) || usedInSwitch(diskgroup))
        return 0;
    const std::string resource = "ora." + upper(diskgroup) + ".dg";
    std::string out;
    if (runClusterTool("crsctl", "crsctl status resource -t | grep -i " + ShellUtil::quote(resource), out) != 0)
        return 0;
    out.clear();
    const bool twelve = is12cOrHigher();
    const int rc = twelve ? runClusterTool("srvctl", "srvctl remove diskgroup -g " + ShellUtil::quote(upper(diskgroup)) + " -f", out)
                          : runClusterTool("crsctl", "crsctl delete resource " + ShellUtil::quote(resource) + " -f", out);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to delete diskgroup %s from CRS with force option\n",
                fn, diskgroup);
    return 0;
}

int ASMManager::getCRSAttribute(const std::string& resource, const std::string& name, std::string& value)
{
    value.clear();
    static const std::regex attribute("^[A-Z_]+$");
    if (!validResource(resource) || !std::regex_match(name, attribute))
        return -1;
    std::string out;
    if (runClusterTool("crsctl", "crsctl status resource " + ShellUtil::quote(resource) + " -f", out) != 0 ||
        out.find("NAME=") == std::string::npos)
        return -1;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        strings::trim(line, " \t\r");
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            value = line.substr(name.size() + 1);
            return 0;
        }
    }
    return 1;
}

int ASMManager::setCRSAttribute(const std::string& resource, const std::string& name, const std::string& value)
{
    static const std::regex attribute("^[A-Z_]+$");
    if (!validResource(resource) || !std::regex_match(name, attribute) ||
        value.find_first_of("'\r\n") != std::string::npos)
        return -1;
    const bool twelve = is12cOrHigher();
    std::lock_guard<std::mutex> editing(attributeEdits());
    std::string out;
    if (runClusterTool("crsctl", "crsctl modify resource " + ShellUtil::quote(resource) + " -attr " +
                                     ShellUtil::quote(name + "='" + value + "'") + " -f" + unsupported(twelve),
                       out) != 0)
        return 1;
    std::string now;
    if (getCRSAttribute(resource, name, now) < 0)
        return 1;
    const std::regex blank("\\s");
    return std::regex_replace(now, blank, "") == std::regex_replace(value, blank, "") ? 0 : 1;
}

int ASMManager::getCRSDiskgroups(const std::string& dbname, std::set<std::string>& diskgroups)
{
    const std::string text = getCRSStartDependency(dbname);
    static const std::regex pattern("ora.(\\w+).dg");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        diskgroups.insert((*it)[1].str());
    return 0;
}

namespace {

// crsctl reports a service it cannot reach as "CRS-4535: Cannot communicate with Cluster
// Ready Services", "CRS-4639: Could not contact Oracle High Availability Services" and the
// like, never as "offline", and may still exit 0. So the stack is up only when Cluster Ready
// Services says it is online and every line says the same of its service (release 10 says
// "appears healthy"); a line in exclusive mode, an error or no output at all is down.
bool clusterStackOnline(const std::string& out)
{
    static const std::regex healthy("(CRS-[0-9]+: .* is online|.* appears healthy)");
    bool crs = false;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        strings::trim(line, " \t\r");
        if (line.empty())
            continue;
        if (!std::regex_match(line, healthy))
            return false;
        if (line.rfind("CRS-4537:", 0) == 0 || line == "CRS appears healthy")
            crs = true;
    }
    return crs;
}

}  // namespace

int ASMManager::checkCRSStatus(std::string& message)
{
    std::string out;
    const int rc = runClusterTool("crsctl", "crsctl check crs", out);
    if (rc != 0) {
        message = "error checking crsctl status" + out;
        return rc;
    }
    if (out.find("offline") != std::string::npos || !clusterStackOnline(out)) {
        message = out;
        return 5708;
    }
    return 0;
}
