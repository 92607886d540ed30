#include "providers/oracle/restore/OracleRestoreLookups.h"

#include <cmath>
#include <fstream>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/managedservices/RestoreService.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_restore {

namespace {

const char* const kPrefix = "RestoreService.Oracle: ";

// Null for an empty request; an element without children for text that holds no document.
XmlCommandPtr parse(const std::string& request)
{
    return XmlCommandPtr(XmlCommand::deserialize(request));
}

std::vector<const XmlCommand*> children(const XmlCommand* e, const char* name = nullptr)
{
    std::vector<const XmlCommand*> found;
    for (const XmlCommand* c = e ? e->children : nullptr; c != nullptr; c = c->next)
        if (name == nullptr || c->name == name)
            found.push_back(c);
    return found;
}

const XmlCommand* firstChild(const XmlCommand* e, const char* name)
{
    for (const XmlCommand* c = e ? e->children : nullptr; c != nullptr; c = c->next)
        if (c->name == name)
            return c;
    return nullptr;
}

bool attribute(const XmlCommand* e, const char* name, std::string& value)
{
    auto it = e->attributes.find(name);
    if (it == e->attributes.end())
        return false;
    value = it->second;
    return true;
}

// An element of the request as it may be logged.
std::string shown(const XmlCommand* e)
{
    return RestoreService::maskRequestText(e->serialize(true));
}

// Every backupHost of every hostObjectMetadata of the root.
std::vector<const XmlCommand*> backupHosts(const XmlCommand* root)
{
    std::vector<const XmlCommand*> hosts;
    for (const XmlCommand* meta : children(root, "hostObjectMetadata"))
        for (const XmlCommand* host : children(meta, "backupHost"))
            hosts.push_back(host);
    return hosts;
}

bool mountTypeOf(const std::string& options, std::string& type)
{
    return PolicyOptionsParser(options).findValue("quorvanetype", type);
}

// Split at blanks: a run counts as one, a blank at either end gives an empty field.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool inRun = false;
    for (char c : line) {
        if (c == ' ') {
            if (!inRun)
                out.push_back(cur);
            cur.clear();
            inRun = true;
        } else {
            cur += c;
            inRun = false;
        }
    }
    out.push_back(cur);
    return out;
}

// Visits every child of section, logging its name; in each child named group the first
// item carrying attr gives the value, and the last group that gives one wins.
std::string lastGroupValue(const XmlCommand* section, const char* group, const char* item, const char* attr,
                           const char* label)
{
    std::string value;
    for (const XmlCommand* child : children(section)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s%s= %s\n", kPrefix, label, child->name);
        if (child->name != group)
            continue;
        for (const XmlCommand* e : children(child, item)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s%s= %s\n", kPrefix, label, shown(e));
            if (attribute(e, attr, value)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s%s=%s\n", kPrefix, label, value);
                break;
            }
        }
    }
    return value;
}

}  // namespace

std::string getDiskgroupNameFromImage(const std::string& request)
{
    XmlCommandPtr root = parse(request);
    if (!root)
        return std::string();
    const XmlCommand* apps = firstChild(root.get(), "applications");
    if (apps == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%scould not get disk group name from the Image\n", kPrefix);
        return std::string();
    }
    return lastGroupValue(apps, "app", "vol", "mountedvgname", "getDiskgroupNameFromImage");
}

std::string getPreviouseAppMountName(const std::string& request)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetPreviouseAppMountName.restoreInit= %s\n", kPrefix,
            RestoreService::maskRequestText(request));
    XmlCommandPtr root = parse(request);
    const XmlCommand* discover = root ? firstChild(root.get(), "discover") : nullptr;
    if (discover == nullptr)
        return std::string();
    return lastGroupValue(discover, "applications", "application", "name", "getPreviouseAppMountName");
}

int processUniqueDiskgroups(const std::string& request, std::set<std::string>& diskgroups)
{
    XmlCommandPtr root = parse(request);
    if (!root)
        return 1;
    const XmlCommand* meta = firstChild(root.get(), "hostObjectMetadata");
    static const char* const path[] = {"backupHost",   "applicationsAndVolumesets", "volumeSets",
                                       "volumeSet",    "stagingVolumeGroup",        "stagingVolume",
                                       "protectableEntities", "entity"};
    std::vector<const XmlCommand*> level;
    if (meta != nullptr)
        level.push_back(meta);
    for (const char* step : path) {
        std::vector<const XmlCommand*> next;
        for (const XmlCommand* e : level)
            for (const XmlCommand* c : children(e, step))
                next.push_back(c);
        level.swap(next);
    }
    for (const XmlCommand* entity : level) {
        std::string description, name;
        if (attribute(entity, "entityDescription", description) && description == "Diskgroup" &&
            attribute(entity, "entityName", name)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetDiskgroup=%s\n", kPrefix, name);
            diskgroups.insert(name);
        }
    }
    return 0;
}

