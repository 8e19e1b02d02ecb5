/*
 * Commits one partition's position for an offset group, on a task of its own. ManagePartition
 * reads the group's committed offset, builds the PartitionOffsetManager it shares with the
 * consumer, and only then starts CommitLoop. Once per second the loop sends the marked position
 * when it differs from the acknowledged one; answers come back on results_ and go through
 * OnResult, which updates the acknowledged position and the failure state. inFlight_, sentAt_,
 * failing_ and lastError_ are touched only by the task, and by Close once StopTask has joined it.
 */
#include "mq/offset_manager.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "klog/klog.h"

namespace mq {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

constexpr milliseconds kCommitInterval{1000};
// A commit still unanswered after this long is sent again (the broker may have lost it).
constexpr milliseconds kCommitResend{10000};

int ToMs(milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

// A lock-free raise: a failed compare_exchange_weak reloads held, so the loop ends once offset is
// stored or another thread has already marked at least as much. Marks of 12 and 15 against 10 end
// at 15 in either order.
void PartitionOffsetManager::MarkOffset(int64_t offset) {
  int64_t held = marked_.load(std::memory_order_relaxed);
  while (offset > held && !marked_.compare_exchange_weak(held, offset, std::memory_order_acq_rel)) {
  }
}

// Stored as given, even when lower, so the metric follows what the broker confirmed.
void PartitionOffsetManager::SetAcked(int64_t offset) {
  acked_.store(offset, std::memory_order_release);
  committed_.Set(static_cast<double>(offset));
}

OffsetManager::OffsetManager(KafkaPtr rk, QueuePtr results, std::string group,
                             const ClientTuning& tuning)
    : rk_(std::move(rk)), results_(std::move(results)), group_(std::move(group)), tuning_(tuning) {}

OffsetManager::~OffsetManager() {
  StopTask();
  results_.reset();
  // On false the client keeps running by itself; it is only logged.
  if (!DestroyWithin(std::move(rk_), tuning_.clientEndWait)) {
    kLog.Warnf(
        "The offset commit client of group %v did not end within %v; left to end by itself\n",
        group_, tuning_.clientEndWait);
  }
}

ktserr::Err OffsetManager::New(const std::vector<std::pair<std::string, std::string>>& clientProps,
                               const std::string& group, const ClientTuning& tuning,
                               std::unique_ptr<OffsetManager>* out) {
  auto props = clientProps;
  // With the default 2000 ms attempt, session.timeout.ms is 2000 and heartbeat.interval.ms is 501.
  int attemptMs = ToMs(tuning.finalCommitAttempt);
  props.insert(props.end(), {{"group.id", group},
                             {"enable.auto.commit", "false"},
                             {"enable.auto.offset.store", "false"},
                             // Commit requests time out after this, and destroying the handle
                             // waits for them: it bounds Close when the broker is away.
                             {"session.timeout.ms", std::to_string(attemptMs)},
                             {"heartbeat.interval.ms", std::to_string(attemptMs / 4 + 1)}});
  props.insert(props.end(), tuning.extra.begin(), tuning.extra.end());
  ConfPtr conf;
  if (auto err = NewConf(props, &conf)) return err;
  char errstr[512];
  KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!rk) return ktserr::Plain(errstr);
  // rd_kafka_new takes the configuration only when it succeeds; on failure conf still owns it and
  // frees it.
  conf.release();  // owned by rk now
  QueuePtr results(rd_kafka_queue_new(rk.get()));
  out->reset(new OffsetManager(std::move(rk), std::move(results), group, tuning));
  return {};
}

ktserr::Err OffsetManager::ManagePartition(const std::string& topic, int32_t partition,
                                           std::shared_ptr<PartitionOffsetManager>* out) {
  if (part_) return ktserr::Plain("the offset manager already manages a partition");
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* elem =
      rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
  // Transient errors are retried both for the whole request and for this one partition: a request
  // can succeed while elem->err holds a transient code.
  rd_kafka_resp_err_t code =
      RetryTransient(tuning_.metadataRetries, tuning_.metadataRetryPause, [&] {
        rd_kafka_resp_err_t c =
            rd_kafka_committed(rk_.get(), list.get(), ToMs(tuning_.requestTimeout));
        return c == RD_KAFKA_RESP_ERR_NO_ERROR ? elem->err : c;
      });
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaErr(code, "fetching the committed offset of group " + group_);
  }
  int64_t next = elem->offset;
  std::string meta;
  // RD_KAFKA_OFFSET_INVALID means the group has no commit here; it becomes -1, which ClampStart
  // turns into the newest offset.
  if (next == RD_KAFKA_OFFSET_INVALID) {
    next = -1;  // nothing committed: start at the newest offset
  } else if (elem->metadata != nullptr) {
    meta.assign(static_cast<const char*>(elem->metadata), elem->metadata_size);
  }
  part_ = std::make_shared<PartitionOffsetManager>(topic, partition, next, std::move(meta));
  *out = part_;
  // Started after part_ is set, because CommitLoop and CommitIfDirty read it without a check.
  task_ = std::thread([this] { CommitLoop(); });
  return {};
}

