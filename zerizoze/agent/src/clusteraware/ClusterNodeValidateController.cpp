/*
 * Parses a node validation request into AppInput entries and checks them in turn, stopping at the
 * first that fails. init fills requests_ through validateInput; the state then moves from START to
 * VALIDATE_NODE, where run merges SQL Server writer entries, checks each entry and replies through
 * updateStatusAndQuit. The Oracle answer comes from a process-wide check behind a mutex, since
 * set() can replace it while jobs run. A check that logs in with a password needs the database's
 * secret held before it is asked and released after it has answered.
 */
#include "zerizoze/agent/src/clusteraware/ClusterNodeValidateController.h"

#include <strings.h>

#include <mutex>

#include "agentutils/PolicyOptionsParser.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kSqlWriter = "SqlServerWriter";
const char* const kSqlGroup = "SQLServerAvailabilityGroup";

// A function-local static is built on first use, so current() and set() also work when called
// while another source file's statics are being initialised.
std::mutex& checkMutex() {
  static std::mutex m;
  return m;
}

// Hold checkMutex around each use: this is a plain shared_ptr, and reading it while another thread
// assigns to it is a data race.
std::shared_ptr<OracleNodeCheck>& checkSlot() {
  static std::shared_ptr<OracleNodeCheck> check = std::make_shared<InstanceNodeCheck>();
  return check;
}

}  // namespace

std::shared_ptr<OracleNodeCheck> OracleNodeCheck::current() {
  std::lock_guard<std::mutex> lock(checkMutex());
  // The copy is made under the lock, so a check that is being asked stays alive even if set()
  // replaces it meanwhile.
  return checkSlot();
}

void OracleNodeCheck::set(std::shared_ptr<OracleNodeCheck> check) {
  std::lock_guard<std::mutex> lock(checkMutex());
  // A null pointer is never stored, which lets isAvailableForBackup use the result of current()
  // without testing it.
  checkSlot() = check ? std::move(check) : std::make_shared<InstanceNodeCheck>();
}

// Attributes are tested in a fixed order, so an element lacking several reports only the first:
// without name and type it gives 5071, not 5072. Members are read once all the attributes have
// passed.
int AppInput::fromXml(const XmlCommand& element) {
  if (element.name != "clusternodevalidateapp") return 1;
  appname_ = element.optValue("name", "");
  if (appname_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterNodeValidateController: appName attr missing");
    return 5071;
  }
  apptype_ = element.optValue("type", "");
  if (apptype_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterNodeValidateController: apptype attr missing");
    return 5072;
  }
  apppath_ = element.optValue("path", "");
  appoptions_ = element.optValue("policyoptions", "");
  if ((apptype_ == kSqlWriter || apptype_ == kSqlGroup) && apppath_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterNodeValidateController: appPath attr missing");
    return 5272;
  }
  if (apptype_ == "Oracle" && appoptions_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterNodeValidateController: appoptions attr missing");
    return 5073;
  }
  for (const XmlCommand* member = element.children; member; member = member->next) {
    memberType_ = member->name;
    for (const XmlCommand* app = member->children; app; app = app->next) memberApps_.push_back(app->optValue("name", ""));
  }
  return 0;
}

bool InstanceNodeCheck::isCurrentBackupNode(const Database& db) {
  OracleInstance instance(db.name, db.username, db.password, db.userRole, db.namedListener);
  if (!db.serviceName.empty()) instance.setServiceName(db.serviceName);
  instance.setOptions(db.options);
  // Comes after setOptions on purpose: the request's role is only a fallback for an instance that
  // still has none by then.
  if (instance.getUserRole().empty()) instance.setUserRole(db.userRole);
  instance.processEnv();
  instance.processInstanceName(true);
  return instance.isCurrentBackupNode();
}

bool OracleRACNodeValidator::isAvailableForBackup(std::string&) {
  return OracleNodeCheck::current()->isCurrentBackupNode(db_);
}

ClusterNodeValidateController::ClusterNodeValidateController(SessionContext* session)
    : SessionAgentController(session) {}

ClusterNodeValidateController::~ClusterNodeValidateController() = default;

// Unknown types pass here, as parsing checks attributes only; validateNode refuses them later. A
// request without applications is valid.
int ClusterNodeValidateController::validateInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  cmd->findValue("nodestate", nodestate_, nullptr);
  cmd->findValue("jobname", jobName_, nullptr);
  cmd->findValue("jobtype", jobType_, nullptr);
  cmd->findValue("clustertype", clusterType_, nullptr);
  cmd->findValue("backuppreference", backupPreference_, nullptr);
  cmd->findValue("type", appType_, nullptr);
  for (const XmlCommand* child = cmd->children; child; child = child->next) {
    // Other elements are skipped before fromXml sees them, so its return value 1 cannot come up in
    // this loop.
    if (child->name != "clusternodevalidateapp") continue;
    AppInput app;
    const int rc = app.fromXml(*child);
    if (rc != 0) return rc;
    requests_.push_back(app);
  }
  return 0;
}

int ClusterNodeValidateController::init(const char* request) {
  // A null request is parsed as an empty string and so ends in 5001. The base class is initialised
  // only with a request that has passed.
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  return refuseInit(rc,
                    {{5001, "Invalid XML syntax"},
                     {5071, "Missing application name"},
                     {5072, "Missing application type"},
                     {5073, "Missing application policy options"},
                     {5272, "Missing application path"}},
                    "Unknown error from ClusterNodeValidateController::init");
}

