#include "providers/oracle/restore/OracleMountOptions.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/NameValueCollection.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace appmount {

namespace {

const char* const kFn = "mountMappedApplications_Impl";

bool isTrue(const std::string& v) { return flagIsTrue(v); }

void warn(const char* text) { KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s\n", text); }

// Options as they may be logged. The reader trims a key and takes "||" as a "|" of the
// value, so the mask does the same.
std::string maskedOptions(const std::string& options)
{
    return EscapeHelper::maskSecrets(options);
}

}  // namespace

bool flagIsTrue(const std::string& value) { return strings::iequals(value, "true"); }

std::string requestFolder(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::string();
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        const size_t end = std::min(path.find('/', i), path.size());
        if (end == i)
            break;
        const std::string part = path.substr(i, end - i);
        if (part == "." || part == "..")
            return std::string();
        for (const char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return std::string();
        out += "/" + part;
        i = end;
    }
    return out.empty() ? "/" : out;
}

int readMountOptions(const NameValueCollection& all, const std::string& sourceSid, const std::string& mappedSid,
                     const std::string& mountType, const UserCheck& userCheck, MountOptions& o)
{
    const NameValueCollection own = all.getSubCollection(sourceSid);
    o.sid = mappedSid.empty() ? own.find("databasesid", "") : mappedSid;
    if (o.sid.empty()) {
        warn("RestoreService.Oracle: mountMappedApplications_Impl missing database name");
        return 5309;
    }
    if (o.sid.size() > kMaxSidLength) {
        warn("RestoreService.Oracle: mountMappedApplications_Impl database name is longer than 30 characters");
        return 5479;
    }
    // The SID names files, folders and script arguments of the clone; like Oracle's own
    // tools, it must begin with a letter, so that no tool reads it as an option.
    if (!std::isalpha(static_cast<unsigned char>(o.sid[0])) || !OracleUtil::isValidOracleName(o.sid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl database name %s is not a plain name\n", o.sid);
        return 5309;
    }
    o.orahome = own.find("orahome", "");
    if (o.orahome.empty()) {
        warn("RestoreService.Oracle: mountMappedApplications_Impl missing ORACLE_HOME");
        return 5310;
    }
    const std::string givenHome = o.orahome;
    o.orahome = requestFolder(givenHome);
    if (o.orahome.empty() || !OracleUtil::isFileExists(o.orahome)) {
        o.orahome = givenHome;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreService.Oracle: mountMappedApplications_Impl ORACLE_HOME provided does not exist, %s\n",
                o.orahome);
        return 5311;
    }
    o.username = own.find("username", "");
    if (o.username.empty()) {
        warn("RestoreService.Oracle: prepareApplicationsForMount_Impl missing Oracle OS username");
        return 5307;
    }
    if (!userCheck(o.username, o.orahome))
        return 5516;
    const std::string sep = OracleUtil::getPathSeparator();
    o.tnsadmin = requestFolder(own.find("tnsadmindir", o.orahome + sep + "network" + sep + "admin"));
    if (o.tnsadmin.empty() || !OracleUtil::isFileExists(o.tnsadmin))
        return 5538;
    if (!OracleUtil::isFileExists(o.tnsadmin + sep + "tnsnames.ora"))
        return 5539;
    o.donotupdatetns = isTrue(own.find("notnsupdate", ""));
    o.listenerentry = isTrue(own.find("addlistenerentry", ""));
    o.nooratab = isTrue(all.find("nooratabupdate", ""));
    o.diagdest = all.find("diagnostic_dest", "");
    if (!o.diagdest.empty() && strings::iequals(mountType, "db") &&
        (requestFolder(o.diagdest).empty() || !OracleUtil::isFileExists(o.diagdest)))
        return 5991;
    o.rachostnames = all.find("rachostnames", "");
    if (!o.rachostnames.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using RAC node names %s for RAC communication and cluster setup\n",
                kFn, o.rachostnames);
    o.standalonedb = isTrue(own.find("standalone", ""));
    o.useexistingorapw = isTrue(all.find("useexistingorapw", ""));
    o.provisionmap = own.getCollection();
    return 0;
}

void readRecoveryPoints(const std::string& restoreOptions, std::string& recovertime, std::string& imagerecoverystart)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RESTOREOPTIONS,=%s\n",
            maskedOptions(restoreOptions));
    const PolicyOptionsParser parser(restoreOptions);
    recovertime.clear();
    imagerecoverystart.clear();
    parser.findValue("recoverytime", recovertime);
    if (parser.findValue("imagerecoverystart", imagerecoverystart)) {
        const size_t dot = imagerecoverystart.rfind('.');
        if (dot != std::string::npos)
            imagerecoverystart.erase(dot);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RECOVERYTIME=%s\n", recovertime);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: IMAGERECOVERYSTARTTIME=%s\n",
            imagerecoverystart);
}

std::string cutAtLastUnderscore(const std::string& text, bool wholeWhenEmpty)
{
    const size_t u = text.rfind('_');
    if (u == std::string::npos)
        return text;
    if (u == 0)
        return wholeWhenEmpty ? text : std::string();
    return text.substr(0, u);
}

MountRequest readMountRequest(const std::string& xml)
{
    MountRequest r;
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(xml));
    if (!root || root->name != "restore-init")
        return r;
    r.parsed = true;
    r.isrestore = strings::iequals(root->optValue("mountoptype", ""), "restore");
    r.remount = strings::iequals(root->optValue("remount", ""), "true");
    r.grandchild = strings::iequals(root->optValue("grandchild", ""), "true");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl mount-op-type=%s\n",
            root->optValue("mountoptype", ""));
    r.hasPolicyOptions = root->findValue("policyoptions", r.policyOptions, nullptr);
    if (r.hasPolicyOptions) {
        OracleUtil::findValue(r.policyOptions, "quorvanetype", r.mountType);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl mount-type=%s\n",
                r.mountType);
        std::string child;
        OracleUtil::findValue(r.policyOptions, "oraclechildbackup", child);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: mountMappedApplications_Impl fromchildbackup=%s\n", child);
        r.childBackup = isTrue(child);
    }
    for (XmlCommand* meta = root->children; meta; meta = meta->next) {
        if (meta->name != "hostObjectMetadata")
            continue;
        for (XmlCommand* host = meta->children; host; host = host->next) {
            if (host->name == "backupHost")
                r.consistencyPoints.push_back(host->optValue("consistencyPoint", ""));
        }
    }
    return r;
}

void policyCredentials(const MountRequest& request, std::string& user, std::string& password)
{
    if (!request.parsed || !request.hasPolicyOptions)
        return;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: mountMappedApplications_Impl policyoptions=%s\n",
            maskedOptions(request.policyOptions));
    OracleUtil::findValue(request.policyOptions, "username", user);
    OracleUtil::findValue(request.policyOptions, "password", password);
}

}  // namespace appmount
