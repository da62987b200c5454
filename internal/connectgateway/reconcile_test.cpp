// One synchronisation pass against a scripted hub on the test namespace's
// private address.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "internal/connectgateway/gateway.h"
#include "internal/connectprotocol/protocol_json.h"
#include "internal/testing/devices.h"
#include "internal/testing/hub.h"

namespace connectgateway {

namespace {

using connectprotocol::Device;
using connectprotocol::PeerList;
using testing_support::kKeys;
using testing_support::MakeDevice;

// A hub that answers every request with one fixed reply, recording the last
// request it read. Its replies say "Connection: close", unless KeepAlive()
// asked it to answer further requests on the connection.
class AnsweringHub {
 public:
  std::string url() const { return "http://" + hub_.authority(); }
  // Content-Length is taken from the body, so the gateway can find the end of a reply of any size
  // even on a connection that stays open. The keep_alive_ flag is looked at here, when the reply
  // is built, so KeepAlive() has to come before the Answer() it should affect.
  void Answer(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = "HTTP/1.1 " + std::to_string(status) +
             " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
             (keep_alive_ ? "" : "Connection: close\r\n") + "\r\n" + body;
  }
  // Replies set from now on keep their connection open.
  void KeepAlive() { keep_alive_ = true; }
  // Wraps the encoded list in the object with the member "data" that the pass reads its list from.
  void AnswerDevices(const PeerList& list) {
    Answer(200, "{\"data\":" + connectprotocol::Encode(list) + "}");
  }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int requests() const { return requests_; }
  int connections() const { return hub_.accepted(); }

 private:
  // Serves one connection until the gateway ends it or, without keep-alive, after one reply. The
  // reply is copied under the lock and written outside it, so a body of many megabytes does not
  // hold up a test that calls last_request().
  void Serve(testing_support::HubConn& c) {
    while (auto request = c.ReadRequest()) {
      std::string reply;
      {
        std::lock_guard lock(mu_);
        last_ = std::move(request.bytes);
        reply = reply_;
      }
      // Counted before the reply goes out, so a test that reads requests() after its pass has
      // returned finds that pass included.
      ++requests_;
      if (!c.Write(reply)) return;
      if (!keep_alive_) {
        // The gateway closes the connection on such a reply. The hub leaves
        // that to it instead of racing it with a close of its own: a
        // gateway that kept the connection sends its next request here
        // whatever the timing, and the hub ends the connection on it
        // unanswered.
        c.ReadSome(1);
        return;
      }
    }
  }

