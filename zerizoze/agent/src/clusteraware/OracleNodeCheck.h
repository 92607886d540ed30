#pragma once
// The Oracle side of the cluster node check: whether this host is the current backup
// node of a clustered database (the credentials work and the database's instance runs
// here). Until the Oracle instance model answers it, the process-wide check says no.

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

  // The process-wide check; set() replaces it (null puts the least form back).
  static std::shared_ptr<OracleNodeCheck> current();
  static void set(std::shared_ptr<OracleNodeCheck> check);
};

// The least form: no database is served from this node.
class NoOracleNodeCheck : public OracleNodeCheck {
 public:
  bool isCurrentBackupNode(const Database&) override { return false; }
};
