/*
 * Runs one resync job from the request text to the final XML reply. The controller parses the
 * request into its fields, starts the provider services in PREPROCESS and gives them the parsed
 * data, then enters the ResyncApp state and finishes. That state queues the resync on the
 * services, waits for them, asks for their consistency point and sends the reply to the engine.
 * The services receive plain pointers to objects that the controller owns, so it has to outlive
 * their work.
 */
#include "zerizoze/agent/src/resync/ResyncController.h"

#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Host.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "zerizoze/agent/src/SessionContext.h"

namespace {

// A missing element becomes an empty string, so callers can pass the result of findChild without
// checking it.
std::string serialized(const XmlCommand* x) { return x ? x->serialize(false) : std::string(); }

}  // namespace

ResyncController::ResyncController(SessionContext* session) : SessionAgentController(session) {}

ResyncController::~ResyncController() {
  // Stopped here, while the controller's members still exist: the job data of the services points
  // into restoreLocations_ and provisionOptions_, and the state that queues work on them goes
  // after them.
  stopProviderServices(providerServices_);
  resyncApp_.reset();
}

// Validation comes first, and the base class sees the request only if it succeeded. A null request
// is validated as empty text.
int ResyncController::init(const char* request) {
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  return refuseInit(rc, {{5001, "Invalid XML syntax"}}, "Unknown error from ResyncController::init");
}

// Has to run before the RESYNCAPP step, which uses the state object without checking that it
// exists.
int ResyncController::createStates() {
  resyncApp_.reset(new ResyncApp(this));
  return 0;
}

// The path is START, PREPROCESS, RESYNCAPP, FINISH. Every state not named here leads to FINISH, so
// an unexpected one ends the job.
ResyncController::PROCESSING_STATE ResyncController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return RESYNCAPP;
    default: return FINISH;
  }
}

void ResyncController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case RESYNCAPP: resyncApp(); break;
    case FINISH: finishJob(); break;
    default: break;
  }
}

// Fills the controller's fields from the request. Text that doesn't parse is the one reason for
// refusal, with 5001; missing attributes take the defaults 0, false or empty. The lists of mounted
// applications and volumes are appended to and not cleared, so this is meant to run once per
// controller.
int ResyncController::validateInput(const std::string& request) {
  XmlCommandPtr root(XmlCommand::deserialize(request));
  if (!root) return 5001;
  runNumber_ = root->optValueInt64("runNumber", 0);
  finalRun_ = root->optValueBool("finalRun", false);
  migrateType_ = root->optValue("migrateType", "");
  cancel_ = root->optValueBool("cancel", false);
  threadCount_ = root->optValueInt64("threadcount", 0);

  // Created even when the request has no such element, so that the pointer handed out by jobData
  // is not null. The same holds for the provisioning options below.
  restoreLocations_.reset(new RestoreLocations(root->findChild("restore-locations")));
  const XmlCommand* provisioning = root->findChild("provisioning-options");
  provisionOptions_.reset(new NameValueCollection(provisioning));
  if (provisioning) {
    for (const XmlCommand* c = provisioning->children; c; c = c->next)
      if (c->name == "restorableobject") provisionOptions_->addSubCollection(c->optValue("name", ""), NameValueCollection(c));
  }

  if (XmlCommand* meta = root->findChild("hostResyncMetadata")) backupHostXml_ = serialized(meta->findChild("backupHost"));

  // Two parallel texts over the same applications: one with the names as given, one with each name
  // passed through appKeyPart. There is no separator, so applications a and b give
  // "Migrate_aMigrate_b".
  std::string appString, appKey;
  if (XmlCommand* discover = root->findChild("discover")) {
    if (XmlCommand* apps = discover->findChild("applications")) {
      mountedAppsXml_ = serialized(apps);
      for (const XmlCommand* a = apps->children; a; a = a->next) {
        if (a->name != "application") continue;
        mountedapps_.push_back(a->serialize(false));
        // An application without a name adds "Migrate_" alone.
        appString += "Migrate_" + a->optValue("name", "");
        appKey += "Migrate_" + SessionContext::appKeyPart(a->optValue("name", ""));
      }
    }
  }

  // Only the root's first child counts for the mounted volumes.
  XmlCommand* first = root->children;
  if (first && first->name == "applications") {
    // Takes the volumes of the first app element, while the stored XML is the whole applications
    // element. Without an app, both stay empty.
    if (XmlCommand* app = first->findChild("app")) {
      mountedVolsXml_ = first->serialize(false);
      for (const XmlCommand* v = app->children; v; v = v->next)
        if (v->name == "vol") mountedvols_.push_back(v->serialize(false));
    }
  }

  policyoptions_ = root->optValue("policyoptions", "");
  resyncXml_ = request;
  jobAppString_ = appString;
  // Without a session the controller's own fields are filled all the same; just the publishing of
  // the two texts is left out.
  if (session_) {
    session_->setJobAppString(appString);
    session_->setJobAppKey(appKey);
  }
  return 0;
}