  // Both are atomic because the test and Serve use them without holding mu_, which covers the two
  // strings below.
  std::atomic<int> requests_ = 0;
  std::atomic<bool> keep_alive_ = false;
  std::mutex mu_;
  std::string reply_;
  std::string last_;
  // Last: its scripts use the members above until it is gone.
  testing_support::ScriptedHub hub_{
      [this](testing_support::HubConn& c) { Serve(c); }};
};

class ReconcileTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while nothing is queued, so the thread can start
  // before the gateway exists. It has to run before the first pass, which waits for its hub
  // request on this executor.
  void SetUp() override {
    io_thread_ = std::thread([this] { io_.run(); });
    Build(hub_.url());
  }
  // The gateway goes first, while the thread still serves the executor it was given. Then the
  // guard is dropped and stop() makes run() return even with handlers still queued; without the
  // join the std::thread would be destroyed while joinable, which ends the process.
  void TearDown() override {
    gateway_.reset();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }
  // Replaces the gateway with a new one that has accepted no list yet, so the next acceptable
  // answer counts as changed. The test loops call it for each case for that reason. It does not
  // empty applied_; tests that count from zero clear it themselves.
  void Build(const std::string& url) {
    auto g = New(
        url, "gw-key",
        [this](const ctx::Context&, const PeerList& list) -> Result<void> {
          // Recorded before the error is looked at, so applied_ counts attempts to apply, failed
          // ones included.
          applied_.push_back(list);
          if (apply_error_) return Fail(*apply_error_);
          return {};
        },
        io_.get_executor());
    ASSERT_TRUE(g) << g.error().text();
    gateway_ = std::move(*g);
  }
  Result<void> Pass() { return gateway_->Reconcile(ctx::Context()); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_ = boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  AnsweringHub hub_;
  std::unique_ptr<Gateway> gateway_;
  std::vector<PeerList> applied_;
  // While set, each apply fails with this text; a test resets it to let the apply succeed again.
  std::optional<std::string> apply_error_;
};

TEST_F(ReconcileTest, SendsThePeerListRequest) {
  hub_.Answer(200, "{\"data\":[]}");
  ASSERT_TRUE(Pass());
  std::string req = hub_.last_request();
  EXPECT_TRUE(req.starts_with("POST /control/peers HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nX-Velnor-Gateway-Key: gw-key\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("\r\nHost: 10.20.0.5:"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{}")) << req;
}

TEST_F(ReconcileTest, StatusOtherThan200IsARejection) {
  // The body would be an acceptable empty list with status 200, so the status alone causes the
  // refusal. 204 shows that other success codes do not count, 301 and 302 that a redirect is an
  // answer like any other refusal.
  for (unsigned status : {204u, 301u, 302u, 403u, 500u}) {
    hub_.Answer(status, "{\"data\":[]}");
    auto r = Pass();
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text(), "CONNECT_CENTRE_REJECTED") << status;
  }
  EXPECT_TRUE(applied_.empty());
}

TEST_F(ReconcileTest, HubDownIsUnavailable) {
  // A port on the hub address where nothing listens.
  Build("http://10.20.0.5:1");
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_CENTRE_UNAVAILABLE");
}

TEST_F(ReconcileTest, EndedContextIsUnavailable) {
  hub_.Answer(200, "{\"data\":[]}");
  auto [c, cancel] = ctx::WithCancel(ctx::Context());
  // Ended before the pass begins, with a good answer waiting at the hub, so the context alone
  // accounts for the error. It gives the same code as a hub that cannot be reached.
  cancel();
  auto r = gateway_->Reconcile(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_CENTRE_UNAVAILABLE");
}

// An absent list and an empty one have different texts, "null" and "[]", yet both are accepted and
// reach the apply with no devices. Bytes after the document are tolerated, whereas a member the
// decoder does not know, beside "data" or inside a device, refuses the answer.
TEST_F(ReconcileTest, DocumentShapes) {
  struct Case {
    std::string body;
    bool ok;
    std::string fingerprint;  // when ok
  };
  for (const auto& c : std::vector<Case>{
           {"{\"data\":[]}", true, "[]"},
           {"{}", true, "null"},
           {"{\"data\":null}", true, "null"},
           {"null", true, "null"},
           {"{\"Data\":[]}", true, "[]"},
           {"{\"data\":[]} trailing bytes {", true, "[]"},
           {"{\"data\":[],\"extra\":1}", false, ""},
           {"{\"data\":[{\"id\":\"a\",\"colour\":\"red\"}]}", false, ""},
           {"{\"data\":{}}", false, ""},
           {"[]", false, ""},
           {"", false, ""},
           {"   ", false, ""},
       }) {
    // Without a new gateway, a case whose list has the same text as the one before, such as the
    // second and third, would be taken as unchanged and applied_ would stay empty.
    Build(hub_.url());
    applied_.clear();
    hub_.Answer(200, c.body);
    auto r = Pass();
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "CONNECT_PEER_LIST_INVALID") << c.body;
      EXPECT_TRUE(applied_.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(gateway_->Fingerprint(), c.fingerprint);
    ASSERT_EQ(applied_.size(), 1u) << c.body;
    EXPECT_TRUE(applied_[0].devices.empty());
    // The same answer again changes nothing and applies nothing.
    EXPECT_TRUE(Pass());
    EXPECT_EQ(applied_.size(), 1u) << c.body;
  }
}

TEST_F(ReconcileTest, ValidationRejectsTheWholeList) {
  auto base = [](std::string address) {
    return MakeDevice("dev", kKeys[0], std::move(address));
  };
  struct Case {
    std::string name;
    std::vector<Device> devices;
    bool ok;
  };
  // Its own id, key and address: only the revocation can refuse it.
  Device listed = MakeDevice("second", kKeys[1], "10.240.0.5");
  Device revoked = listed;
  revoked.Revoked = true;
  Device no_id = base("10.240.0.5");
  no_id.ID = "";
  Device wrong_exchange = base("10.240.0.5");
  wrong_exchange.Exchange = "172.30.0.1";
  Device key31 = base("10.240.0.5");
  // This text and the one for 33 bytes are both 44 characters long, as is the text of a proper
  // 32-byte key, so a check on the length of the text could not tell them apart; the decoded
  // length has to be looked at.
  key31.AWGPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  Device key33 = base("10.240.0.5");
  key33.AWGPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  Device not_base64 = base("10.240.0.5");
  not_base64.AWGPublicKey = "not base64";
  Device mapped = base("10.240.0.5");
  mapped.Address = "::ffff:10.240.0.5";
  Device leading_zero = base("10.240.0.5");
  leading_zero.Address = "10.240.0.05";
  for (const auto& c : std::vector<Case>{
           {"second address of a pool", {base("10.240.0.2")}, true},
           {"last address of a pool", {base("10.240.255.255")}, true},
           {"third pool", {base("192.168.255.254")}, true},
           {"gateway address", {base("10.240.0.1")}, false},
           {"base address", {base("10.240.0.0")}, false},
           {"outside the pools", {base("10.241.0.1")}, false},
           {"exchange of another pool", {wrong_exchange}, false},
           {"second device", {base("10.240.0.9"), listed}, true},
           {"second device revoked", {base("10.240.0.9"), revoked}, false},
           {"empty id", {no_id}, false},
           {"key of 31 bytes", {key31}, false},
           {"key of 33 bytes", {key33}, false},
           {"key not base64", {not_base64}, false},
           {"IPv4-mapped address", {mapped}, false},
           {"leading zero", {leading_zero}, false},
           {"repeated address",
            {MakeDevice("a", kKeys[0], "10.240.0.5"),
             MakeDevice("b", kKeys[1], "10.240.0.5")},
            false},
           {"repeated key",
            {MakeDevice("a", kKeys[0], "10.240.0.5"),
             MakeDevice("b", kKeys[0], "10.240.0.6")},
            false},
           {"repeated id",
            {MakeDevice("a", kKeys[0], "10.240.0.5"),
             MakeDevice("a", kKeys[1], "10.240.0.6")},
            true},
       }) {
    Build(hub_.url());
    applied_.clear();
    hub_.AnswerDevices(PeerList{c.devices});
    auto r = Pass();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), "CONNECT_PEER_LIST_INVALID") << c.name;
    }
    EXPECT_EQ(applied_.size(), c.ok ? 1u : 0u) << c.name;
    for (const auto& d : c.devices) {
      // The gateway is new for each case, so an admitted address can only come from this list.
      EXPECT_EQ(gateway_->Peers().Admits(d.Address), c.ok) << c.name;
    }
  }
}

