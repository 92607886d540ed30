/*
 * Runs a discovery job: reads the level from the request, starts the provider services, gathers
 * the host, the agents and the applications, and writes them into one XML reply. The steps follow
 * the fixed order of getNextState and share the owner's discoveredEntities_, to which the
 * discoverers add. DiscMetadataSynthesizer has to come last, since it turns that list into the
 * text that FINISH_DISCOVERY sends. A job that ends with a nonzero code gets a separate failure
 * reply from updateStatusAndQuit.
 */
#include "zerizoze/agent/src/discovery/DiscoveryController.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <sstream>

#include <boost/filesystem.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Agent.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Host.h"
#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/ZERIzozeVersion.h"

namespace {

struct LevelName {
  DiscoveryController::LEVEL level;
  const char* word;
  DiscoveryService::DISCOVERY_LEVEL provider;
};

// The one table behind parseLevel, levelWord and providerLevel. A level without a row here is
// refused in requests with 5004, and the other two functions treat it as authenticate.
const LevelName kLevels[] = {
    {DiscoveryController::WIDE, "wide", DiscoveryService::WIDE},
    {DiscoveryController::DEEP, "deep", DiscoveryService::DEEP},
    {DiscoveryController::AUTHENTICATE, "authenticate", DiscoveryService::AUTHENTICATE},
    {DiscoveryController::APPVOLS, "appvols", DiscoveryService::APPVOLs},
    {DiscoveryController::SIMPLE, "simple", DiscoveryService::SIMPLE},
};

// The entity's element parsed; null when it cannot be written.
template <class Entity>
XmlCommand* elementOf(Entity& entity) {
  // Takes a detour through text: the entity writes itself as XML, and parsing that gives a new
  // tree which can be hung into the reply.
  std::string text;
  if (entity.saveAsXml(text) != 0 || text.empty()) return nullptr;
  return XmlCommand::deserialize(text);
}

}  // namespace

DiscoveryController::DiscoveryController(SessionContext* session) : SessionAgentController(session) {}

DiscoveryController::~DiscoveryController() {
  // The discoverers go before the services are stopped, because AppDiscoverer works on those
  // services through its owner and must not be left over once they are gone.
  platformDiscoverer_.reset();
  agentDiscoverer_.reset();
  appDiscoverer_.reset();
  metadataSynthesizer_.reset();
  stopProviderServices(providerServices_);
}

// Compares with exact case, so Wide is unknown. The output is written only on a match, and a
// refused request therefore leaves level_ as it was.
bool DiscoveryController::parseLevel(const std::string& word, LEVEL& level) {
  for (const LevelName& l : kLevels) {
    if (word == l.word) {
      level = l.level;
      return true;
    }
  }
  return false;
}

const char* DiscoveryController::levelWord(LEVEL level) {
  for (const LevelName& l : kLevels)
    if (l.level == level) return l.word;
  // The same fallback as in providerLevel, so the level named in the reply and the one given to
  // the providers agree.
  return "authenticate";
}

DiscoveryService::DISCOVERY_LEVEL DiscoveryController::providerLevel(LEVEL level) {
  for (const LevelName& l : kLevels)
    if (l.level == level) return l.provider;
  return DiscoveryService::AUTHENTICATE;
}

// Only the word false, in any letter case, switches discovery off; 0, no or an empty value leave
// it on.
bool DiscoveryController::appDiscoveryOff(const std::string& value) { return ::strcasecmp(value.c_str(), "false") == 0; }

// The checks go from syntax to missing level to unknown level, so 5004 implies that the XML was
// readable and had a level. The whole request is kept in options_ only once it has passed, as
// processDiscoveryCmd parses it again later.
int DiscoveryController::validateInput(const std::string& request) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) return 5001;
  const std::string word = cmd->optValue("level", "");
  if (word.empty()) return 5003;
  if (!parseLevel(word, level_)) return 5004;
  if (appDiscoveryOff(cmd->optValue("appdiscovery", "true"))) discoverApplications = false;
  options_ = request;
  return 0;
}

