/*
 * Counts the connections and exchanges each IPv4 address holds, and gives each count back in the
 * destructor of a move-only handle. Open finds or creates the account under mu_ and returns a
 * Connection pointing to it; InFlight::Begin then counts on that account without a lock. Both pass
 * a refusal through Refuse to Report, which limits the lines under report_mu_. The callbacks run
 * with neither mutex held. Handles keep raw pointers, so the ledger must outlive them.
 */
#include "internal/fairshare/fairshare.h"

#include <arpa/inet.h>

#include "internal/logline/logline.h"

namespace fairshare {

std::string FormatAddress(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Without the self-check, assigning a handle to itself would give its count back and leave it
    // empty.
    if (account_ != nullptr) account_->ledger_->Close(account_);
    account_ = o.account_;
    o.account_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (account_ != nullptr) account_->ledger_->Close(account_);
}

InFlight InFlight::Begin(Account* account) {
  if (account == nullptr) return InFlight(nullptr, true);
  const uint32_t bound = account->ledger_->bounds().exchanges;
  uint32_t n = account->exchanges_.load(std::memory_order_relaxed);
  // A failed swap reloads n and the bound is tested again, so the count never passes it: with 127
  // of 128 taken, two racing threads cannot both move it to 128.
  while (n < bound) {
    if (account->exchanges_.compare_exchange_weak(n, n + 1,
                                                  std::memory_order_relaxed)) {
      return InFlight(account, true);
    }
  }
  account->ledger_->Refuse(
      account->address(),
      "more than " + std::to_string(bound) +
          " exchanges in flight at once; the further ones get 503");
  return InFlight();
}

InFlight::~InFlight() {
  if (granted_ && account_ != nullptr) {
    account_->exchanges_.fetch_sub(1, std::memory_order_relaxed);
  }
}

Ledger::Ledger(Bounds bounds, LogFn log,
               std::function<Clock::time_point()> now, RefusedFn on_refused)
    : bounds_(bounds),
      log_(log ? std::move(log)
               : LogFn([](const std::string& line) {
                   logline::Diagnostic(line);
                 })),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      on_refused_(std::move(on_refused)) {}

Connection Ledger::Open(uint32_t address) {
  {
    std::lock_guard lock(mu_);
    // Accounts left without connections are kept for the device's next
    // one (a device that opens a connection per exchange would otherwise
    // cost two allocations each time) until there are many of them; the
    // sweep then costs one pass per kKeptAccounts devices gone.
    if (accounts_.size() - devices_ >= kKeptAccounts) {
      // Only accounts at zero may go, since live handles point to the others; the unique_ptr keeps
      // those in place when the map rehashes.
      std::erase_if(accounts_,
                    [](const auto& a) { return a.second->connections_ == 0; });
    }
    auto& slot = accounts_[address];
    if (!slot) slot.reset(new Account(this, address));
    if (slot->connections_ < bounds_.connections) {
      if (slot->connections_++ == 0) ++devices_;
      return Connection(slot.get());
    }
  }
  Refuse(address, "more than " + std::to_string(bounds_.connections) +
                      " connections open at once; the further ones are "
                      "closed");
  return Connection();
}

void Ledger::Close(Account* account) {
  std::lock_guard lock(mu_);
  // The account stays in the table at zero, for Open to reuse or sweep.
  if (--account->connections_ == 0) --devices_;
}

size_t Ledger::Devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

size_t Ledger::AccountsHeld() const {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

uint32_t Ledger::Connections(uint32_t address) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(address);
  return it == accounts_.end() ? 0 : it->second->connections_;
}

void Ledger::Refuse(uint32_t address, std::string_view what) {
  if (on_refused_) on_refused_();
  Report(address, what);
}

void Ledger::Report(uint32_t address, std::string_view what) {
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(report_mu_);
    // Forget the devices last reported long enough ago, at most once per
    // period, so the table holds only the devices of the last minute or two.
    if (now - pruned_ >= kReportEvery) {
      std::erase_if(reported_, [&](const auto& e) {
        return now - e.second >= kReportEvery;
      });
      pruned_ = now;
    }
    auto [it, fresh] = reported_.try_emplace(address, now);
    if (!fresh) {
      // The stored time is left alone here, so it marks the last line written, not the last
      // refusal: steady refusals after a line at 0 s stay quiet at 59 s and give another at 60 s.
      if (now - it->second < kReportEvery) return;
      it->second = now;
    }
  }
  log_("device " + FormatAddress(address) + ": " + std::string(what));
}

}  // namespace fairshare
