// The poison rule: what the store stage does with a batch that keeps failing (mq.h, PoisonPolicy).
// The store stage splits a suspect batch in halves down to the one failing message; this part
// tells whether a failure is a suspect, writes the dead-letter line and moves the store's
// position past it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ktserr/ktserr.h"
#include "mq/mq.h"

namespace mq {

class PoisonRule {
 public:
  PoisonRule(PoisonPolicy policy, std::string topic)
      : policy_(std::move(policy)), topic_(std::move(topic)) {}

  // True when err is no outage and the store takes a probe write: the store works, yet this
  // batch keeps failing. Always false without a probe write. Calls the probe on the caller's
  // thread (the store stage); a probe that throws counts as a failing one.
  bool Suspect(const ktserr::Err& err) const;
  // Appends m, refused with err, to the dead-letter file of partition and logs it ("Dead-lettered
  // offset %d of topic %v: %v\n"); on a failed write logs that and returns its error, and m
  // waits.
  ktserr::Err DeadLetter(int32_t partition, const Message& m, const ktserr::Err& err) const;
  // Moves the store's position past the dead-lettered offset (the policy's passStored, when
  // set). A failure is logged, not returned: the dead-letter line stays the record.
  void PassStored(int64_t offset) const;

 private:
  const PoisonPolicy policy_;
  const std::string topic_;
};

}  // namespace mq
