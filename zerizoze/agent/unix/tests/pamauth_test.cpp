#include "zerizoze/agent/unix/UserAuthenticator.h"

#include <gtest/gtest.h>

#include <security/pam_appl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("PamAuthenticator.*");

namespace {

// Runs body in a forked child whose /etc/pam.d is a private tmpfs holding only our
// "rlogin" service, so the host's PAM set-up is neither used nor touched.
int withPamService(const std::string& service, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(200);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(201);
    if (::mount("tmpfs", "/etc/pam.d", "tmpfs", 0, "mode=0755") != 0) ::_exit(202);
    if (!service.empty()) {
      std::ofstream("/etc/pam.d/rlogin") << service;
    }
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

int authenticate(const std::string& user, const std::string& password) {
  std::unique_ptr<UserAuthenticator> auth(
      UserAuthenticatorFactory::instance().createUserAuthenticator(user, password));
  return auth->authenticate();
}

struct Conversation {
  std::vector<pam_message> messages;
  std::vector<const pam_message*> ptrs;
  pam_response* responses = nullptr;
  int run(const ZerizozeAuthData& data) {
    for (auto& m : messages) ptrs.push_back(&m);
    return zerizoze_auth_conv(static_cast<int>(messages.size()), ptrs.data(), &responses,
                              const_cast<ZerizozeAuthData*>(&data));
  }
  ~Conversation() {
    if (!responses) return;
    for (size_t i = 0; i < messages.size(); ++i) std::free(responses[i].resp);
    std::free(responses);
  }
};

}  // namespace

TEST(PamConversation, AnswersPromptsByStyle) {
  ZerizozeAuthData data = {"alice", "s3cret"};
  Conversation c;
  c.messages = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                {PAM_PROMPT_ECHO_ON, "login: "},
                {PAM_ERROR_MSG, "an error"},
                {PAM_TEXT_INFO, "some info\n"}};
  ASSERT_EQ(PAM_SUCCESS, c.run(data));
  ASSERT_NE(nullptr, c.responses);
  EXPECT_STREQ("s3cret", c.responses[0].resp);
  EXPECT_STREQ("alice", c.responses[1].resp);
  EXPECT_EQ(nullptr, c.responses[2].resp);
  EXPECT_EQ(nullptr, c.responses[3].resp);
}

TEST(PamConversation, RefusesBadMessageLists) {
  ZerizozeAuthData data = {"alice", "s3cret"};
  {
    Conversation c;
    c.messages.assign(33, pam_message{PAM_PROMPT_ECHO_OFF, "Password: "});
    EXPECT_EQ(PAM_CONV_ERR, c.run(data));
  }
  {
    Conversation c;
    EXPECT_EQ(PAM_CONV_ERR, c.run(data));
  }
  {
    Conversation c;
    c.messages.assign(32, pam_message{PAM_PROMPT_ECHO_OFF, "Password: "});
    EXPECT_EQ(PAM_SUCCESS, c.run(data));
  }
  {
    Conversation c;
    c.messages = {{PAM_PROMPT_ECHO_OFF, "Password: "}, {99, "unknown"}};
    c.responses = reinterpret_cast<pam_response*>(0x1);  // must be reset
    EXPECT_EQ(PAM_CONV_ERR, c.run(data));
    EXPECT_EQ(nullptr, c.responses);
  }
}

TEST(PamLoader, LoadsOnceAndNeedsAllEntryPoints) {
  libpam_loader lacking;
  lacking.init({"libkdr-no-such-library.so", "libz.so.1"});
  EXPECT_FALSE(lacking.initialized());
  EXPECT_EQ(nullptr, lacking.pam_start);

  libpam_loader second;
  second.init({"libkdr-no-such-library.so", "libpam.so.0"});
  EXPECT_TRUE(second.initialized());
  auto start = second.pam_start;
  second.init({"libz.so.1"});
  EXPECT_TRUE(second.initialized());
  EXPECT_EQ(start, second.pam_start);
}

TEST(PamAuthenticator, FollowsTheServiceStack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char tmpl[] = "/tmp/kdr-pam-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string check = dir + "/check.sh";
  // Accepts exactly the password "s3cret", which PAM hands over on standard input.
  std::ofstream(check) << "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$pw\" = \"s3cret\" ]\n";
  ::chmod(check.c_str(), 0755);

  const std::string permit = "auth required pam_permit.so\naccount required pam_permit.so\n";
  const std::string exec = "auth required pam_exec.so expose_authtok quiet " + check +
                           "\naccount required pam_permit.so\n";
  struct Case {
    const char* what;
    std::string service;
    const char* password;
    int result;
  } cases[] = {
      {"permit", permit, "any", 0},
      {"auth denied", "auth required pam_deny.so\naccount required pam_permit.so\n", "any", 1},
      {"account refused", "auth required pam_permit.so\naccount required pam_deny.so\n", "any", 1},
      {"password checked", exec, "s3cret", 0},
      {"wrong password", exec, "wrong", 1},
      {"no service", "", "any", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, withPamService(c.service, [&] { return authenticate("root", c.password); }))
        << c.what;
  }
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
}
