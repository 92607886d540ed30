#pragma once
// Calls between the agents of the nodes of one cluster, and the question whether this
// node may take part in a backup or a recovery of a clustered database. The platform
// supplies the cluster's nodes and functions; this platform has none.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

class Messenger;

class ClusterComm {
 public:
  enum CreateFlags { DefaultFlags = 0, DontMakeLocalCalls = 1 };

  typedef std::map<std::string, std::string> InputParameters;
  struct OutputParameters {
    std::string nodeName;
    int status = 1;
    std::map<std::string, std::string> params;
  };
  // Node name -> address to connect to.
  typedef std::map<std::string, std::string> NodeList_t;

  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return boost::algorithm::ilexicographical_compare(a, b);
    }
  };
  typedef std::set<std::string, CaseLess> NodeSet;

  static const char* const PROTOCOL_VERSION;  // "2"

  // The platform's implementation; none on this platform.
  static std::shared_ptr<ClusterComm> create(int flags);
  static std::string getRemoteErrorMsg(int status);

  explicit ClusterComm(int flags);
  virtual ~ClusterComm() = default;

  virtual bool isClustered() = 0;
  virtual void getNodeList(NodeList_t& nodes) = 0;
  virtual std::string getLocalNode() = 0;

  void setNodeList(const NodeSet& nodes);
  void setMakeLocalCalls(bool on) { makeLocalCalls_ = on; }
  bool isLocalNode(const std::string& nodeName);
  NodeList_t getCallableNodeList();

  // Answers one "remote-call-start" request on `messenger`; the send result.
  int dispatch(const std::string& xml, Messenger* messenger);
  // The "remote-call-finish" reply text for one request.
  std::string buildReply(const std::string& xml);
  // Calls `function` on every callable node, one after the other; one entry per node.
  void makeRemoteCalls(const std::string& function, const std::vector<InputParameters>& inputs,
                       std::vector<OutputParameters>& output);

 protected:
  // Runs a call addressed to this node; false when no handler takes it.
  virtual bool dispatch_(const std::string& function, const std::vector<InputParameters>& inputs,
                         OutputParameters* output);
  // Sends `request` to a node and reads its reply text: 0, or the remote status 6
  // (no connection), 7 (send failed) or 8 (receive failed).
  virtual int exchange(const std::string& nodeName, const std::string& address, unsigned port,
                       const std::string& request, std::string& reply);

 private:
  bool makeLocalCalls_;
  bool hasNodeList_;
  NodeSet includeNodes_;
};

class ClusterNodeValidator {
 public:
  virtual ~ClusterNodeValidator() = default;
  virtual bool isAvailableForBackup(std::string& reason) = 0;
  virtual bool isAvailableForRecovery(std::string& reason) {
    reason = "unknown";
    return true;
  }
  // Appends a text not already held.
  virtual void setErrorMsg(const std::string& text);
  virtual void setWarningMsg(const std::string& text);
  virtual const std::string& getErrorMsg() const { return errorMsg; }
  virtual const std::string& getWarningMsg() const { return warnMsg; }

 protected:
  std::string errorMsg;
  std::string warnMsg;
};
