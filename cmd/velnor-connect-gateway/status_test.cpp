/*
 * Takes one status record from start to stop and compares the whole notice text after each step,
 * so the order matters: later expectations build on what earlier passes left in the record.
 */
#include "cmd/velnor-connect-gateway/status.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace gatewaycmd {
namespace {

using std::chrono::system_clock;

class StatusNoticeTest : public ::testing::Test {
 protected:
  // Notices print local time; tzset is needed because localtime_r need not reread TZ by itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2026-12-16 12:44:01 UTC.
  const system_clock::time_point t1 =
      system_clock::from_time_t(1797425041);
  // Five seconds later, so 12:44:01 or 12:44:06 in the text tells which pass set the accepted
  // time.
  const system_clock::time_point t2 = t1 + std::chrono::seconds(5);
};

TEST_F(StatusNoticeTest, FollowsThePhasesAndPasses) {
  ServiceStatus status;
  EXPECT_EQ(StatusNotice(status), "STATUS=starting");

  status.phase = ServiceStatus::Phase::kServing;
  EXPECT_EQ(StatusNotice(status),
            "STATUS=serving; 0 peers admitted; no peer list accepted yet");

  // A failed first pass: still nothing accepted since the start.
  status.PassDone(false, 0, t1);
  EXPECT_EQ(StatusNotice(status),
            "STATUS=serving; 0 peers admitted; no peer list accepted yet; "
            "last pass failed");

  status.PassDone(true, 1, t1);
  EXPECT_EQ(StatusNotice(status),
            "STATUS=serving; 1 peer admitted; peer list accepted "
            "2026-12-16 12:44:01 UTC; last pass succeeded");

  // A failure keeps the time of the last accepted list and the peers.
  status.PassDone(false, 1, t2);
  EXPECT_EQ(StatusNotice(status),
            "STATUS=serving; 1 peer admitted; peer list accepted "
            "2026-12-16 12:44:01 UTC; last pass failed");

  status.PassDone(true, 3, t2);
  EXPECT_EQ(StatusNotice(status),
            "STATUS=serving; 3 peers admitted; peer list accepted "
            "2026-12-16 12:44:06 UTC; last pass succeeded");

  // Count, time and outcome are still set here, but the stopping phase returns before any of them
  // is read.
  status.phase = ServiceStatus::Phase::kStopping;
  EXPECT_EQ(StatusNotice(status), "STATUS=stopping");
}

}  // namespace
}  // namespace gatewaycmd
