// The waiting halves of a request and of a watch: what a caller blocks on while the I/O thread
// works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "zk/proto.h"
#include "zk/zk.h"

namespace zk::internal {

class WatchSlot final : public Watch {
 public:
  // Delivers the event; later calls are ignored (a watch fires once).
  void Fire(Event ev);
  Event Wait() override;
  bool WaitFor(std::chrono::milliseconds timeout, Event* ev) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  Event ev_;
};

enum class WatchKind { kNone, kData, kExists };

// One request from the moment a caller makes it until its reply or failure.
struct Request {
  int32_t op = 0;
  std::string record;  // the encoded request record, without header
  int32_t xid = 0;     // set when written
  std::chrono::steady_clock::time_point queuedAt;
  // Watch to register when the reply allows it.
  WatchKind watchKind = WatchKind::kNone;
  std::string watchPath;
  std::shared_ptr<WatchSlot> watch;

  // Completion, set once by the I/O thread (or by Close).
  void Complete(ktserr::Err err);
  // Blocks until Complete; returns its error.
  ktserr::Err Await();
  // As Await, at most `timeout`; false when not completed.
  bool AwaitFor(std::chrono::milliseconds timeout);

  proto::Response resp;  // valid after a successful completion

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  ktserr::Err err_;
};

}  // namespace zk::internal
