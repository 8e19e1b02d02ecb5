#include "mq/poison.h"

#include "klog/klog.h"
#include "mq/dead_letter.h"
#include "mq/guarded.h"

namespace mq {
namespace {

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

}  // namespace

bool PoisonRule::Suspect(const ktserr::Err& err) const {
  if (!policy_.probeWrite) return false;
  if (policy_.outage && policy_.outage(err)) return false;
  // A server that is read-only or full still answers pings: only a real write tells.
  return !Guarded("probe write", [&] { return policy_.probeWrite(); });
}

ktserr::Err PoisonRule::DeadLetter(int32_t partition, const Message& m,
                                   const ktserr::Err& err) const {
  const std::string dir = policy_.deadLetterDir.empty() ? "deadletter" : policy_.deadLetterDir;
  if (auto werr = AppendDeadLetter(dir, topic_, partition, m, err)) {
    kLog.Errorf("Dead-letter file of topic %v not written, offset %d waits: %v\n", topic_, m.Offset,
                werr);
    return werr;
  }
  kLog.Errorf("Dead-lettered offset %d of topic %v: %v\n", m.Offset, topic_, err);
  return {};
}

void PoisonRule::PassStored(int64_t offset) const {
  if (!policy_.passStored) return;
  // Failing, the dead-letter line stays the record: a replay sends each offset once.
  if (auto err =
          Guarded("passing the stored position", [&] { return policy_.passStored(offset); })) {
    kLog.Errorf("Stored position of topic %v not moved past dead-lettered offset %d: %v\n", topic_,
                offset, err);
  }
}

}  // namespace mq
