// The consumer record behind mq::Consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ksync/mutex.h"
#include "metrics/metrics.h"
#include "mq/kafka_handles.h"
#include "mq/mq.h"
#include "mq/mq_internal.h"
#include "mq/offset_manager.h"
#include "mq/partition_consumer.h"

namespace mq {

using property = std::pair<std::string, std::string>;

// The client settings for consuming topic from brokers, without TLS.
std::vector<property> clientProperties(const std::string& topic, const std::string& brokers);
// The TLS settings made from the chosen files.
std::vector<property> tlsProperties(const tlsSettings& tls);

class kafkaConsumer final : public Consumer {
 public:
  kafkaConsumer(std::string topic, clientTuning tuning)
      : topic_(std::move(topic)), tuning_(std::move(tuning)) {}
  // Stops the receive task and releases every handle (no final commit: that is Close's).
  ~kafkaConsumer() override;

  ktserr::Err Handle(BatchHandler h) override;
  void CommitOffset(int64_t o) override;
  int64_t Offset() const override { return offset_.load(std::memory_order_acquire); }
  ktserr::Err Close() override;

  // Creates the client with up to three attempts: each must get an answer from a broker within
  // the metadata retries' time.
  ktserr::Err connect(std::vector<property> props);
  // The ManageOffset option's work; stored may be empty.
  ktserr::Err manageOffset(const std::string& group, const StoredPosition& stored,
                           LowerStoredPosition lower = nullptr);
  // The DeadLetter option's work.
  void setPoisonPolicy(PoisonPolicy policy) { poison_ = std::move(policy); }
  // The Prepare option's work.
  void setPreparer(BatchPreparer p) { prepare_ = std::move(p); }

 private:
  // The receive task ("mq-receive"): takes the fetched records in batches, has each prepared
  // and hands it to the store stage, at most one batch ahead of it.
  void receiveLoop();
  // The store stage ("mq-store"): offers the batches to h strictly in order, one at a time.
  void storeLoop(BatchHandler h);
  // Waits until no batch waits for the store stage; false when Close came first.
  bool awaitSlot();
  // Puts b where the store stage takes it (awaitSlot found the place free: only the receive task
  // fills it); false when Close came first.
  bool handOver(Batch b);
  // Waits until the store stage has handled every batch handed over; false when Close came first.
  bool awaitStoreIdle();
  // Whether a consumer error restarts the fetcher (a position out of range).
  static bool restarts(const rd_kafka_message_t* m);
  // Moves the records at the front of pending into a batch, within the batch bounds.
  Batch takeBatch(std::deque<messagePtr>* pending) const;
  // Offers b to h until it is taken, or Close interrupts a retry pause or a split (then returns
  // false). A batch still failing retriably after splitAfter attempts (3 for a lone message)
  // that poisonSuspect() confirms is split, or dead-lettered when it is one message.
  bool offer(const BatchHandler& h, const Batch& b, int splitAfter);
  // Logs the per-message errors of a taken batch and marks the offset after its last record.
  void taken(const Batch& b, const ktserr::Err& err, const std::vector<ktserr::Err>& errs);
  // True when err is no outage and the store takes a probe write.
  bool poisonSuspect(const ktserr::Err& err) const;
  // Writes the lone message of b to the dead-letter file and logs it; then it may be passed.
  ktserr::Err deadLetter(const Batch& b, const ktserr::Err& err);
  // Logs a consumer error; after an out-of-range position restarts the fetcher at the nearest
  // kept offset and returns true.
  bool consumeError(const rd_kafka_message_t* m);
  void markHandled(int64_t offset);
  // Moves the store's position past a dead-lettered offset (the policy's passStored), logging a
  // failure.
  void passStored(int64_t offset);
  // Waits d; false when Close interrupted the wait.
  bool pause(std::chrono::milliseconds d);
  // Sets closing_ and wakes the waits on wake_ (a retry pause, the watermark task's timer).
  void setClosing();
  // Tells the receive task to stop (interrupting a retry pause or a poll).
  void signalStop();
  // Waits up to wait for the receive task to end and joins it; false when it has not ended.
  bool awaitReceiver(std::chrono::milliseconds wait);
  // Stops the receive task and joins it, however long its handler call takes.
  void stopReceiver();