std::string getMountType(const std::string& request)
{
    std::string type;
    XmlCommandPtr root = parse(request);
    if (!root)
        return type;
    if (root->name == "restore-init") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetMountType determine mounttype=%s\n", kPrefix,
                RestoreService::maskRequestText(request));
        std::string options;
        if (attribute(root.get(), "policyoptions", options) && mountTypeOf(options, type))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetMountType mount-type=%s\n", kPrefix, type);
    }
    if (!type.empty())
        return type;
    for (const XmlCommand* host : backupHosts(root.get())) {
        for (const XmlCommand* apps : children(host, "applications")) {
            for (const XmlCommand* app : children(apps, "application")) {
                std::string options;
                if (!attribute(app, "options", options))
                    continue;
                mountTypeOf(options, type);
                if (type.empty())
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetMountType unable to determine mount type\n",
                            kPrefix);
                else
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "%sgetMountType from application option mount-type=%s\n", kPrefix, type);
                break;
            }
        }
    }
    return type;
}

std::string getSID(const std::string& request)
{
    std::string sid;
    XmlCommandPtr root = parse(request);
    const XmlCommand* meta = root ? firstChild(root.get(), "hostObjectMetadata") : nullptr;
    for (const XmlCommand* child : children(meta)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetSID= %s\n", kPrefix, child->name);
        if (child->name != "backupHost")
            continue;
        // Only a backupHost that holds applications and volume sets counts; its direct
        // applications list is the one read.
        if (firstChild(child, "applicationsAndVolumesets") == nullptr)
            continue;
        for (const XmlCommand* apps : children(child, "applications")) {
            for (const XmlCommand* app : children(apps, "application")) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetSID= %s\n", kPrefix, shown(app));
                if (attribute(app, "name", sid)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sgetSID=%s\n", kPrefix, sid);
                    break;
                }
            }
        }
    }
    return sid;
}

std::string getOriginalOracleHome(const std::string& request, const std::string& dbname)
{
    std::string home;
    XmlCommandPtr root = parse(request);
    for (const XmlCommand* host : backupHosts(root.get())) {
        for (const XmlCommand* avs : children(host, "applicationsAndVolumesets")) {
            for (const XmlCommand* apps : children(avs, "applications")) {
                for (const XmlCommand* app : children(apps, "application")) {
                    std::string type, name;
                    if (attribute(app, "type", type) && !strings::iequals(type, "Oracle"))
                        continue;
                    const bool named = attribute(app, "name", name);
                    if (named && !strings::iequals(name, dbname))
                        continue;
                    if (attribute(app, "ORACLE_HOME", home)) {
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%sdbname_=%s, ORACLE_HOME_=%s\n", kPrefix,
                                name, home);
                        break;
                    }
                }
            }
        }
    }
    return home;
}

std::string sidMapPath()
{
    return oracle_paths::installDir() + "/tmpdata/sidmap";
}

void getSidFromFile(const std::string& oldsid, std::string& newsid, const std::string& sidmap)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Searching newsid for oldsid %s\n", oldsid);
    if (!OracleUtil::isFileExists(sidmap))
        return;
    std::ifstream in(sidmap);
    if (!in) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open %s - %s\n", "getSidFromFile", sidmap,
                "Failed");
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        const std::vector<std::string> f = fields(line);
        if (f.size() != 2) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring invalid line %s\n", line);
            continue;
        }
        if (f[0] == oldsid) {
            newsid = f[1];
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using newsid %s for oldsid %s\n", newsid, oldsid);
            return;
        }
    }
}

int getSourceTimezoneInfo(const std::string& request, std::string& tz, bool& useDST)
{
    XmlCommandPtr root = parse(request);
    const std::vector<const XmlCommand*> hosts = backupHosts(root.get());
    if (hosts.empty())
        return 1;
    std::string dst;
    tz.clear();
    attribute(hosts.front(), "timeZone", tz);
    useDST = attribute(hosts.front(), "isdst", dst) && dst == "True";
    return 0;
}

int processImageConsistencyTime(const std::string& request, std::string& imageBeginTime, int& imageOffset,
                                std::time_t now)
{
    static const char* const op = "processImageConsistencyTime";
    XmlCommandPtr root = parse(request);
    if (!root)
        return 1;
    std::string begin;
    for (const XmlCommand* host : backupHosts(root.get())) {
        begin.clear();
        attribute(host, "consistencyPoint", begin);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s imageBeginTime=%s\n", op, begin);
    }
    if (begin.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed to get imageBeginTime\n", op);
        return 1;
    }
    std::time_t t = 0;
    if (!StringUtils::toTimet(begin, t)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s failed to convert imageBeginTime=%s to time_t\n", op, begin);
        return 1;
    }
    const double seconds = std::difftime(now, t);
    const double days = std::round(seconds / 3600 / 24);
    imageOffset = days < 1 ? 1 : static_cast<int>(days);
    imageBeginTime = begin;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s offSeconds=%f, imageOffset=%d\n", op, seconds, imageOffset);
    return 0;
}

}  // namespace oracle_restore
