/*
 * Checks the result object's status and text rules, then the set that waits for asynchronous
 * events. Copies of an event share one future, so a worker thread can complete its copy while the
 * waiting side calls nextEvent on the set. That call returns 0 with the value, or 1 when there is
 * nothing to wait for or the deadline has passed. The later tests cover who owns the events and
 * what happens when the set is destroyed during completions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <ace/OS_NS_sys_time.h>

#include "qrn/common/framework/AsyncEvent.h"
#include "qrn/common/framework/ExecutionResult.h"

TEST(ExecutionResultTest, ConstructorsAndErrorCodeSetStatus) {
  struct Case {
    ExecutionResult r;
    EXECUTION_STATUS status;
    int error;
  };
  Case cases[] = {
      {ExecutionResult(), RUNNING, 0},
      {ExecutionResult(0), COMPLETED, 0},
      {ExecutionResult(5042), FAILED, 5042},
      {ExecutionResult(FAILED, 0), FAILED, 0},
      {ExecutionResult(COMPLETED, 7), COMPLETED, 7},
      {ExecutionResult(5100, "boom"), FAILED, 5100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.r.getStatus());
    EXPECT_EQ(c.error, c.r.getErrorCode());
    // Exactly one of the three states holds at a time, so the flags add up to 1.
    EXPECT_EQ(1, int(c.r.isRunning()) + int(c.r.isCompleted()) + int(c.r.isFailed()));
  }

  ExecutionResult r(5100, "boom");
  r.setErrorCode(0);
  EXPECT_TRUE(r.isCompleted());
  r.setStatus(FAILED);
  EXPECT_EQ(0, r.getErrorCode());  // the status alone never touches the code
  EXPECT_EQ("boom", ExecutionResult(r).getErrorMsg());
}

TEST(ExecutionResultTest, ErrorTextsJoinAndSkipRepeats) {
  struct Case {
    std::vector<std::string> adds;
    std::string expected;
  };
  const Case cases[] = {
      {{"first", "second"}, "first. second"},
      {{"first.", "second"}, "first. second"},
      {{"first. ", "second"}, "first.  second"},
      {{"disk failed", "disk failed"}, "disk failed"},
      {{"disk failed", "disk"}, "disk failed"},
      {{"one", ""}, "one"},
  };
  // The repeat check looks for the new text inside the old, so "disk" is dropped after "disk
  // failed".
  for (const Case& c : cases) {
    ExecutionResult r;
    for (const auto& a : c.adds) r.addErrorMsg(a);
    EXPECT_EQ(c.expected, r.getErrorMsg());
  }
  ExecutionResult w;
  w.addWarningMsg("a");
  w.addWarningMsg("b");
  EXPECT_EQ("ab", w.getWarningMsg());
  EXPECT_TRUE(w.isKBArticleExists(1095));
  EXPECT_TRUE(w.isKBArticleExists(1096));
  EXPECT_FALSE(w.isKBArticleExists(1094));
  EXPECT_FALSE(w.isKBArticleExists(1097));
  EXPECT_FALSE(w.isKBArticleExists(0));
}

namespace {
// Deadlines are absolute times, not durations. ms * 1000 is int arithmetic, so ms must stay below
// about 2.1 million.
ACE_Time_Value after(int ms) { return ACE_OS::gettimeofday() + ACE_Time_Value(0, ms * 1000); }
}  // namespace

TEST(AsyncEventTest, NextEventOnEmptyAndPreSetEvents) {
  AsyncEventCompletionCallback<int> set;
  int value = 0;
  ACE_Time_Value far = after(10000);
  EXPECT_TRUE(set.isEmpty());
  EXPECT_EQ(1, set.nextEvent(value, &far));  // empty: at once

  AsyncEvent<int> early;
  early.set(42);
  early.set(43);  // only the first set counts
  // An event completed before it joins is still delivered, and a second insert of the same event
  // returns 1 without adding it. Delivery takes it out of the set, which is then empty.
  EXPECT_EQ(0, set.insert(early));
  EXPECT_EQ(1, set.insert(early));
  EXPECT_FALSE(set.isEmpty());
  EXPECT_EQ(0, set.nextEvent(value, &far));
  EXPECT_EQ(42, value);
  EXPECT_TRUE(set.isEmpty());
}

TEST(AsyncEventTest, WaitsForAnotherThreadOrTheDeadline) {
  AsyncEventCompletionCallback<int> set;
  AsyncEvent<int>* e = set.newAsyncEvent();
  ASSERT_NE(nullptr, e);
  int value = 0;
  ACE_Time_Value soon = after(30);
  // Returns 1 just as an empty set does; isEmpty tells the two apart.
  EXPECT_EQ(1, set.nextEvent(value, &soon));  // deadline passed, still waiting
  EXPECT_FALSE(set.isEmpty());

  AsyncEvent<int> copy(*e);  // copies share the future
  std::thread t([copy]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy.set(7);
  });
  ACE_Time_Value far = after(10000);
  EXPECT_EQ(0, set.nextEvent(value, &far));
  EXPECT_EQ(7, value);
  // Delivery ends the waiting but does not delete the event, so the pointer stays usable while the
  // set lives.
  EXPECT_TRUE(e->isSet());
  t.join();
}

TEST(AsyncEventTest, SetOwnsOnlyTheEventsItMade) {
  AsyncEvent<int> outside;
  {
    AsyncEventCompletionCallback<int> set;
    // Inserting by pointer passes no ownership; this event is on the stack and must outlive the
    // set.
    set.insert(&outside);
    set.newAsyncEvent();
  }  // deletes its own event only (a sanitizer build catches a wrong delete)
  EXPECT_EQ(0, outside.set(1));
  EXPECT_TRUE(outside.isSet());
}

// Completions come on other threads, also while the waiting side drops its set (a wait
// that returned early): the set must leave its futures before its own members go.
TEST(AsyncEventTest, ASetDroppedWhileItsEventsCompleteTouchesNothingFreed) {
  // Many rounds, since the overlap between destruction and completion depends on thread timing.
  for (int round = 0; round < 1000; ++round) {
    // Declared outside the inner block, like go, because the threads use them after the set is
    // gone.
    std::vector<AsyncEvent<int>> copies;
    std::vector<std::thread> setters;
    std::atomic<bool> go{false};
    {
      AsyncEventCompletionCallback<int> set;
      for (int i = 0; i < 4; ++i) copies.push_back(*set.newAsyncEvent());
      for (int i = 0; i < 4; ++i)
        setters.emplace_back([c = copies[i], i, &go]() mutable {
          while (!go) std::this_thread::yield();
          c.set(i);
        });
      // Even rounds drop a set that has already been waited on with an expired deadline, odd
      // rounds one that never was.
      if (round % 2 == 0) {
        int value = 0;
        ACE_Time_Value soon = after(0);
        set.nextEvent(value, &soon);
      }
      go = true;  // the set goes while the completions come
    }
    for (auto& t : setters) t.join();
    // Completions still reach the shared futures without the set.
    for (auto& c : copies) EXPECT_TRUE(c.isSet());
  }
}

// The farthest deadline there is waits for the event, as no deadline does.
TEST(AsyncEventTest, TheFarthestDeadlineWaitsForTheEvent) {
  AsyncEventCompletionCallback<int> set;
  AsyncEvent<int> copy(*set.newAsyncEvent());
  std::thread t([copy]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    copy.set(5);
  });
  int value = 0;
  ACE_Time_Value farthest = ACE_Time_Value::max_time;
  // A 1 here would mean the extreme deadline was taken as already passed; the value arrives only
  // after about 50 ms.
  EXPECT_EQ(0, set.nextEvent(value, &farthest));
  EXPECT_EQ(5, value);
  t.join();
}