ClusterNodeValidateController::PROCESSING_STATE ClusterNodeValidateController::getNextState() const {
  return processingState_ == START ? VALIDATE_NODE : FINISH_VALIDATE_NODE;
}

void ClusterNodeValidateController::run() {
  if (processingState_ == VALIDATE_NODE) validateNodes();
}

void ClusterNodeValidateController::validateNodes() {
  consolidateSQLAGDatabases();
  int result = 0;
  // The first failure decides the whole job and later entries are not checked. With no entries the
  // result stays 0 and the reply says OK.
  for (const AppInput& app : requests_) {
    result = validateNode(app);
    if (result != 0) break;
  }
  updateStatusAndQuit(result);
}

int ClusterNodeValidateController::validateNode(AppInput app) {
  const std::string type = app.getAppType();
  if (type == "SAPHANA") return 0;
  if (type != "Oracle") {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Cluster validation is not supported for %s", type.c_str());
    return 1;
  }
  return validateOracle(app);
}

// Works in a fixed order: read the options, hold the secret, ask the validator, release the secret
// according to the answer. Returns 0 only if the validator says yes.
int ClusterNodeValidateController::validateOracle(const AppInput& app) {
  const std::string options = app.getAppOptions();
  PolicyOptionsParser parser(options);
  OracleNodeCheck::Database db;
  db.name = app.getAppName();
  parser.findValue("username", db.username);
  parser.findPasswordValue("password", db.password);
  std::string authtype;
  parser.findValue("authtype", authtype);
  db.serviceName = OracleUtil::getServiceName(options);
  db.userRole = OracleUtil::getUserRole(options);
  db.namedListener = OracleUtil::getNamedListener(options);
  db.options = options;
  // The options carry the password, so only a masked copy goes to the log.
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "validateNode.Processing options %s",
          EscapeHelper::maskSecrets(options).c_str());

  // True only after this call has taken the hold itself, so the release further down cannot touch
  // a secret that belongs to someone else.
  bool held = false;
  std::string earlier;
  // OS, in any letter case, needs neither user nor password and lays down no secret. A missing
  // authtype is an empty string and counts as a password login.
  if (::strcasecmp(authtype.c_str(), "OS") != 0) {
    if (db.username.empty() || db.password.empty()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Required fields are missing. (username, password)");
      return 1;
    }
    // The helper scripts read the one secret file of the database: a job running on it
    // with another password keeps its own, and this check holds its own while it runs.
    switch (OracleUtil::holdUnheldSecret(db.password, db.name, &earlier)) {
      case OracleUtil::SecretHold::Held:
        held = true;
        break;
      case OracleUtil::SecretHold::HeldByAnother:
        setErrorMsg("Not checked: a job of database " + db.name + " is running with other credentials");
        return 1;
      case OracleUtil::SecretHold::NotStored:
        setErrorMsg("Not checked: the password of database " + db.name + " could not be stored");
        return 1;
    }
  }
  validator.reset(new OracleRACNodeValidator(db));

  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Validating backup node for clustered app");
  curnodestate_.clear();
  int result = 1;
  if (validator->isAvailableForBackup(curnodestate_)) {
    result = 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "This node is current backup node for %s", db.name.c_str());
  }
  // A password that works stays for the jobs that use the stored secret later; one that
  // fails never replaces one that works.
  if (held && result == 0)
    OracleUtil::releaseSecret(db.name, true);
  else if (held)
    OracleUtil::releaseFailedSecret(db.name, db.password, earlier);
  setWarningMsg(validator->getWarningMsg());
  setErrorMsg(validator->getErrorMsg());
  return result;
}

// Name, path and options come from the first writer; later writers add only their names. So d1
// with path AG1 and d2 with path AG2 become one group AG1 with members d1 and d2, placed after the
// remaining entries.
void ClusterNodeValidateController::consolidateSQLAGDatabases() {
  if (clusterType_ != kSqlGroup) return;
  AppInput merged;
  bool first = true;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->getAppType() == kSqlGroup) return;
    if (it->getAppType() != kSqlWriter) {
      ++it;
      continue;
    }
    if (first) {
      merged.setAppName(it->getAppPath());
      merged.setAppPath(it->getAppPath());
      merged.setAppOptions(it->getAppOptions());
      merged.setAppType(kSqlGroup);
      merged.setMemberType("include");
      first = false;
    }
    merged.addMemberApp(it->getAppName());
    // erase destroys the entry and returns the one after it, so the name has to be taken first and
    // this branch must not advance the iterator again.
    it = requests_.erase(it);
  }
  requests_.push_back(merged);
}

void ClusterNodeValidateController::updateStatusAndQuit(ACE_INT32 code) {
  ZjmEngineMessenger* m = engine();
  // Without an online engine the reply is left out, but the base class still gets the code and
  // ends the job.
  if (m && m->isOnline()) {
    XmlCommand x("clusternodevalidate", 0u);
    x.addAttr("value", code == 0 ? "OK" : "failed");
    x.addAttr("nodestate", curnodestate_);
    if (code != 0) {
      x.addAttr("warningmessage", getWarningMsg());
      x.addAttr("errormessage", getErrorMsg());
    }
    sendReply(x, "ClusterNodeValidation response xml: %s\n");
  }
  SessionAgentController::updateStatusAndQuit(code);
}