// The pass puts the devices in order of id before it compares and applies, so "b", "ab", "a"
// arrives at the apply as "a", "ab", "b". The second answer has other bytes but gives the same
// sorted text, so it is accepted without a second apply.
TEST_F(ReconcileTest, SortsByIdAndIgnoresListingOrder) {
  Device a = MakeDevice("a", kKeys[0], "10.240.0.5");
  Device b = MakeDevice("b", kKeys[1], "172.30.0.9");
  Device ab = MakeDevice("ab", kKeys[2], "192.168.240.7");
  hub_.AnswerDevices(PeerList{{b, ab, a}});
  ASSERT_TRUE(Pass());
  ASSERT_EQ(applied_.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& d : applied_[0].devices) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(gateway_->Fingerprint(),
            connectprotocol::Encode(PeerList{{a, ab, b}}));

  hub_.AnswerDevices(PeerList{{a, b, ab}});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(applied_.size(), 1u);

  // A carried member changing is a change.
  b.Name = "renamed";
  hub_.AnswerDevices(PeerList{{a, b, ab}});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(applied_.size(), 2u);
}

// The admitted set and the fingerprint move only after the apply has succeeded. If the fingerprint
// moved on a failure, the retry with the same answer would look unchanged and device b would never
// be admitted.
TEST_F(ReconcileTest, FailedApplyKeepsThePreviousSetAndIsRetried) {
  Device a = MakeDevice("a", kKeys[0], "10.240.0.5");
  Device b = MakeDevice("b", kKeys[1], "10.240.0.6");
  hub_.AnswerDevices(PeerList{{a}});
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(gateway_->Peers().Admits("10.240.0.6"));

  apply_error_ = "CONNECT_PEER_APPLY_FAILED";
  hub_.AnswerDevices(PeerList{{b}});
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_PEER_APPLY_FAILED");
  EXPECT_TRUE(gateway_->Peers().Admits("10.240.0.5"));
  EXPECT_FALSE(gateway_->Peers().Admits("10.240.0.6"));

  apply_error_.reset();
  ASSERT_TRUE(Pass());
  // One apply for {a}, one failed apply for {b} and its retry make three.
  EXPECT_EQ(applied_.size(), 3u);
  EXPECT_FALSE(gateway_->Peers().Admits("10.240.0.5"));
  EXPECT_TRUE(gateway_->Peers().Admits("10.240.0.6"));
}

