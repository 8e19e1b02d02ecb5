// The pipeline from the partition consumer to the handler, in two stages: the receive task
// ("mq-receive", receive_task.cc) takes the fetched records in batches, has each prepared and
// hands it over; the store stage ("mq-store", store_stage.cc) offers the batches to the handler
// strictly in order, one at a time, and marks what was taken. The hand-over between them holds
// at most one batch, so the receive task runs at most one batch ahead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ksync/mutex.h"
#include "mq/kafka_handles.h"
#include "mq/mq.h"
#include "mq/mq_internal.h"

namespace mq {

class OffsetPosition;
class PartitionConsumer;
class PartitionMetrics;
class PoisonRule;

// The place where one batch waits for the store stage, and the stop that interrupts every wait
// of both stages. Any thread.
class HandOver {
 public:
  // The receive side. Each returns false when the stop came first.
  // Waits until no batch waits for the store stage.
  bool AwaitSlot();
  // Puts b where the store stage takes it (AwaitSlot found the place free: only the receive task
  // fills it).
  bool Put(Batch b);
  // Waits until the store stage has handled every batch handed over.
  bool AwaitStoreIdle();

  // The store side. Waits for a batch and takes it (the store stage is busy until Done); empty
  // when the stop came first.
  std::optional<Batch> Take();
  // The batch taken is handled (or left for good).
  void Done();

  // Waits d; false when the stop interrupted the wait.
  bool Pause(std::chrono::milliseconds d);
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Stops both stages: every wait above returns at once, now and later.
  void Stop();

  // A stage has ended (the store stage drops a batch waiting for it: it is read again at the next
  // start).
  void ReceiveEnded();
  void StoreEnded();
  // Waits up to wait for both stages to end; false when they have not.
  bool AwaitEnded(std::chrono::milliseconds wait);

 private:
  void Set(bool* flag);

  std::atomic<bool> stopping_{false};
  ksync::Mutex mu_;
  ksync::CondVar wake_;
  std::optional<Batch> ahead_ GUARDED_BY(mu_);  // handed over, not taken by the store stage yet
  bool storing_ GUARDED_BY(mu_) = false;        // the store stage is offering a batch
  bool receiveDone_ GUARDED_BY(mu_) = false;
  bool storeDone_ GUARDED_BY(mu_) = false;
};

// The receive task's work: the records fetched so far in batches, in offset order, each prepared
// and handed over. A consumer error is logged; an out-of-range position restarts the fetcher at
// the nearest kept offset. Ends at the stop, logging "Partition consumer message channel
// closed.\n".
class ReceiveTask {
 public:
  // Everything given outlives the task; position may be null (no offset group).
  ReceiveTask(std::string topic, std::string group, rd_kafka_t* client, PartitionConsumer& source,
              const ClientTuning& tuning, BatchPreparer prepare, OffsetPosition* position,
              PartitionMetrics& metrics, HandOver& handover)
      : topic_(std::move(topic)),
        group_(std::move(group)),
        client_(client),
        source_(source),
        requestTimeout_(tuning.requestTimeout),
        prepare_(std::move(prepare)),
        position_(position),
        metrics_(metrics),
        handover_(handover) {}

  // The task's body, on a thread of its own.
  void Run();

 private:
  // Whether a consumer error restarts the fetcher (a position out of range).
  static bool Restarts(const rd_kafka_message_t* m);
  // Moves the records at the front of pending into a batch, within the batch bounds.
  Batch TakeBatch(std::deque<MessagePtr>* pending) const;
  // Logs a consumer error; after an out-of-range position restarts the fetcher at the nearest
  // kept offset and returns true.
  bool ConsumeError(const rd_kafka_message_t* m);

  const std::string topic_;
  const std::string group_;
  rd_kafka_t* const client_;
  PartitionConsumer& source_;
  const std::chrono::milliseconds requestTimeout_;
  const BatchPreparer prepare_;  // may be empty
  OffsetPosition* const position_;
  PartitionMetrics& metrics_;
  HandOver& handover_;
};

// The store stage's work: each batch handed over is offered to the handler until it is taken;
// the retry pauses, the split and the dead-letter rule (mq.h) apply to a failing one. After a
// batch is taken, the offset after its last record is marked.
class StoreStage {
 public:
  // Everything given outlives the stage; poison and position may be null. offset is the
  // consumer's Offset().
  StoreStage(std::string topic, BatchHandler handler, const PoisonRule* poison,
             OffsetPosition* position, PartitionMetrics& metrics, std::atomic<int64_t>& offset,
             HandOver& handover)
      : topic_(std::move(topic)),
        handler_(std::move(handler)),
        poison_(poison),
        position_(position),
        metrics_(metrics),
        offset_(offset),
        handover_(handover) {}

  // The stage's body, on a thread of its own.
  void Run();

 private:
  // Offers b to the handler until it is taken, or the stop interrupts a retry pause or a split
  // (then returns false). A batch still failing retriably after splitAfter attempts (3 for a
  // lone message) that the poison rule suspects is split, or dead-lettered when it is one
  // message.
  bool Offer(const Batch& b, int splitAfter);
  // Logs the per-message errors of a taken batch and marks the offset after its last record.
  void Taken(const Batch& b, const ktserr::Err& err, const std::vector<ktserr::Err>& errs);
  void MarkHandled(int64_t offset);

  const std::string topic_;
  const BatchHandler handler_;
  const PoisonRule* const poison_;
  OffsetPosition* const position_;
  PartitionMetrics& metrics_;
  std::atomic<int64_t>& offset_;
  HandOver& handover_;
};

// The two stages on their threads, started by the constructor.
class Pipeline {
 public:
  // The stages use every part given until they end; source is woken by a stop.
  Pipeline(const std::string& topic, const std::string& group, rd_kafka_t* client,
           PartitionConsumer& source, const ClientTuning& tuning, BatchHandler handler,
           BatchPreparer prepare, const PoisonRule* poison, OffsetPosition* position,
           PartitionMetrics& metrics, std::atomic<int64_t>& offset);
  // Stops both stages and waits for them, however long the handler call in progress takes.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Tells both stages to stop (after the batch in hand, interrupting a retry pause or a poll).
  void RequestStop();
  // Waits up to wait for both stages to end and joins them; false when they have not ended.
  bool AwaitEnd(std::chrono::milliseconds wait);

 private:
  PartitionConsumer& source_;
  HandOver handover_;
  StoreStage store_;
  ReceiveTask receive_;
  // Last: they start once the stages exist, and are joined before those go.
  std::thread storeThread_;
  std::thread receiveThread_;
};

}  // namespace mq
