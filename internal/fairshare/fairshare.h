// Each device's fair share of the gateway. A device is a peer address; what
// it holds at once is counted against two bounds, so that one device
// cannot take from the others what they need:
//  - its connections open to the server (beyond the bound a new one is
//    closed as soon as it is accepted), and
//  - its exchanges in flight to the hub (beyond the bound an exchange is
//    refused before the hub is touched).
// A device over a bound costs at most one line on standard error a minute.
//
// Threads: a Ledger is shared by every io thread. Its table of accounts is
// guarded by a mutex held only to count a connection in or out (a lookup
// and an add); the exchanges of an account are counted with an atomic,
// without the mutex.
#ifndef VELNOR_INTERNAL_FAIRSHARE_FAIRSHARE_H_
#define VELNOR_INTERNAL_FAIRSHARE_FAIRSHARE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fairshare {

// What one device may hold at once. A device is often a router with many
// clients behind it, so both leave room for a busy one: 64 clients each
// with an exchange under way stay well inside them.
struct Bounds {
  uint32_t connections = 512;  // open connections to the server
  uint32_t exchanges = 128;    // exchanges in flight to the hub
};

class Ledger;

// One device's account. It lives at least as long as the device has a
// connection open (its exchanges run on its connections, so none outlives
// the last of them).
class Account {
 public:
  // The device's IPv4 address, in host byte order.
  uint32_t address() const { return address_; }

 private:
  friend class Ledger;
  friend class Connection;
  friend class InFlight;
  Account(Ledger* ledger, uint32_t address)
      : ledger_(ledger), address_(address) {}

  Ledger* const ledger_;
  const uint32_t address_;
  uint32_t connections_ = 0;  // under Ledger::mu_
  std::atomic<uint32_t> exchanges_{0};
};

// A connection counted in its device's account, until it is destroyed.
// Move-only; an empty one (a connection refused, or no ledger) counts
// nothing.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : account_(o.account_) {
    o.account_ = nullptr;
  }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  explicit operator bool() const { return account_ != nullptr; }
  // The device's account, for the connection's exchanges; null when empty.
  Account* account() const { return account_; }

 private:
  friend class Ledger;
  explicit Connection(Account* account) : account_(account) {}
  Account* account_ = nullptr;
};

// An exchange counted in flight in its device's account, until it is
// destroyed. Move-only.
class InFlight {
 public:
  // Counts an exchange of `account`'s device, unless it has as many in
  // flight as the bound allows: the result is then empty, and the refusal
  // reported. A null `account` (no ledger) is never refused.
  static InFlight Begin(Account* account);

  InFlight() = default;
  InFlight(InFlight&& o) noexcept
      : account_(o.account_), granted_(o.granted_) {
    o.account_ = nullptr;
    o.granted_ = false;
  }
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight();

  explicit operator bool() const { return granted_; }

 private:
  InFlight(Account* account, bool granted)
      : account_(account), granted_(granted) {}
  Account* account_ = nullptr;  // counted in when granted_
  bool granted_ = false;
};

class Ledger {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives one line, without its line feed; the default writes it to
  // standard error with the date and time.
  using LogFn = std::function<void(const std::string& line)>;
  // Runs on the refusing thread for every refusal, a connection's or an
  // exchange's, reported or not (for counting them).
  using RefusedFn = std::function<void()>;

  // How often one device's bound is reported at most.
  static constexpr auto kReportEvery = std::chrono::minutes(1);

  explicit Ledger(Bounds bounds = {}, LogFn log = nullptr,
                  std::function<Clock::time_point()> now = nullptr,
                  RefusedFn on_refused = nullptr);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const Bounds& bounds() const { return bounds_; }

  // Counts a new connection from `address` (host byte order). Empty when
  // the device has Bounds::connections open already: the caller closes the
  // connection at once. The refusal is reported.
  Connection Open(uint32_t address);

  // Writes "device <address>: <what>" unless a line about that device went
  // out less than kReportEvery ago.
  void Report(uint32_t address, std::string_view what);

  // Devices with a connection open, and the connections open from one.
  size_t Devices() const;
  uint32_t Connections(uint32_t address) const;
  // Accounts held, with or without connections: never many more than
  // kKeptAccounts beyond the devices connected.
  size_t AccountsHeld() const;

  // Accounts without connections are dropped once this many are held.
  static constexpr size_t kKeptAccounts = 1024;

 private:
  friend class Connection;
  friend class InFlight;
  void Close(Account* account);
  // A refusal of `address`: counted (on_refused), then reported.
  void Refuse(uint32_t address, std::string_view what);

  const Bounds bounds_;
  const LogFn log_;
  const std::function<Clock::time_point()> now_;
  const RefusedFn on_refused_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::unique_ptr<Account>> accounts_;
  size_t devices_ = 0;  // accounts with a connection open

  // When each device was last reported; entries older than kReportEvery
  // are dropped as new ones come.
  std::mutex report_mu_;
  std::unordered_map<uint32_t, Clock::time_point> reported_;
  Clock::time_point pruned_{};
};

// "10.240.0.5" for an address in host byte order.
std::string FormatAddress(uint32_t address);

}  // namespace fairshare

#endif  // VELNOR_INTERNAL_FAIRSHARE_FAIRSHARE_H_
