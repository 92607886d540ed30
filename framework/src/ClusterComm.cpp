#include "framework/src/ClusterComm.h"

#include <memory>

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>

#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "agentutils/SyslogMacros.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/SockMessenger.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

const char* const ClusterComm::PROTOCOL_VERSION = "2";

namespace {
const int kStatusNotFound = 5;
const int kStatusVersion = 3;
const int kStatusNotImplemented = 4;
const int kStatusConnect = 6;
const int kStatusSend = 7;
const int kStatusRecv = 8;

std::string joinValues(const ClusterComm::InputParameters& in) {
  std::string out;
  for (const auto& kv : in) out += (out.empty() ? "" : ", ") + kv.second;
  return out;
}

// A reply's status: decimal digits alone, within an int. Anything else would read as 0,
// a success, so it leaves `status` as it was.
void parseStatus(const std::string& text, int& status) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return;
  status = std::stoi(text);
}

void appendOnce(std::string& current, const std::string& text) {
  if (text.empty() || current.find(text) != std::string::npos) return;
  current += text;
}
}  // namespace

std::shared_ptr<ClusterComm> ClusterComm::create(int) { return std::shared_ptr<ClusterComm>(); }

std::string ClusterComm::getRemoteErrorMsg(int status) {
  static const char* const texts[] = {
      "Remote call succeeded",
      "The remote call has not been made yet",
      "Remote call failed with an unspecified error",
      "Remote call failed because the versions are not compatible",
      "Remote call is not implemented",
      "Remote call function not found",
      "Connecting to remote server failed",
      "Remote call sending XML failed",
      "Remote call receiving XML failed",
      "Remote startTracking call failed",
      "Remote call stopTracking call failed",
      "Remote call deleteBitmap call failed",
      "The node not is not part of a cluster",
      "Only one set of input parameters is supported for this function",
      "No bitmap is available",
      "Remote startTracking call failed for some files",
      "Remote call stopTracking call failed for some files",
      "Remote call deleteBitmap call failed for some files",
  };
  if (status >= 0 && status < static_cast<int>(sizeof(texts) / sizeof(texts[0]))) return texts[status];
  return "no descriptive error message found for errorcode " + std::to_string(status);
}

ClusterComm::ClusterComm(int flags)
    : makeLocalCalls_((flags & DontMakeLocalCalls) == 0), hasNodeList_(false) {}

void ClusterComm::setNodeList(const NodeSet& nodes) {
  includeNodes_ = nodes;
  hasNodeList_ = !nodes.empty();
}

bool ClusterComm::isLocalNode(const std::string& nodeName) {
  return boost::algorithm::iequals(nodeName, getLocalNode());
}

ClusterComm::NodeList_t ClusterComm::getCallableNodeList() {
  NodeList_t all;
  getNodeList(all);
  NodeList_t out;
  for (const auto& node : all) {
    if (!makeLocalCalls_ && isLocalNode(node.first)) continue;
    if (hasNodeList_ && includeNodes_.count(node.first) == 0) continue;
    out.insert(node);
  }
  return out;
}

bool ClusterComm::dispatch_(const std::string&, const std::vector<InputParameters>&, OutputParameters*) {
  return false;
}

std::string ClusterComm::buildReply(const std::string& xml) {
  std::unique_ptr<XmlCommand> req(XmlCommand::deserialize(xml));
  std::string function, version, jobname;
  std::vector<InputParameters> inputs;
  if (req) {
    function = req->findValue(REMOTE_CALL_ATTR_FUNCTION, std::string());
    version = req->findValue(REMOTE_CALL_ATTR_VERSION, std::string());
    jobname = req->findValue(REMOTE_CALL_ATTR_JOBNAME, std::string());
    for (XmlCommand* c = req->children; c; c = c->next) {
      if (c->name == REMOTE_CALL_INPUT) inputs.emplace_back(c->getAttributes().begin(), c->getAttributes().end());
    }
  }
  std::unique_ptr<JobNameLogHeader> header;
  if (!jobname.empty()) header.reset(new JobNameLogHeader(jobname));

  OutputParameters output;
  int status;
  if (function.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::dispatch: No function name specified\n");
    status = kStatusNotFound;
  } else if (version != PROTOCOL_VERSION) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "ClusterComm::dispatch: Remote call version mismatch, version %s supported but %s found\n",
            PROTOCOL_VERSION, version);
    status = kStatusVersion;
  } else if (dispatch_(function, inputs, &output)) {
    status = output.status;
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::dispatch: No callers handled a remote call: %s\n",
            getRemoteErrorMsg(kStatusNotImplemented));
    status = kStatusNotImplemented;
  }

  XmlCommand reply(REMOTE_CALL_FINISH, 0u);
  reply.addAttrUint32(REMOTE_CALL_ATTR_STATUS, static_cast<uint32_t>(status));
  reply.addAttr(REMOTE_CALL_ATTR_NODE_NAME, getLocalNode());
  XmlCommand* out = new XmlCommand(REMOTE_CALL_OUTPUT, 0u);
  for (const auto& kv : output.params) out->addAttr(kv.first, kv.second);
  reply.addChild(out);
  return reply.serialize(false);
}

