// The consumer's position in its offset group (the ManageOffset option's work): where consuming
// starts, the position marked as handled and committed once per second, and bringing the Kafka
// commit and the store's position down together when the partition's offsets start again below
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"
#include "mq/mq.h"
#include "mq/mq_internal.h"
#include "mq/offset_manager.h"

namespace mq {

class OffsetPosition {
 public:
  // Makes the group's offset manager from the client's properties, fetches the group's committed
  // offset of topic/0 and, with stored.read, the store's position, and chooses the start
  // (PreferredNext). Each failure is logged with its own line and returned; *out is left empty.
  static ktserr::Err New(const std::vector<std::pair<std::string, std::string>>& clientProps,
                         const std::string& topic, const std::string& group, StoredPosition stored,
                         const ClientTuning& tuning, std::unique_ptr<OffsetPosition>* out);

  const std::string& Group() const { return group_; }
  // The offset to go on from, as chosen by New (-1: the newest).
  int64_t Next() const { return next_; }

  // Consuming starts at start (Handle): a stored position or Kafka commit that lies past it
  // (the topic was made again, a broker restored from an older copy) comes down to it, or every
  // batch from there would count as stored already and a restart would jump past what is
  // consumed from here. Fails when lowering the store's position fails.
  ktserr::Err StartAt(int64_t start);
  // The position to be committed: the offset after the last one handled (-1: none).
  int64_t Marked() const { return part_->Marked(); }
  // Raises the position to be committed to next; never lowers it. Any thread.
  void Mark(int64_t next) { part_->MarkOffset(next); }
  // Lowers the store's position to next (nothing without stored.lower).
  ktserr::Err LowerStored(int64_t next);
  // Sets the position to be committed to next, lower ones included.
  void Reset(int64_t next) { part_->ResetOffset(next); }
  // Stops the periodic commit and commits the marked position once more (OffsetManager::Close);
  // Mark goes on working, for nobody. Only the first call does anything.
  ktserr::Err Close();

 private:
  OffsetPosition(std::string topic, std::string group, StoredPosition stored)
      : topic_(std::move(topic)), group_(std::move(group)), stored_(std::move(stored)) {}

  const std::string topic_;
  const std::string group_;
  const StoredPosition stored_;
  int64_t next_ = -1;
  int64_t storedNext_ = -1;  // the store's position when it has one
  // Destruction order: part_ holds the position in memory only; offmanager_ (its commit task and
  // client) goes first.
  std::shared_ptr<PartitionOffsetManager> part_;
  std::unique_ptr<OffsetManager> offmanager_;
};

}  // namespace mq
