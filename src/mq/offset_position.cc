/*
 * Holds the consumer's group position for partition 0 of one topic. New builds the offset manager
 * and its partition manager, then takes the larger of the Kafka commit and the store's position as
 * next_. StartAt later pulls both positions down to the real start. Mark, Reset and Marked pass
 * through to the partition manager, and Close shuts the manager down.
 */
#include "mq/offset_position.h"

#include "klog/klog.h"

namespace mq {
namespace {

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

}  // namespace

ktserr::Err OffsetPosition::New(const std::vector<std::pair<std::string, std::string>>& clientProps,
                                const std::string& topic, const std::string& group,
                                StoredPosition stored, const ClientTuning& tuning,
                                std::unique_ptr<OffsetPosition>* out) {
  // Emptied first, so every early return leaves *out null; on failure p is discarded together with
  // any manager already made.
  out->reset();
  std::unique_ptr<OffsetPosition> p(new OffsetPosition(topic, group, std::move(stored)));
  if (auto err = OffsetManager::New(clientProps, group, tuning, &p->offmanager_)) {
    kLog.Errorf("Error while initializing offset manager , %v\n", err);
    return err;
  }
  // Only partition 0 is managed: the position covers a single partition of the topic.
  if (auto err = p->offmanager_->ManagePartition(topic, 0, &p->part_)) {
    kLog.Errorf("Error while initializing partition offset manager for topic %v, %v\n", topic, err);
    return err;
  }
  // Kafka forgets a group's offsets after its retention, and a crash can leave the Kafka commit
  // up to a second behind the store: the greater of the two positions is the one to go on from.
  int64_t next = p->part_->NextOffset();
  if (p->stored_.read) {
    int64_t storedNext = 0;
    bool found = false;
    if (auto err = p->stored_.read(group, topic, 0, &storedNext, &found)) {
      kLog.Errorf("Error while reading the stored position of topic %v, %v\n", topic, err);
      return err;
    }
    // Kept even when lower than the commit, so StartAt can still bring the store's own position
    // down.
    if (found) p->storedNext_ = storedNext;
    // For example, commit 100 with stored 140 found gives 140, stored 90 keeps 100, and nothing
    // found keeps the commit, which may be -1.
    next = PreferredNext(next, found, storedNext);
  }
  p->next_ = next;
  kLog.Debugf("Next offset to consume %v: %v\n", p->part_->NextMetadata(), next);
  *out = std::move(p);
  return {};
}

ktserr::Err OffsetPosition::StartAt(int64_t start) {
  // Only a known stored position (storedNext_ >= 0) above start is lowered: stored 500 with start
  // 200 lowers the store to 200 and records 200.
  if (stored_.lower && storedNext_ >= 0 && start < storedNext_) {
    kLog.Errorf("Stored position %d of topic %v is past the newest offset, consuming from %d\n",
                storedNext_, topic_, start);
    if (auto err = stored_.lower(start)) return err;
    storedNext_ = start;
  }
  // NextOffset() of -1 means nothing is committed, so there is nothing to bring down.
  if (part_->NextOffset() >= 0 && start < part_->NextOffset()) {
    kLog.Errorf("Committed offset %d of topic %v is past the newest offset, consuming from %d\n",
                part_->NextOffset(), topic_, start);
    part_->ResetOffset(start);
  }
  return {};
}

ktserr::Err OffsetPosition::LowerStored(int64_t next) {
  return stored_.lower ? stored_.lower(next) : ktserr::Err();
}

ktserr::Err OffsetPosition::Close() {
  // offmanager_ is null after a successful Close, which makes later calls no-ops; a failed Close
  // keeps it, so Close can be called again.
  if (!offmanager_) return {};
  if (auto err = offmanager_->Close()) return err;
  offmanager_.reset();
  return {};
}

}  // namespace mq