int DiscoveryController::init(const char* request) {
  int rc = validateInput(request ? request : "");
  if (rc == 0) rc = BaseController::init(request);
  return refuseInit(rc, {{5003, "Missing level"}, {5004, "Unknown level"}, {5001, "Invalid XML syntax"}},
                    "Unknown error from DiscoveryController::init");
}

PlatformDiscoverer* DiscoveryController::newPlatformDiscoverer() { return new PlatformDiscoverer(this); }

// Has to run before the first step: discPlatform and the steps after it use these pointers without
// testing them.
int DiscoveryController::createStates() {
  platformDiscoverer_.reset(newPlatformDiscoverer());
  agentDiscoverer_.reset(new AgentDiscoverer(this));
  appDiscoverer_.reset(new AppDiscoverer(this));
  metadataSynthesizer_.reset(new DiscMetadataSynthesizer(this));
  return 0;
}

DiscoveryController::PROCESSING_STATE DiscoveryController::getNextState() const {
  switch (processingState_) {
    case START: return PREPROCESS;
    case PREPROCESS: return DISCOVER_PLATFORM;
    case DISCOVER_PLATFORM: return DISCOVER_AGENTS;
    case DISCOVER_AGENTS: return DISCOVER_APPINSTANCES;
    case DISCOVER_APPINSTANCES: return SYNTHESIZE_METADATA;
    // Covers SYNTHESIZE_METADATA and also FINISH_DISCOVERY itself, so a finished job stays
    // finished however often it is asked.
    default: return FINISH_DISCOVERY;
  }
}

void DiscoveryController::run() {
  switch (processingState_) {
    case PREPROCESS: preProcess(); break;
    case DISCOVER_PLATFORM: discPlatform(); break;
    case DISCOVER_AGENTS: discAgents(); break;
    case DISCOVER_APPINSTANCES: discApps(); break;
    case SYNTHESIZE_METADATA: synthesizeMetadata(); break;
    // discxml_ is the text left by the synthesizer in the step before, already serialised.
    case FINISH_DISCOVERY: finishWithReply(discxml_); break;
    default: break;
  }
}

void DiscoveryController::preProcess() {
  const int rc = startProviderServices(
      providerServices_,
      [this](ServiceProvider& p, DiscoveryService** service) {
        // Asked first, so a provider without discovery is never told to create a service for it.
        if (!p.isServiceSupported(ServiceProvider::DISCOVERY)) return 1;
        return p.createDiscoveryService(service, getBaseContext());
      },
      clockWaitMilliseconds);
  if (rc != 0) {
    processExecutionResult(ExecutionResult(FAILED, rc));
    return;
  }
  // Success has no result object here and moves the state on directly; only a failure goes through
  // processExecutionResult.
  triggerStateChange();
}

void DiscoveryController::discPlatform() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Discovering platform details \n");
  const ExecutionResult r = platformDiscoverer_->config();
  processExecutionResult(r);
  if (!r.isFailed()) processExecutionResult(platformDiscoverer_->enter());
}

void DiscoveryController::discAgents() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Discovering agent details \n");
  if (!agentDiscoverer_->config().isFailed()) processExecutionResult(agentDiscoverer_->enter());
}

void DiscoveryController::discApps() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Discoverying managed applications \n");
  if (!appDiscoverer_->config().isFailed()) processExecutionResult(appDiscoverer_->enter());
}

void DiscoveryController::synthesizeMetadata() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Synthesizing discovered metadata \n");
  if (!metadataSynthesizer_->config().isFailed()) processExecutionResult(metadataSynthesizer_->enter());
}

void DiscoveryController::addDiscoveredEntity(std::shared_ptr<ManagedEntity> entity) {
  discoveredEntities_.push_back(std::move(entity));
}

std::string DiscoveryController::getErrorMessage() { return firstProviderMessage(providerServices_); }

std::string DiscoveryController::getFullErrorMsg() { return combinedErrorText(getErrorMsg(), providerServices_); }

std::string DiscoveryController::getFullWarningMsg() {
  return combinedWarningText(getWarningMsg(), providerServices_);
}