TEST_F(ReconcileTest, AnAnswerSeenBeforeCountsOnlyAsTheLastAcceptedList) {
  // The pass ends early on an answer byte for byte the one last accepted;
  // any other answer, including one accepted earlier or one whose apply
  // failed, is judged and applied in full.
  Device a = MakeDevice("a", kKeys[0], "10.240.0.5");
  Device c = MakeDevice("c", kKeys[1], "10.240.0.6");
  const std::string first =
      "{\"data\":" + connectprotocol::Encode(PeerList{{a, c}}) + "}";
  const std::string reordered =
      "{\"data\":" + connectprotocol::Encode(PeerList{{c, a}}) + "}";
  const std::string other =
      "{\"data\":" + connectprotocol::Encode(PeerList{{c}}) + "}";
  struct Step {
    const std::string& answer;
    bool apply_fails;
    size_t applied_after;
    bool admits_a_after;
  };
  // Steps 0 to 3 hold one list in two orders and cost one apply. Step 4 tries the other list and
  // fails, so step 5 finds the accepted list still in force and applies nothing. Step 6 fails the
  // same way, step 7 sends the same bytes and this time succeeds, which drops device a. Step 8
  // brings back an answer accepted long before, and since it is no longer the last one it is
  // applied again.
  const Step steps[] = {
      {first, false, 1, true},     {first, false, 1, true},
      {reordered, false, 1, true}, {first, false, 1, true},
      {other, true, 2, true},      {first, false, 2, true},
      {other, true, 3, true},      {other, false, 4, false},
      {first, false, 5, true},     {first, false, 5, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    hub_.Answer(200, step.answer);
    if (step.apply_fails) apply_error_ = "CONNECT_PEER_APPLY_FAILED";
    auto r = Pass();
    apply_error_.reset();
    EXPECT_EQ(r ? "ok" : r.error().text(),
              step.apply_fails ? "CONNECT_PEER_APPLY_FAILED" : "ok")
        << "step " << i;
    // An unchanged answer saves the work after the request, not the request itself: each step asks
    // the hub once.
    EXPECT_EQ(hub_.requests(), static_cast<int>(i + 1)) << "step " << i;
    EXPECT_EQ(applied_.size(), step.applied_after) << "step " << i;
    EXPECT_EQ(gateway_->Peers().Admits("10.240.0.5"), step.admits_a_after)
        << "step " << i;
    // Device c is in all three answers, so its address stays admitted through each change and each
    // failed apply.
    EXPECT_TRUE(gateway_->Peers().Admits("10.240.0.6")) << "step " << i;
  }
}

TEST_F(ReconcileTest, BodyLimit) {
  const size_t limit = 33554432;
  std::string doc = "{\"data\":[]}";
  // The document is 11 bytes, so 33554421 spaces bring the body to exactly the limit, which is
  // still accepted. One more space makes the pass fail, although the document in it is the same.
  std::string exact = doc + std::string(limit - doc.size(), ' ');
  hub_.Answer(200, exact);
  EXPECT_TRUE(Pass());
  Build(hub_.url());
  hub_.Answer(200, exact + " ");
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_PEER_LIST_INVALID");
}

TEST_F(ReconcileTest, OverLongBodyIsNotReadPastOneByteOverTheLimit) {
  // A kept-alive connection goes back to the pool only once its body has
  // been read to the end. The pass may read one byte past the limit, not
  // the second one, so the connection of this answer cannot be reused.
  const size_t limit = 33554432;
  std::string doc = "{\"data\":[]}";
  hub_.KeepAlive();
  // With limit + 2 bytes, a pass that stops after limit + 1 leaves one byte unread. The test would
  // prove nothing with limit + 1, because that body would be read to its end.
  hub_.Answer(200, doc + std::string(limit + 2 - doc.size(), ' '));
  auto r = Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_PEER_LIST_INVALID");
  hub_.Answer(200, doc);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(hub_.requests(), 2);
  // Had the first body been read to its end, the second request could have gone over the same
  // connection and the count would be 1.
  EXPECT_EQ(hub_.connections(), 2);
}

}  // namespace
}  // namespace connectgateway
