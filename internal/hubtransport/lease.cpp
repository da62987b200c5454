/*
 * Ties a round trip's connection to its context: the constructor subscribes an abort, and Done,
 * Complete, Detach and Drop each reset that subscription before giving the connection up. They
 * leave conn_ null, so the destructor's Drop finds no connection to close.
 */
#include "internal/hubtransport/lease.h"

namespace hubtransport::detail {

Lease::Lease(std::shared_ptr<HubConnection> c, uint64_t generation, bool reused,
             ctx::Context ctx)
    : conn_(std::move(c)),
      generation_(generation),
      reused_(reused),
      ctx_(std::move(ctx)) {
  // Weak, so the subscription alone does not keep the connection alive.
  std::weak_ptr<HubConnection> weak = conn_;
  // Runs on whichever thread ends the context; Abort is safe there.
  sub_ = ctx_.OnDone([weak, generation, ctx = ctx_] {
    auto c = weak.lock();
    if (!c) return;
    c->Abort(generation, ctx.Err().value_or(Error::Code(ctx::kCanceled)));
  });
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Must come first: it needs the old conn_ and generation_ together.
    Drop();
    conn_ = std::move(o.conn_);
    generation_ = o.generation_;
    reused_ = o.reused_;
    ctx_ = std::move(o.ctx_);
    sub_ = std::move(o.sub_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void Lease::Done() {
  sub_.Reset();
  conn_.reset();
  slot_.Reset();
}

std::shared_ptr<HubConnection> Lease::Detach() {
  // slot_ stays held here; a later Drop, at the latest the destructor's, resets it.
  sub_.Reset();
  return std::move(conn_);
}

void Lease::Complete(bool reusable) {
  sub_.Reset();
  slot_.Reset();
  if (!conn_) return;
  auto c = std::move(conn_);
  c->Complete(generation_, reusable);
}

void Lease::Drop() {
  sub_.Reset();
  slot_.Reset();
  if (!conn_) return;
  auto c = std::move(conn_);
  c->Drop(generation_);
}

}  // namespace hubtransport::detail
