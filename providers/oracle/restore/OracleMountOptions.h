#pragma once
// What the application-aware mount of one database reads before it clones: the
// provisioning options with their checks, the recovery points of the restore options,
// and the flags, policy options and consistency points of the restore-init request.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

class NameValueCollection;

namespace appmount {

// The longest SID the clone accepts (the catalogue text of 5479 says 8).
const size_t kMaxSidLength = 30;

struct MountOptions {
    std::string sid;
    std::string orahome;
    std::string username;
    std::string tnsadmin;
    bool donotupdatetns = false;
    bool listenerentry = false;
    bool nooratab = false;
    std::string diagdest;
    std::string rachostnames;
    bool standalonedb = false;
    bool useexistingorapw = false;
    // The entity's own pairs, by name.
    std::map<std::string, std::string> provisionmap;
    std::string recovertime;
    std::string imagerecoverystart;
};

// A flag of the provisioning options ("standalone" and the like): "true" in any case.
bool flagIsTrue(const std::string& value);

// A folder named by the request (Oracle home, TNS folder, diagnostic destination) as the
// mount and the preflight both take it: an absolute path with no "." or ".." component
// and no control character, doubled and trailing "/" dropped; a link in it is followed as
// the host follows it. "" for a path refused by that rule.
std::string requestFolder(const std::string& path);

// The check of the Oracle OS user (user, orahome).
using UserCheck = std::function<bool(const std::string&, const std::string&)>;

// Reads and checks the options of the database whose backup was taken from sourceSid;
// mappedSid is the SID map's new SID for it (empty when none). 0, or the code of the
// first failing check: 5309, 5479, 5310, 5311, 5307, 5516, 5539, 5538, 5991. The
// running-instance check and the clean-up are the caller's.
int readMountOptions(const NameValueCollection& all, const std::string& sourceSid, const std::string& mappedSid,
                     const std::string& mountType, const UserCheck& userCheck, MountOptions& out);

// "recoverytime" and "imagerecoverystart" (cut before its last ".") of the restore
// options, logged with any "password#" value masked.
void readRecoveryPoints(const std::string& restoreOptions, std::string& recovertime,
                        std::string& imagerecoverystart);

// The text before the last "_"; all of it without one. A cut that leaves nothing gives
// the whole text when wholeWhenEmpty, else "".
std::string cutAtLastUnderscore(const std::string& text, bool wholeWhenEmpty);

// The root of a "restore-init" request as the mount reads it.
struct MountRequest {
    bool parsed = false;  // a "restore-init" root was found
    bool isrestore = false;
    bool remount = false;
    bool grandchild = false;
    bool hasPolicyOptions = false;
    std::string policyOptions;
    std::string mountType;
    bool childBackup = false;
    // "consistencyPoint" of every hostObjectMetadata/backupHost, in document order
    // ("" where absent).
    std::vector<std::string> consistencyPoints;
};
MountRequest readMountRequest(const std::string& xml);

// The database login of the request's policy options, used when the source instance
// holds none; the options are logged masked.
void policyCredentials(const MountRequest& request, std::string& user, std::string& password);

}  // namespace appmount