// Takes the events away instead of just reading them: the controller's own come first, then those
// of each service, and every source is cleared. A second call returns only what was raised since.
std::vector<HostEvent> DiscoveryController::getFullHostEvents() {
  std::vector<HostEvent> events = getHostEvents();
  for (DiscoveryService* s : providerServices_) {
    const std::vector<HostEvent> theirs = s->getHostEvents();
    events.insert(events.end(), theirs.begin(), theirs.end());
    s->clearHostEvents();
  }
  clearHostEvents();
  return events;
}

void DiscoveryController::updateStatusAndQuit(ACE_INT32 code) {
  // The reply of a successful job is sent by the FINISH_DISCOVERY step, so only failures build one
  // here.
  if (code != 0) {
    XmlCommand x("discover", 0u);
    x.addAttr("level", levelWord(level_));
    x.addAttr("value", "failed");
    // With 5999 the first provider message is the only text sent. Other codes get their own
    // message plus the combined warnings and errors of the controller and its services.
    if (code == 5999) {
      x.addAttr("errormessage", getErrorMessage());
    } else {
      x.addAttr("message", getQRNErrorMsg(code));
      x.addAttr("warningmessage", getFullWarningMsg());
      x.addAttr("errormessage", getFullErrorMsg());
    }
    x.addAttr("errorcode", static_cast<int32_t>(code));
    sendReply(x, "Discovery response xml: %s\n");
  }
  SessionAgentController::updateStatusAndQuit(code);
}

std::shared_ptr<Host> PlatformDiscoverer::newHost() { return std::make_shared<Host>(); }

ExecutionResult PlatformDiscoverer::enter() {
  std::shared_ptr<Host> host = newHost();
  const int rc = host->discoverHostDetails();
  if (rc != 0) return ExecutionResult(FAILED, rc);
  // Added only after the details were found, so a failed host never gets into the list half
  // filled.
  owner_->addDiscoveredEntity(host);
  return ExecutionResult(COMPLETED, 0);
}

ExecutionResult AgentDiscoverer::enter() {
  // Only this first call can fail the step, as the other two return 0 on every path.
  int rc = discoverRazozAgents();
  if (rc == 0) rc = discoverZERIzozeDetails();
  if (rc == 0) rc = discoverASMAgentDetails();
  return rc == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, rc);
}

int AgentDiscoverer::discoverZERIzozeDetails() {
  const uint16_t port = KeldoraSingleton<ConnectorConfig>::ref().get<uint16_t>(ConnectorConfig::PORT);
  owner_->addDiscoveredEntity(
      std::make_shared<Agent>(ZERIZOZE_NAME, ZERIZOZE_TITLE, "hyxhostagent", ZERIZOZE_DESC, ZERIZOZE_VER, port, 4));
  return 0;
}

int AgentDiscoverer::discoverASMAgentDetails() {
  ASMInstance& asmInstance = ASMInstance::instance();
  // A host without a running ASM instance is an ordinary case: no agent is added and the step
  // still succeeds.
  if (!asmInstance.isASMInstanceRunning()) return 0;
  owner_->addDiscoveredEntity(std::make_shared<Agent>("ASMAgent", "Keldora Host Agent for Oracle ASM", "asmagent",
                                                      "Keldora Protection Service for Oracle ASM",
                                                      asmInstance.readVersion(), 0, 0));
  return 0;
}

ExecutionResult AppDiscoverer::enter() {
  // Counts as completed, not failed, so the job goes on and its reply has an empty applications
  // element.
  if (owner_->disableAppDiscovery()) return ExecutionResult(COMPLETED, 0);
  return doDiscovery();
}

// Fills three parallel lists in which the same index means the same application. A discover
// element holding one application with name a and type t gives names "" and a, types "" and t, and
// two empty paths.
int AppDiscoverer::processDiscoveryCmd(std::vector<std::string>& names, std::vector<std::string>& types,
                                       std::vector<std::string>& paths, std::string& options) {
  options = owner_->getOptions();
  XmlCommandPtr cmd(XmlCommand::deserialize(options));
  if (!cmd) return 0;
  auto add = [&](const XmlCommand& e) {
    // A missing attribute is stored as an empty string, because skipping it would shift the later
    // entries of one list against the others.
    names.push_back(e.optValue("name", ""));
    types.push_back(e.optValue("type", ""));
    paths.push_back(e.optValue("path", ""));
  };
  // The request's own element always takes index 0, ahead of the applications listed inside it.
  add(*cmd);
  for (XmlCommand* apps = cmd->children; apps; apps = apps->next) {
    if (apps->name != "applications") continue;
    for (XmlCommand* app = apps->children; app; app = app->next)
      if (app->name == "application") add(*app);
    // Only the first applications element is read; further ones are ignored.
    break;
  }
  return 0;
}

