// The receive task: the records fetched so far to the store stage in batches, in offset order.
#include <pthread.h>

#include <algorithm>

#include "klog/klog.h"
#include "mq/offset_position.h"
#include "mq/partition_consumer.h"
#include "mq/partition_metrics.h"
#include "mq/pipeline.h"

namespace mq {
namespace {

using std::chrono::milliseconds;

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

// Batch bounds: well under a database packet (max_allowed_packet is 16 MiB by default; the store
// splits a statement at 3/4 of it anyway), and few enough rows that one transaction stays short.
// Each batch pays a fixed 2-3 ms (START TRANSACTION, the locked position read and its update, the
// COMMIT's log sync): fewer messages per batch drain a backlog more slowly, more take the peak RSS
// too near the 64 MiB the service keeps to (README, "Benchmarks", has the figures).
constexpr size_t kMaxBatchMessages = 3000;
constexpr size_t kMaxBatchBytes = 4 << 20;  // of values
constexpr milliseconds kPollWait{500};
constexpr milliseconds kRestartPause{2000};  // as fetch.error.backoff.ms

Message ToMessage(const rd_kafka_message_t* m) {
  Message msg;
  if (m->key != nullptr) msg.Key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) msg.Value.assign(static_cast<const char*>(m->payload), m->len);
  msg.Topic = rd_kafka_topic_name(m->rkt);
  msg.Offset = m->offset;
  return msg;
}

}  // namespace

void ReceiveTask::Run() {
  pthread_setname_np(pthread_self(), "mq-receive");
  std::deque<MessagePtr> pending;  // fetched, not handed over yet
  std::vector<MessagePtr> fetched;
  while (!handover_.Stopping()) {
    // Top up with what the fetcher holds already; wait only when nothing is in hand.
    if (pending.size() < kMaxBatchMessages) {
      fetched.clear();
      source_.Poll(pending.empty() ? kPollWait : milliseconds(0),
                   kMaxBatchMessages - pending.size(), &fetched);
      metrics_.Fetched(fetched);
      for (auto& m : fetched) pending.push_back(std::move(m));
    }
    if (pending.empty()) continue;
    if (pending.front()->err) {
      MessagePtr m = std::move(pending.front());
      pending.pop_front();
      // A restart moves the positions: the batches before it are stored and marked first.
      if (Restarts(m.get()) && !handover_.AwaitStoreIdle()) break;
      if (ConsumeError(m.get())) pending.clear();  // entries before a restart point are stale
      continue;
    }
    // At most one batch ahead of the store stage: the next is taken once the last was.
    if (!handover_.AwaitSlot()) break;
    Batch b = TakeBatch(&pending);
    if (prepare_) {
      // Made while the store stage writes the batch before; an exception leaves it to the
      // handler.
      try {
        b.prepared = prepare_(b);
      } catch (...) {
        b.prepared.reset();
      }
    }
    if (!handover_.Put(std::move(b))) break;
  }
  // Entries fetched but not handled are dropped with pending (and a batch prepared ahead with the
  // store stage): nothing after the last batch stored is marked, so they are read again at the
  // next start.
  kLog.Errorf("Partition consumer message channel closed.\n");
  handover_.ReceiveEnded();
}

Batch ReceiveTask::TakeBatch(std::deque<MessagePtr>* pending) const {
  Batch b{group_, topic_, 0, {}};
  size_t bytes = 0;
  while (!pending->empty() && !pending->front()->err && b.messages.size() < kMaxBatchMessages) {
    const rd_kafka_message_t* m = pending->front().get();
    if (!b.messages.empty() && bytes + m->len > kMaxBatchBytes) break;
    bytes += m->len;
    b.partition = m->partition;
    b.messages.push_back(ToMessage(m));
    pending->pop_front();
  }
  return b;
}

bool ReceiveTask::Restarts(const rd_kafka_message_t* m) {
  return m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET ||
         m->err == RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE;
}

bool ReceiveTask::ConsumeError(const rd_kafka_message_t* m) {
  if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return false;
  kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_,
              kfmt::Sprintf("kafka: error while consuming %s/%d: %s", topic_, m->partition,
                            rd_kafka_message_errstr(m)));
  if (!Restarts(m)) return false;  // the client retries by itself
  // The position left the kept range (retention moved the oldest offset past it): go on from
  // the nearest kept offset by the same rule as at the start. The fetcher has stopped, so keep
  // trying (as the fetcher would) until it runs again or Close comes.
  for (;;) {
    int64_t start = 0;
    ktserr::Err err = ResolveStart(client_, topic_, m->partition, m->offset, requestTimeout_, 0,
                                   milliseconds(0), &start);
    // Restarting below the position kept (the topic was made again): the store's position and
    // the Kafka commit come down with it, or every batch from there would count as stored
    // already and the next start would jump past what is consumed from here.
    const int64_t held = position_ ? position_->Marked() : -1;
    const bool down = !err && position_ && start < held;
    if (down) err = position_->LowerStored(start);
    if (!err) err = source_.Restart(start);
    if (!err) {
      kLog.Errorf("Offset %d of topic %v is out of range, consuming from %d\n", m->offset, topic_,
                  start);
      if (down) {
        kLog.Errorf("Positions of topic %v moved down from %d to %d\n", topic_, held, start);
        position_->Reset(start);
        metrics_.MovedTo(start);
      }
      return true;
    }
    kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_, err);
    if (!handover_.Pause(kRestartPause)) return true;
  }
}

}  // namespace mq
