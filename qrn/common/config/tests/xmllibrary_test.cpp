#include "qrn/common/config/XmlFileParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Threads that are the first of a program to touch the XML library (a download's, a job's)
// must find it set up once for all: each one would otherwise make the library's global lock
// for itself, and all but one of them lock another than the rest (the sanitizer build sees
// the locks left over as leaks at the exit). In a child that has not touched it yet.
TEST(XmlLibrary, ThreadsThatTouchItFirstFindItSetUpOnce) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&ready] {
        ++ready;
        while (ready < 8) {
        }
        XmlFileParser::InstallErrorHandlers();
      });
    for (auto& t : threads) t.join();
    std::exit(0);  // with the sanitizers' end-of-process checks
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}
