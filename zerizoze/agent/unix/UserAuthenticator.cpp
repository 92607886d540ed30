#include "zerizoze/agent/unix/UserAuthenticator.h"

#include "qrn/common/utils/KeldoraLogger.h"

#include <ace/Mutex.h>
#include <ace/Singleton.h>
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string.h>

libpam_loader libpam;

namespace {

const char* const kService = "rlogin";

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

void wipeAndFree(char* p) {
  if (p) {
    explicit_bzero(p, std::strlen(p));
    std::free(p);
  }
}

void writeLine(FILE* stream, const char* text) {
  if (!text) return;
  std::fputs(text, stream);
  size_t n = std::strlen(text);
  if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

UserAuthenticator::UserAuthenticator(const std::string& username, const std::string& password)
    : username_(username), password_(password) {}

UserAuthenticator::~UserAuthenticator() { wipe(password_); }

PAMAuthenticator::PAMAuthenticator(const std::string& username, const std::string& password)
    : UserAuthenticator(username, password) {
  libpam.init();
}

int PAMAuthenticator::authenticate() {
  std::string password = password_;  // private copy for the conversation
  ZerizozeAuthData data = {username_.c_str(), password.c_str()};
  struct pam_conv conv = {zerizoze_auth_conv, &data};

  if (!libpam.initialized()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "PAM Authentication library libpam is not loaded.");
    wipe(password);
    return 1;
  }
  bool authenticated = false;
  pam_handle_t* handle = nullptr;
  int status = libpam.pam_start(kService, username_.c_str(), &conv, &handle);
  if (status == PAM_SUCCESS) {
    status = libpam.pam_authenticate(handle, 0);
    if (status == PAM_SUCCESS) {
      status = libpam.pam_acct_mgmt(handle, 0);
      authenticated = (status == PAM_SUCCESS);
    }
    libpam.pam_end(handle, status);
  }
  wipe(password);
  return authenticated ? 0 : 1;
}

UserAuthenticatorFactory& UserAuthenticatorFactory::instance() {
  return *ACE_Singleton<UserAuthenticatorFactory, ACE_Mutex>::instance();
}

UserAuthenticator* UserAuthenticatorFactory::createUserAuthenticator(const std::string& username,
                                                                     const std::string& password) {
  return new PAMAuthenticator(username, password);
}

void libpam_loader::init() { init({"libpam.so", "libpam.so.0"}); }

void libpam_loader::init(const std::vector<std::string>& libraries) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return;
  for (const std::string& file : libraries) {
    void* lib = ::dlopen(file.c_str(), RTLD_LAZY);
    if (!lib) continue;
    // The library stays loaded for the life of the process.
    struct Entry {
      const char* name;
      void** slot;
    } entries[] = {
        {"pam_start", reinterpret_cast<void**>(&pam_start)},
        {"pam_end", reinterpret_cast<void**>(&pam_end)},
        {"pam_authenticate", reinterpret_cast<void**>(&pam_authenticate)},
        {"pam_acct_mgmt", reinterpret_cast<void**>(&pam_acct_mgmt)},
    };
    bool complete = true;
    for (auto& e : entries) {
      *e.slot = ::dlsym(lib, e.name);
      if (!*e.slot) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Entry point %s not found\n", e.name);
        complete = false;
      }
    }
    if (complete) {
      initialized_ = true;
      return;
    }
    pam_start = nullptr;
    pam_end = nullptr;
    pam_authenticate = nullptr;
    pam_acct_mgmt = nullptr;
  }
}

extern "C" int zerizoze_auth_conv(int num_msg, const struct pam_message** msg,
                                  struct pam_response** resp, void* appdata) {
  if (num_msg < 1 || num_msg > PAM_MAX_NUM_MSG || !msg || !resp) return PAM_CONV_ERR;
  const ZerizozeAuthData* data = static_cast<const ZerizozeAuthData*>(appdata);
  struct pam_response* replies =
      static_cast<struct pam_response*>(std::calloc(num_msg, sizeof(struct pam_response)));
  if (!replies) return PAM_BUF_ERR;

  bool ok = true;
  for (int i = 0; i < num_msg && ok; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = (data && data->password) ? ::strdup(data->password) : nullptr;
        ok = replies[i].resp != nullptr;
        break;
      case PAM_PROMPT_ECHO_ON:
        // A prompt that echoes asks for something shown on screen: never the password.
        if (msg[i]->msg) {
          std::fputs(msg[i]->msg, stderr);
          std::fflush(stderr);
        }
        replies[i].resp = (data && data->username) ? ::strdup(data->username) : nullptr;
        ok = replies[i].resp != nullptr;
        break;
      case PAM_ERROR_MSG:
        writeLine(stderr, msg[i]->msg);
        break;
      case PAM_TEXT_INFO:
        writeLine(stdout, msg[i]->msg);
        break;
      default:
        ok = false;
        break;
    }
  }
  if (ok) {
    *resp = replies;
    return PAM_SUCCESS;
  }
  for (int i = 0; i < num_msg; ++i) wipeAndFree(replies[i].resp);
  explicit_bzero(replies, num_msg * sizeof(struct pam_response));
  std::free(replies);
  *resp = nullptr;
  return PAM_CONV_ERR;
}
