#pragma once
// Checks an operating-system user name and password before user scripts run as that
// user. PAM is loaded at run time, so a host without it still runs the agent.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct pam_handle;
struct pam_message;
struct pam_response;
struct pam_conv;

class UserAuthenticator {
 public:
  UserAuthenticator(const std::string& username, const std::string& password);
  virtual ~UserAuthenticator();
  // 0 when the user is authenticated.
  virtual int authenticate() = 0;

 protected:
  std::string username_;
  std::string password_;
};

class PAMAuthenticator : public UserAuthenticator {
 public:
  PAMAuthenticator(const std::string& username, const std::string& password);
  // 0 when PAM authenticated the user and accepted the account, else 1.
  int authenticate() override;
};

class UserAuthenticatorFactory {
 public:
  static UserAuthenticatorFactory& instance();
  // The caller owns the result.
  UserAuthenticator* createUserAuthenticator(const std::string& username,
                                             const std::string& password);
};

class libpam_loader {
 public:
  using pam_start_t = int (*)(const char*, const char*, const struct pam_conv*, pam_handle**);
  using pam_end_t = int (*)(pam_handle*, int);
  using pam_authenticate_t = int (*)(pam_handle*, int);
  using pam_acct_mgmt_t = int (*)(pam_handle*, int);

  void init();
  // Tries the given library files in order; for tests and for init().
  void init(const std::vector<std::string>& libraries);
  bool initialized() const { return initialized_; }

  pam_start_t pam_start = nullptr;
  pam_end_t pam_end = nullptr;
  pam_authenticate_t pam_authenticate = nullptr;
  pam_acct_mgmt_t pam_acct_mgmt = nullptr;

 private:
  std::atomic<bool> initialized_{false};
  std::mutex mutex_;
};

extern libpam_loader libpam;

// What the conversation answers with: the user name for prompts that echo, the
// password for those that do not.
struct ZerizozeAuthData {
  const char* username;
  const char* password;
};

extern "C" int zerizoze_auth_conv(int num_msg, const struct pam_message** msg,
                                  struct pam_response** resp, void* appdata);
