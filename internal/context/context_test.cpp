/*
 * Exercises contexts through their public handles, plus the count of queued deadlines: how an end
 * reaches children and callbacks, what dropping a registration guarantees, and that released
 * contexts leave the queue. Real threads and short sleeps drive the timed cases.
 */
#include "internal/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelEndsChildAndRunsCallbacksOnce) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int> calls = 0;
  auto sub = c.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err()->text(), kCanceled);
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto late = c.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ParentEndReachesGrandchildWithParentsError) {
  auto [parent, cancel_parent] = WithTimeout(Context(), 30ms);
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 10s);
  // The 5 s is only an upper bound: the end should arrive after about 30 ms, long before the 10 s
  // the grandchild asked for.
  EXPECT_TRUE(grandchild.WaitUntil(Clock::now() + 5s));
  EXPECT_EQ(grandchild.Err()->text(), kDeadlineExceeded);
  EXPECT_EQ(child.Err()->text(), kDeadlineExceeded);
  // The grandchild inherited the earlier deadline.
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline());
}

TEST(Context, ChildCancelLeavesParentAlive) {
  auto [parent, cancel_parent] = WithCancel(Context());
  {
    auto [child, cancel_child] = WithCancel(parent);
  }  // the Cancel's destructor releases the child
  EXPECT_FALSE(parent.Done());
}

TEST(Context, PastDeadlineIsEndedAtOnce) {
  auto [c, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err()->text(), kDeadlineExceeded);
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  auto [c, cancel] = WithCancel(Context());
  bool ran = false;
  {
    auto sub = c.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ResetWaitsForRunningCallback) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<bool> entered = false, finished = false;
  auto sub = c.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { cancel(); });
  while (!entered) std::this_thread::yield();
  // The callback has been entered by now, so it is off the list and Reset must sit out its 50 ms
  // sleep instead of just removing it.
  sub.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, ReleasedContextsLeaveTheDeadlineQueue) {
  // The queue is shared by the whole process, so the test compares against a starting count
  // instead of zero.
  size_t before = detail::PendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    // Both handles die at the end of each pass, and the destructor of cancel takes the one-hour
    // entry out.
    auto [c, cancel] = WithTimeout(Context(), std::chrono::hours(1));
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // A child that takes its parent's earlier deadline holds no entry at all.
  auto [parent, cancel_parent] = WithTimeout(Context(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  // The one extra entry is the parent's: its 1 s comes before the child's hour, so WithDeadline
  // falls back to WithCancel for the child.
  EXPECT_EQ(detail::PendingDeadlines(), before + 1);
}

}  // namespace
}  // namespace ctx