  // The partition's metrics (partition_metrics.cc).
  struct partitionGauges {
    prometheus::Gauge& handled;
    prometheus::Gauge& newest;
    prometheus::Gauge& lag;
    prometheus::Gauge& age;
    prometheus::Gauge& lagSeconds;
  };
  // Looks up the gauges of topic/partition and sets them to "not known yet".
  static std::unique_ptr<partitionGauges> newGauges(const std::string& topic, int32_t partition);
  // Until closing_ ("mq-watermark"): every tuning_.watermarkInterval (the first at once) takes
  // the newest offset from librdkafka's cache of the fetch replies' high watermark, or, when no
  // fetch reply moved it since the last tick (the read-ahead is full while the store waits, or
  // nothing new arrived), has offsetReadLoop read it from the partition's leader; several times
  // a second keeps the newest offset's age and the lag in seconds current, also while a read
  // waits for an absent broker.
  void watermarkLoop();
  // Reads the newest offset from the partition's leader whenever watermarkLoop asks, each read
  // waiting at most tuning_.watermarkTimeout ("mq-offsets").
  void offsetReadLoop();
  // A newest offset read now: kept (never lowered), its gauge and the lag updated.
  void newestRead(int64_t high);
  // Sets the lag from the newest offset and the next offset to consume while the newest offset
  // is a recent reading; an old one leaves the lag at its last value, never a false figure.
  void updateLag();
  // The lag in seconds: how long the oldest fetched message not stored yet has waited, from its
  // timestamp; with none in hand, the last figure grows while the lag says events wait.
  void updateLagSeconds();
  // Records the fetched messages as waiting (a rewind of the position forgets the later ones).
  void noteFetched(const std::vector<messagePtr>& fetched);
  // The messages up to offset are stored (or passed): no longer waiting.
  void noteStored(int64_t offset);
  // Stops the watermark task (after its read in progress) and joins it.
  void stopWatermarks();

  const std::string topic_;
  const clientTuning tuning_;
  std::vector<property> clientProps_;
  std::string group_;                // the ManageOffset group, "" without one
  int64_t storedNext_ = -1;          // the store's position when ManageOffset found one
  LowerStoredPosition lowerStored_;  // set by ManageOffset with a lowering function
  std::optional<PoisonPolicy> poison_;
  BatchPreparer prepare_;  // may be empty
  std::atomic<int64_t> offset_{-1};

  // Destruction order (reverse of declaration): the receive task is joined in the destructor
  // body, then the partition consumer and offset managers go, and the client last.
  kafkaPtr client_;
  std::unique_ptr<mainQueueServer> events_;  // serves client_'s errors; goes before client_
  std::unique_ptr<offsetManager> offmanager_;
  std::shared_ptr<partitionOffsetManager> partoffmanager_;
  std::unique_ptr<partitionConsumer> partconsumer_;

  // Metrics of the partition: the next offset to consume and the newest one (-1: not known).
  std::unique_ptr<partitionGauges> gauges_;
  std::atomic<int64_t> next_{-1};
  std::atomic<int64_t> newest_{-1};
  // When the newest offset was last read (steady clock, ns; -1: never).
  std::atomic<int64_t> newestReadAt_{-1};
  std::thread watermarks_;
  std::thread offsetReader_;
  bool readAsked_ GUARDED_BY(mu_) = false;  // watermarkLoop asks offsetReadLoop for a read
  // Fetched messages not stored yet, oldest first: offset and timestamp (ms since the epoch).
  ksync::Mutex waitMu_;
  std::deque<std::pair<int64_t, int64_t>> waiting_ GUARDED_BY(waitMu_);
  double lagSeconds_ = 0;  // the watermark task's last figure
  std::chrono::steady_clock::time_point lagSecondsAt_;

  std::thread receiver_;
  std::thread store_;
  std::atomic<bool> closing_{false};
  ksync::Mutex mu_;      // with wake_: Close interrupting a retry pause, the hand-over between
  ksync::CondVar wake_;  // the two stages, and their end
  std::optional<Batch> ahead_ GUARDED_BY(mu_);  // handed over, not taken by the store stage yet
  bool storing_ GUARDED_BY(mu_) = false;        // the store stage is offering a batch
  bool receiveDone_ GUARDED_BY(mu_) = false;
  bool storeDone_ GUARDED_BY(mu_) = false;
  bool closed_ = false;
};

}  // namespace mq