int ClusterComm::dispatch(const std::string& xml, Messenger* messenger) {
  std::string reply = buildReply(xml);
  return messenger ? messenger->send(reply, nullptr, nullptr, false) : -1;
}

int ClusterComm::exchange(const std::string& nodeName, const std::string& address, unsigned port,
                          const std::string& request, std::string& reply) {
  ACE_Reactor reactor(newPollReactorImpl(), true);
  ACE_INET_Addr addr(static_cast<u_short>(port), address.c_str());
  SockMessenger messenger(&reactor, addr, 0, 0, true);
  messenger.setSslMode(true);
  int rc = messenger.makeOnline();
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::makeRemoteCall: failed to connect to %s (%s) port %u: %d\n",
            nodeName, address, port, rc);
    return kStatusConnect;
  }
  rc = messenger.send(request, nullptr, nullptr, false);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::makeRemoteCall: send to %s failed: %d\n", nodeName, rc);
    return kStatusSend;
  }
  ACE_INT32 comp = 0, req = 0;
  rc = messenger.recv(reply, &comp, &req, nullptr);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::makeRemoteCall: recv from %s failed: %d\n", nodeName, rc);
    return kStatusRecv;
  }
  return 0;
}

void ClusterComm::makeRemoteCalls(const std::string& function, const std::vector<InputParameters>& inputs,
                                  std::vector<OutputParameters>& output) {
  output.clear();
  NodeList_t nodes = getCallableNodeList();
  if (nodes.empty()) return;

  std::string names;
  for (const auto& n : nodes) names += (names.empty() ? "" : ", ") + n.first;
  if (inputs.size() <= 1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Calling %s(%s) on cluster nodes %s", function,
            inputs.empty() ? std::string() : joinValues(inputs[0]), names);
  } else {
    std::string text = "Calling " + function + " on cluster nodes " + names + " with multiple inputs:";
    for (const auto& in : inputs) text += "\n    " + joinValues(in);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", text);
  }

  XmlCommand req(REMOTE_CALL_START, 0u);
  req.addAttr(REMOTE_CALL_ATTR_FUNCTION, function);
  req.addAttr(REMOTE_CALL_ATTR_VERSION, PROTOCOL_VERSION);
  const std::string jobName = CurrentJobName::get()->getJobName();
  if (!jobName.empty()) req.addAttr(REMOTE_CALL_ATTR_JOBNAME, jobName);
  for (const auto& in : inputs) {
    XmlCommand* child = new XmlCommand(REMOTE_CALL_INPUT, 0u);
    for (const auto& kv : in) child->addAttr(kv.first, kv.second);
    req.addChildBack(child);
  }
  const std::string request = req.serialize(false);
  const unsigned port = KeldoraSingleton<ConnectorConfig>::ref().get<unsigned>(ConnectorConfig::PORT);

  for (const auto& node : nodes) {
    output.emplace_back();
    OutputParameters& entry = output.back();
    entry.nodeName = node.first;
    entry.status = 1;
    if (isLocalNode(node.first)) {
      if (!dispatch_(function, inputs, &entry)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ClusterComm::makeRemoteCall: local call to %s wasn't dispatched\n",
                function);
      }
      continue;
    }
    std::string replyText;
    int status = exchange(node.first, node.second, port, request, replyText);
    if (status != 0) {
      entry.status = status;
      continue;
    }
    std::unique_ptr<XmlCommand> reply(XmlCommand::deserialize(replyText));
    if (!reply) continue;
    const auto statusAttr = reply->getAttributes().find(REMOTE_CALL_ATTR_STATUS);
    if (statusAttr != reply->getAttributes().end()) parseStatus(statusAttr->second, entry.status);
    if (XmlCommand* out = reply->findChild(REMOTE_CALL_OUTPUT)) {
      for (const auto& kv : out->getAttributes()) entry.params[kv.first] = kv.second;
    }
  }
}

void ClusterNodeValidator::setErrorMsg(const std::string& text) { appendOnce(errorMsg, text); }

void ClusterNodeValidator::setWarningMsg(const std::string& text) { appendOnce(warnMsg, text); }