ExecutionResult AppDiscoverer::doDiscovery() {
  std::vector<DiscoveryService*>& services = owner_->getProviderServices();
  const DiscoveryService::DISCOVERY_LEVEL level = DiscoveryController::providerLevel(owner_->getLevel());
  AsyncEventCompletionCallback<ExecutionContext> events;
  int rc = queueOnServices(*this, events, services,
                           [this, level](DiscoveryService& s, AsyncEvent<ExecutionContext>* event) {
                             // Built anew for each service, so nothing that one call does to these
                             // lists reaches the next.
                             std::vector<std::string> names, types, paths;
                             std::string options;
                             processDiscoveryCmd(names, types, paths, options);
                             return s.doDiscovery(event, level, names, types, paths, options.c_str());
                           });
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "doDiscovery failed");
    return ExecutionResult(FAILED, rc);
  }
  // The application instances may be read only after this wait, since until then the services can
  // still be working on them.
  rc = waitForAsyncEvents(events, true, true, true);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "AppDiscoverer: Failed to discover applications, err %s",
            getQRNErrorMsg(rc));
    return ExecutionResult(FAILED, rc);
  }
  // Reached only if no error was reported above, so a failed discovery adds no applications at
  // all, not even those of a service that had finished.
  for (DiscoveryService* s : services)
    for (const std::shared_ptr<Application>& app : s->getAppInstances()) owner_->addDiscoveredEntity(app);
  return ExecutionResult(COMPLETED, 0);
}

// Reads a line of the form type:path. " FileSystem : /data/x " gives FileSystem and /data/x, while
// ":/data/x" and "FileSystem:" are refused for an empty half. Use the outputs only after true, as
// a refused line may have overwritten them.
bool DiscMetadataSynthesizer::parseExclusionLine(const std::string& line, std::string& type, std::string& path) {
  static const char* const kBlanks = " \t\r\n";
  const std::string text = strings::trim_copy(line, kBlanks);
  if (text.empty() || text[0] == '#') return false;
  // Splits at the first colon, so a path may hold further ones: FileSystem:/a:b gives the path
  // /a:b.
  const std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) return false;
  type = strings::trim_copy(text.substr(0, colon), kBlanks);
  path = strings::trim_copy(text.substr(colon + 1), kBlanks);
  return !type.empty() && !path.empty();
}

namespace {

// The text of the regular file `file`; false for anything else. Opened without blocking, so
// that a FIFO or a device in its place never holds up the job.
bool readRegularFile(const std::string& file, std::string& text) {
  // O_NOCTTY keeps a terminal at this path from becoming the process's controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Tested on the open descriptor and not on the path, so it is the very file about to be read
  // that is judged, even if the name is changed in between.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // fstat succeeds on a directory and sets no error, so one is set by hand; the caller decides by
  // errno whether to log.
  if (!ok) errno = EINVAL;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read, so the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and means success; a negative count is an error, and text may
      // then hold only part of the content.
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The exclusion file is optional: every path returns 0, and a missing, refused or unreadable file
// leaves the set empty, so that nothing is excluded.
int DiscMetadataSynthesizer::populateExclusionList() {
  exclusionPaths_.clear();
  const std::string name = KeldoraSingleton<ConnectorConfig>::ref().getValue(ConnectorConfig::SAP_EXCLUSION_FILE);
  if (name.empty()) return 0;
  const boost::filesystem::path relative(name);
  // The name is set remotely: it must not lead out of the configuration folder into one
  // that other users can write.
  for (const boost::filesystem::path& element : relative) {
    // Goes by the element and not by where the path ends up: sap/../list.txt is refused although
    // it would stay inside, while list..txt passes.
    if (element == "..") {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "DiscMetadataSynthesizer: not reading the SAP exclusion file %s: it lies outside the configuration "
              "folder",
              name.c_str());
      return 0;
    }
  }
  const boost::filesystem::path file = boost::filesystem::path(KeldoraSingleton<AgentDirs>::ref().configDir()) / relative;
  std::string text;
  // Cleared so that the ENOENT test below cannot pick up an error number from an earlier call.
  errno = 0;
  if (!readRegularFile(file.string(), text)) {
    // A file that does not exist is the normal case without exclusions and is not worth a warning.
    if (errno != ENOENT)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "DiscMetadataSynthesizer: not reading the SAP exclusion file %s: not a readable regular file",
              file.string().c_str());
    return 0;
  }
  std::istringstream in(text);
  std::string line, type, path;
  while (std::getline(in, line)) {
    if (!parseExclusionLine(line, type, path)) continue;
    if (::strcasecmp(type.c_str(), "FileSystem") == 0) {
      boost::system::error_code ec;
      // The form with an error code does not throw. A path that cannot be looked up is skipped
      // like one that does not exist, and this applies to FileSystem lines only; other types are
      // taken unchecked.
      if (!boost::filesystem::exists(path, ec) || ec) continue;
    }
    // The type is not kept, so the path later excludes an application of whatever type.
    exclusionPaths_.insert(path);
  }
  return 0;
}

