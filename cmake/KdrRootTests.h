// Tests that cannot run without root declare it at file scope, gtest-filter style:
//   KDR_ROOT_TESTS("DiscoverHost.*:ChildProcess.RunsAsAnotherUser");
// They still skip by themselves; the declaration gives them the ctest label "root", and
// scripts/test.sh checks without root that exactly the declared tests skip.
#pragma once

namespace kdr_test {
bool declareRootTests(const char* patterns);
}

#define KDR_ROOT_TESTS_JOIN2(a, b) a##b
#define KDR_ROOT_TESTS_JOIN(a, b) KDR_ROOT_TESTS_JOIN2(a, b)
#define KDR_ROOT_TESTS(patterns)                                                          \
  [[maybe_unused]] static const bool KDR_ROOT_TESTS_JOIN(kdrRootTests_, __LINE__) = \
      ::kdr_test::declareRootTests(patterns)
