#pragma once
// The Oracle side of the cluster node check: whether this host is the current backup
// node of a clustered database (the credentials work and the database's instance runs
// here), answered by the Oracle instance model.

#include <memory>
#include <string>

class OracleNodeCheck {
 public:
  struct Database {
    std::string name;
    std::string serviceName;
    std::string username;
    std::string password;
    std::string userRole;
    std::string namedListener;
    std::string options;
  };

  virtual ~OracleNodeCheck() = default;
  virtual bool isCurrentBackupNode(const Database& db) = 0;

  // The process-wide check; set() replaces it (null puts the instance model's back).
  static std::shared_ptr<OracleNodeCheck> current();
  static void set(std::shared_ptr<OracleNodeCheck> check);
};

// The instance model's answer: the credentials work and an instance of the database
// runs on this host.
class InstanceNodeCheck : public OracleNodeCheck {
 public:
  bool isCurrentBackupNode(const Database& db) override;
};