bool DiscMetadataSynthesizer::isExcluded(const std::string& name) const {
  const boost::filesystem::path app(name);
  // Compares as paths, element by element: /a//b matches /a/b. Only the whole path counts, so /a/b
  // does not exclude /a/b/c.
  for (const std::string& p : exclusionPaths_)
    if (boost::filesystem::path(p) == app) return true;
  return false;
}

std::string DiscMetadataSynthesizer::maskedForLog(const std::string& xml) {
  return EscapeHelper::maskSecrets(xml);
}

ExecutionResult DiscMetadataSynthesizer::enter() {
  DiscoveryController::EntityList& entities = owner_->getDiscoveredEntities();
  const DiscoveryController::LEVEL level = owner_->getLevel();
  // The exclusions are loaded for a wide discovery only; at other levels this step leaves the set
  // as it is.
  if (level == DiscoveryController::WIDE) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DiscMetadataSynthesizer::enter() - level = wide");
    populateExclusionList();
  }
  XmlCommand root("discover", 0u);
  root.addAttr("level", DiscoveryController::levelWord(level));
  root.addAttr("value", "OK");
  XmlCommand* applications = new XmlCommand("applications", 0u);
  XmlCommand* agents = new XmlCommand("hostagents", 0u);
  // Both elements join the reply while still empty and are filled through their pointers
  // afterwards, so they are present even when nothing was found.
  root.addChild(applications);
  root.addChild(agents);

  std::map<std::string, std::vector<std::string>> byType;
  for (const std::shared_ptr<ManagedEntity>& entity : entities) {
    if (auto host = std::dynamic_pointer_cast<Host>(entity)) {
      root.addChild(elementOf(*host));
    } else if (auto agent = std::dynamic_pointer_cast<Agent>(entity)) {
      agents->addChild(elementOf(*agent));
    } else if (auto app = std::dynamic_pointer_cast<Application>(entity)) {
      if (!exclusionPaths_.empty() && isExcluded(app->getName())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "DiscMetadataSynthesizer::enter() - Marking app %s as unprotectable because it was found in the SAP "
                "exclusion file list",
                app->getName().c_str());
        // An excluded application stays in the reply and is only marked. The mark has to be set
        // before elementOf below, which writes the entity's state out as XML.
        app->setProtectable(false);
      }
      // Collected only for the debug lines after the loop, one for each type.
      byType[app->getDisplayType()].push_back(app->getName());
      applications->addChild(elementOf(*app));
    }
  }
  for (const auto& t : byType)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Processed application entries of type %s: %s", t.first.c_str(),
            StringUtils::join(t.second, ", ").c_str());

  const std::string xml = root.serialize(false);
  // Masking applies to the logged copy alone; the reply handed to the owner keeps the text as
  // serialised.
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Discovery response xml: %s\n", maskedForLog(xml).c_str());
  owner_->setDiscXml(xml);
  return ExecutionResult(COMPLETED, 0);
}