// Gathers the parsed request for the services. The locations and provisioning options go out as
// pointers that remain the controller's property; they become invalid when it is destroyed or
// validateInput runs again.
ResyncJobData ResyncController::jobData() const {
  ResyncJobData d;
  d.backupHostXml = backupHostXml_;
  d.mountedAppsXml = mountedAppsXml_;
  d.mountedVolsXml = mountedVolsXml_;
  d.policyOptions = policyoptions_;
  d.runNumber = runNumber_;
  d.finalRun = finalRun_;
  d.migrateType = migrateType_;
  d.cancel = cancel_;
  d.threadCount = threadCount_;
  d.restoreLocations = restoreLocations_.get();
  d.provisionOptions = provisionOptions_.get();
  d.mountedApps = mountedapps_;
  d.mountedVols = mountedvols_;
  return d;
}

void ResyncController::preProcess() {
  const ResyncJobData data = jobData();
  // The callback is given a provider and a place for its service. A provider without resync
  // support returns 1 before anything is created, and job data is set only on a service that was
  // created without error.
  const int rc = startProviderServices(providerServices_, [&](ServiceProvider& p, ResyncAppService** service) {
    if (!p.isServiceSupported(ServiceProvider::RESYNCAPP)) return 1;
    const int rc = p.createResyncService(service, getBaseContext());
    if (rc == 0 && *service) (*service)->setJobData(data);
    return rc;
  });
  // Returns without triggering the state change, so a job without its services doesn't go on to
  // RESYNCAPP by this path.
  if (rc != 0) {
    failWithoutService(rc);
    return;
  }
  triggerStateChange();
}

void ResyncController::resyncApp() { runState(*resyncApp_, "Entering resync app"); }

std::string ResyncController::getFullErrorMsg() { return combinedErrorText(getErrorMsg(), providerServices_); }

std::string ResyncController::getFullWarningMsg() { return combinedWarningText(getWarningMsg(), providerServices_); }

// The result tells whether the reply went out, not whether the resync worked. A resync that failed
// with a code still ends as COMPLETED once the engine has received the "failed" reply; FAILED
// means that sending went wrong. The consistency point is read before the reply because a
// successful one carries it, and an empty one is logged but doesn't stop the job.
ExecutionResult ResyncApp::enter() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ResyncApp: Resyncing applications");
  const int code = resyncApp();
  for (ResyncAppService* s : owner_->getProviderServices()) {
    consistencyPoint_ = s->getConsistencyPoint();
    if (consistencyPoint_.empty())
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ResyncApp::%s error in getting consistencyPoint", "enter");
  }
  const int sent = sendXmlResponse(code);
  owner_->lastReplySent();
  if (sent != 0) return ExecutionResult(FAILED, 1);
  return ExecutionResult(COMPLETED, 0);
}

// Starts the resync on the services without blocking and then waits for the queued events. If
// queueing fails, its code is returned at once without the wait.
int ResyncApp::resyncApp() {
  AsyncEventCompletionCallback<ExecutionContext> events;
  int rc = queueOnServices(*this, events, owner_->getProviderServices(),
                           [](ResyncAppService& s, AsyncEvent<ExecutionContext>* e) { return s.resyncApp(e); });
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ResyncApp::%s returned %d", "resyncApp", rc);
    return rc;
  }
  rc = waitForAsyncEvents(events, false, false, false);
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ResyncApp: Failed to resync applications, err %d", rc);
  return rc;
}

// Builds the reply from its arguments alone. Code 0 gives value "OK" with the host metadata and no
// error attributes. Any other code gives "failed" with the number, its standard message and the
// collected error text, and no metadata.
std::string ResyncApp::replyText(int code, const std::string& consistencyPoint, const std::string& timeZone,
                                 bool isDst, const std::string& errorMessage) {
  XmlCommand x("resync", 0u);
  if (code == 0) {
    x.addAttr("value", "OK");
    XmlCommand* meta = new XmlCommand("hostResyncMetadata", 0u);
    XmlCommand* host = new XmlCommand("backupHost", 0u);
    host->addAttr("consistencyPoint", consistencyPoint);
    host->addAttr("timeZone", timeZone);
    host->addAttr("isdst", isDst ? "True" : "False");
    meta->addChild(host);
    x.addChild(meta);
  } else {
    x.addAttr("value", "failed");
    x.addAttr("errorcode", static_cast<int32_t>(code));
    x.addAttr("message", getQRNErrorMsg(code));
    x.addAttr("errormessage", errorMessage);
  }
  return x.serialize(false);
}

// Collects just what the chosen reply needs: host details are discovered on success, the error
// text is put together on failure. Without an engine the result is -1, which enter turns into
// FAILED.
int ResyncApp::sendXmlResponse(int code) {
  std::string timeZone;
  bool isDst = false;
  std::string error;
  if (code == 0) {
    Host host;
    host.discoverHostDetails();
    timeZone = host.getTimezone();
    isDst = host.getIsDst();
  } else {
    error = owner_->getFullErrorMsg();
  }
  const std::string text = replyText(code, consistencyPoint_, timeZone, isDst, error);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ResyncApp: Sending XML response to ZJM engine: %s ", text.c_str());
  ZjmEngineMessenger* m = owner_->engine();
  return m ? m->send(text, nullptr, nullptr, true) : -1;
}
