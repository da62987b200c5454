// The caller's hold on a hub connection for one round trip.
//
// Threads: a Lease belongs to the coroutine that made the round trip, which
// owns the leased connection and drives its socket itself. Only the end of
// the round trip's context reaches the connection from another thread,
// through HubConnection::Abort.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_LEASE_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_LEASE_H_

#include <memory>

#include "internal/context/context.h"
#include "internal/hubtransport/budget.h"
#include "internal/hubtransport/hub_connection.h"

namespace hubtransport::detail {

// A connection held by one round trip. While held, the end of the round trip's
// context aborts it. Dropping a lease that still holds its connection
// closes the connection; Done and Detach give it up without closing. The
// budget's slot that the round trip holds goes with the connection, except
// after Detach: a connection taken over is still in use, and its slot goes
// with the lease.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<HubConnection> c, uint64_t generation, bool reused,
        ctx::Context ctx);
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Drop(); }

  const std::shared_ptr<HubConnection>& conn() const { return conn_; }
  bool reused() const { return reused_; }
  const ctx::Context& context() const { return ctx_; }

  // Holds `slot` until the connection is given up (see above).
  void Hold(ConnectionBudget::Slot slot) { slot_ = std::move(slot); }
  // The round trip ended (connection pooled or closed by HubConnection itself).
  void Done();
  // The answer has been consumed whole (Head::body): ends the round trip
  // (HubConnection::Complete).
  void Complete(bool reusable);
  // Takes the connection out of the lease for good (protocol switch).
  std::shared_ptr<HubConnection> Detach();
  // Closes the connection unless the round trip has moved on.
  void Drop();

 private:
  std::shared_ptr<HubConnection> conn_;
  uint64_t generation_ = 0;
  bool reused_ = false;
  ctx::Context ctx_;
  ctx::Subscription sub_;
  ConnectionBudget::Slot slot_;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_LEASE_H_
