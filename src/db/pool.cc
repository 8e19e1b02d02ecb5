/*
 * Connections move between callers and idle_ (newest at the back), and open_ counts every
 * connection that is idle, busy or being opened; all of this is under mu_. Acquire takes the
 * newest idle connection, or reserves a slot and opens a new one outside the lock. release returns
 * a connection to idle_ or drops it, and freed_ wakes waiters whenever a slot or an idle
 * connection may have appeared. Connections leaving the pool are moved into locals, so they are
 * destroyed after mu_ is released.
 */
#include "db/pool.h"

#include <utility>
#include <vector>

namespace db {

Pool::Pool(std::unique_ptr<Connector> connector, PoolLimits limits)
    : connector_(std::move(connector)), limits_(limits) {}

Pool::~Pool() { Close(); }

void Pool::SetLimits(PoolLimits limits) {
  std::vector<Entry> surplus;
  {
    ksync::MutexLock lock(mu_);
    limits_ = limits;
    // Drops the oldest idle connections from the front until the limit holds: 10 idle with maxIdle
    // 3 drops 7 and lowers open_ by 7. NotifyAll follows because freed slots or a raised maxOpen
    // may let several waiters proceed.
    while (static_cast<int>(idle_.size()) > limits_.maxIdle) {
      surplus.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  freed_.NotifyAll();
}

ktserr::Err Pool::Acquire(Entry* out) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Entry> retired;  // closed outside the lock
  {
    ksync::MutexLock lock(mu_);
    for (;;) {
      if (closed_) return ktserr::Plain("sql: database is closed");
      if (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        // A connection that outlived its lifetime, or whose server hung up while it sat idle,
        // is replaced before any statement is sent on it.
        if (now - e.created >= limits_.maxLifetime || !e.conn->LooksAlive()) {
          --open_;
          retired.push_back(std::move(e));
          continue;
        }
        *out = std::move(e);
        return {};
      }
      // open_ includes connections still being opened, so concurrent callers together cannot pass
      // maxOpen.
      if (open_ < limits_.maxOpen) break;
      freed_.Wait(lock);
    }
    // The slot is reserved before mu_ is released, so Open runs unlocked without another caller
    // taking the same slot.
    ++open_;
  }
  retired.clear();
  Entry e;
  ktserr::Err err = connector_->Open(&e.conn);
  // A failed open gives back the reserved slot and wakes one waiter; otherwise a waiter could
  // block forever at maxOpen.
  if (err) {
    {
      ksync::MutexLock lock(mu_);
      --open_;
    }
    freed_.NotifyOne();
    return err;
  }
  e.created = std::chrono::steady_clock::now();
  *out = std::move(e);
  return {};
}

void Pool::release(Entry e) {
  Entry drop;
  {
    ksync::MutexLock lock(mu_);
    // A connection is kept only if the pool is open, the connection is reusable, idle_ has room
    // and the connection is younger than maxLifetime. Otherwise its slot is freed.
    const bool keep = !closed_ && e.conn->Reusable() &&
                      static_cast<int>(idle_.size()) < limits_.maxIdle &&
                      std::chrono::steady_clock::now() - e.created < limits_.maxLifetime;
    if (keep) {
      idle_.push_back(std::move(e));
    } else {
      --open_;
      drop = std::move(e);
    }
  }
  freed_.NotifyOne();
}

ktserr::Err Pool::With(const std::function<ktserr::Err(Conn&)>& fn) {
  Entry e;
  if (ktserr::Err err = Acquire(&e)) return err;
  ktserr::Err err = fn(*e.conn);
  release(std::move(e));
  return err;
}

// Takes a slot without consulting maxOpen or idle_, so it never waits; release then decides
// whether the connection stays.
ktserr::Err Pool::WithFresh(const std::function<ktserr::Err(Conn&)>& fn) {
  {
    ksync::MutexLock lock(mu_);
    if (closed_) return ktserr::Plain("sql: database is closed");
    ++open_;
  }
  Entry e;
  if (ktserr::Err err = connector_->Open(&e.conn)) {
    {
      ksync::MutexLock lock(mu_);
      --open_;
    }
    freed_.NotifyOne();
    return err;
  }
  e.created = std::chrono::steady_clock::now();
  ktserr::Err err = fn(*e.conn);
  release(std::move(e));
  return err;
}

void Pool::ForEachIdle(const std::function<void(Conn&)>& fn) {
  ksync::MutexLock lock(mu_);
  // fn runs while mu_ is held, so it must not call back into the pool.
  for (Entry& e : idle_) fn(*e.conn);
}

void Pool::Close() {
  std::deque<Entry> idle;
  {
    ksync::MutexLock lock(mu_);
    closed_ = true;
    // Busy connections stay counted; release drops them later because closed_ makes keep false.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  freed_.NotifyAll();
}

int Pool::OpenCount() {
  ksync::MutexLock lock(mu_);
  return open_;
}

}  // namespace db