void OffsetManager::CommitLoop() {
  pthread_setname_np(pthread_self(), "mq-commit");
  auto next = steady_clock::now() + kCommitInterval;
  while (!stop_.load(std::memory_order_acquire)) {
    // The 100 ms wait bounds how late the loop notices stop_ and how far the once-a-second commit
    // can slip.
    ServeResults(milliseconds(100));
    rd_kafka_poll(rk_.get(), 0);  // the handle's own events (errors) must not pile up
    if (steady_clock::now() >= next) {
      next = steady_clock::now() + kCommitInterval;
      CommitIfDirty(false);
    }
  }
}

void OffsetManager::CommitIfDirty(bool force) {
  int64_t pos = part_->Marked();
  // Nothing is sent while the position is negative (start at newest, nothing handled yet) or
  // already acknowledged.
  if (pos < 0 || pos == part_->Acked()) return;
  auto now = steady_clock::now();
  // An unforced call waits for the answer to an earlier commit. Sent at 0 s, the ticks up to 9 s
  // skip, and the one at 10 s sends again. Close forces a send regardless.
  if (!force && inFlight_ > 0 && now - sentAt_ < kCommitResend) return;
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* elem =
      rd_kafka_topic_partition_list_add(list.get(), part_->Topic().c_str(), part_->Partition());
  elem->offset = pos;
  size_t n = std::strlen(kCommitMetadata);
  elem->metadata = std::malloc(n);  // freed by the list (librdkafka frees it with free())
  // When malloc fails, the commit goes out without metadata.
  if (elem->metadata != nullptr) {
    std::memcpy(elem->metadata, kCommitMetadata, n);
    elem->metadata_size = n;
  }
  rd_kafka_resp_err_t code =
      rd_kafka_commit_queue(rk_.get(), list.get(), results_.get(), OnResultCb, this);
  // A commit refused at once counts as a failed answer. inFlight_ is not raised, and OnResult
  // lowers it only when it is above zero.
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    OnResult(code, nullptr);
    return;
  }
  inFlight_++;
  sentAt_ = now;
}

void OffsetManager::ServeResults(milliseconds wait) {
  EventPtr ev(rd_kafka_queue_poll(results_.get(), ToMs(wait)));
  if (ev && rd_kafka_event_type(ev.get()) == RD_KAFKA_EVENT_OFFSET_COMMIT) {
    OnResult(rd_kafka_event_error(ev.get()), rd_kafka_event_topic_partition_list(ev.get()));
  }
}

void OffsetManager::OnResultCb(rd_kafka_t*, rd_kafka_resp_err_t err,
                               rd_kafka_topic_partition_list_t* offsets, void* opaque) {
  static_cast<OffsetManager*>(opaque)->OnResult(err, offsets);
}

void OffsetManager::OnResult(rd_kafka_resp_err_t err,
                             const rd_kafka_topic_partition_list_t* offsets) {
  if (inFlight_ > 0) inFlight_--;
  int64_t committed = -1;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR && offsets != nullptr) {
    for (int i = 0; i < offsets->cnt; i++) {
      const rd_kafka_topic_partition_t& p = offsets->elems[i];
      // Only this topic and partition count. Their own error overrides the request's success.
      if (p.partition != part_->Partition() || part_->Topic() != p.topic) continue;
      if (p.err) {
        err = p.err;
      } else {
        committed = p.offset;
      }
    }
  }
  // A success without a matching entry (committed stays -1) is handled as a failure.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR && committed >= 0) {
    part_->SetAcked(committed);
    // failing_ limits logging to the first failure of a run and to the first success after it.
    if (failing_) kLog.Infof("Offset commit for group %v works again at %d\n", group_, committed);
    failing_ = false;
    return;
  }
  lastError_ = KafkaErr(err, "committing the offset of group " + group_);
  if (!failing_) kLog.Errorf("Offset commit failed, %v\n", lastError_);
  failing_ = true;
}

void OffsetManager::StopTask() {
  stop_.store(true, std::memory_order_release);
  if (task_.joinable()) task_.join();
}

ktserr::Err OffsetManager::Close() {
  StopTask();
  if (!part_) return {};
  for (int attempt = 0; attempt < 4; attempt++) {
    // Checked before each of the four attempts, so an acknowledgement that arrives late ends Close
    // early.
    if (part_->Marked() < 0 || part_->Marked() == part_->Acked()) return {};
    CommitIfDirty(true);
    auto deadline = steady_clock::now() + tuning_.finalCommitAttempt;
    // Answers are served 50 ms at a time until the mark is acknowledged or the attempt's time is
    // up.
    while (steady_clock::now() < deadline && part_->Marked() != part_->Acked()) {
      ServeResults(milliseconds(50));
      rd_kafka_poll(rk_.get(), 0);  // the handle's errors, as in the commit task
    }
    inFlight_ = 0;
  }
  // A commit that still failed is logged but returns no error: its messages are only read again at
  // the next start.
  if (part_->Marked() == part_->Acked()) return {};
  kLog.Errorf("Final offset commit of %d for group %v failed, %v\n", part_->Marked(), group_,
              lastError_);
  return {};
}

}  // namespace mq
