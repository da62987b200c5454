// A bound on the hub connections that one kind of request holds at once.
//
// The exchanges of the devices share one budget, kept under what the host
// allows (source ports, descriptors), so that they can never take the
// connections that the peer-list requests need: those carry no budget and
// always find room.
//
// Threads: safe from any thread; the count is one atomic.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_BUDGET_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <functional>

namespace hubtransport {

class ConnectionBudget {
 public:
  // `on_refused` runs, on the refused request's thread, each time TryTake
  // finds the budget spent.
  explicit ConnectionBudget(size_t max, std::function<void()> on_refused = {})
      : max_(max), on_refused_(std::move(on_refused)) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // One connection's worth of the budget, given back when destroyed or
  // Reset. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : budget_(o.budget_) { o.budget_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Reset();
        budget_ = o.budget_;
        o.budget_ = nullptr;
      }
      return *this;
    }
    ~Slot() { Reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void Reset() {
      if (budget_ != nullptr) {
        budget_->in_use_.fetch_sub(1, std::memory_order_relaxed);
        budget_ = nullptr;
      }
    }

   private:
    friend class ConnectionBudget;
    explicit Slot(ConnectionBudget* b) : budget_(b) {}
    ConnectionBudget* budget_ = nullptr;
  };

  // A slot, or an empty one when `max` are held already.
  Slot TryTake() {
    size_t n = in_use_.load(std::memory_order_relaxed);
    while (n < max_) {
      if (in_use_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        return Slot(this);
      }
    }
    if (on_refused_) on_refused_();
    return Slot();
  }

  size_t max() const { return max_; }
  size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const size_t max_;
  std::atomic<size_t> in_use_{0};
  const std::function<void()> on_refused_;
};

}  // namespace hubtransport

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_BUDGET_H_
