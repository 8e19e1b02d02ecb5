// The connection pool: hands out connections one caller at a time, opens new ones up to a limit,
// keeps a few idle ones and retires old ones. Internal to the store.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "db/conn.h"
#include "ksync/mutex.h"

namespace db {

struct PoolLimits {
  int maxOpen = 150;
  int maxIdle = 10;
  std::chrono::seconds maxLifetime{300};
};

class Pool {
 public:
  explicit Pool(std::unique_ptr<Connector> connector, PoolLimits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetLimits(PoolLimits limits);

  // Runs fn on a pooled connection. An idle connection whose peer has gone is dropped before
  // fn sees it and another one is taken or opened; blocks while maxOpen connections are busy.
  // fn's error comes back unchanged; the connection is kept unless it says it is broken.
  // After Close, fails without opening anything.
  ktserr::Err With(const std::function<ktserr::Err(Conn&)>& fn) EXCLUDES(mu_);

  // Runs fn on a connection opened for it (never an idle one), which then joins the pool.
  ktserr::Err WithFresh(const std::function<ktserr::Err(Conn&)>& fn) EXCLUDES(mu_);

  // Runs fn on every idle connection (the caller makes sure none is busy).
  void ForEachIdle(const std::function<void(Conn&)>& fn);

  // Closes the idle connections; later calls of With fail. Busy connections are closed when
  // they come back.
  void Close();

  // Open connections (idle and busy), for tests.
  int OpenCount();

 private:
  struct Entry {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
  };
  ktserr::Err Acquire(Entry* out) EXCLUDES(mu_);
  void release(Entry e) EXCLUDES(mu_);

  std::unique_ptr<Connector> connector_;
  ksync::Mutex mu_;
  ksync::CondVar freed_;
  PoolLimits limits_ GUARDED_BY(mu_);
  std::deque<Entry> idle_ GUARDED_BY(mu_);  // most recently used at the back
  int open_ GUARDED_BY(mu_) = 0;            // idle plus busy, plus those being opened
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace db
