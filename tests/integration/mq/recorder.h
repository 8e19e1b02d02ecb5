// A handler that records what it was given and answers as the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ksync/mutex.h"
#include "mq/mq.h"

namespace mqit {

class Recorder {
 public:
  // decide answers each call; by default every message is accepted.
  std::function<ktserr::Err(const mq::Message&)> decide;

  // A batch handler that answers one message at a time, in order: a Retriable() answer is the
  // batch's (the messages after it are not looked at), any other is that message's error.
  mq::BatchHandler Handler() {
    return [this](const mq::Batch& b, std::vector<ktserr::Err>* errs) {
      errs->clear();
      for (const mq::Message& m : b.messages) {
        ktserr::Err err = decide ? decide(m) : ktserr::Err();
        {
          ksync::MutexLock lock(mu_);
          seen_.push_back(m);
        }
        if (err.Retriable()) return err;
        errs->push_back(std::move(err));
      }
      return ktserr::Err();
    };
  }
  std::vector<mq::Message> Seen() {
    ksync::MutexLock lock(mu_);
    return seen_;
  }
  std::vector<int64_t> Offsets() {
    std::vector<int64_t> out;
    for (const auto& m : Seen()) out.push_back(m.Offset);
    return out;
  }
  size_t Count() { return Seen().size(); }

 private:
  ksync::Mutex mu_;
  std::vector<mq::Message> seen_ GUARDED_BY(mu_);
};

}  // namespace mqit
