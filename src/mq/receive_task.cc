// The receive task: the records fetched so far to the handler in batches, in offset order.
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "klog/klog.h"
#include "mq/consumer.h"
#include "mq/dead_letter.h"

namespace mq {
namespace {

using std::chrono::milliseconds;

const klog::LogFields kLog{klog::MESSAGE_QUEUE, klog::INIT, {}};

// Batch bounds: well under a database packet (max_allowed_packet is 16 MiB by default; the store
// splits a statement at 3/4 of it anyway), and few enough rows that one transaction stays short.
// Each batch pays a fixed 2-3 ms (START TRANSACTION, the locked position read and its update, the
// COMMIT's log sync). A backlog of mixed events drained at 0.80-0.83 of the array-binding ceiling
// with 2,000 messages, 0.82-0.94 with 3,000 (peak RSS 59-61 MiB) and 0.87-1.02 with 4,000, whose
// batches in flight took the peak RSS to 62-63 MiB, too near the 64 MiB the service keeps to.
constexpr size_t kMaxBatchMessages = 3000;
constexpr size_t kMaxBatchBytes = 4 << 20;  // of values
constexpr milliseconds kPollWait{500};
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{10000};
constexpr milliseconds kRestartPause{2000};  // as fetch.error.backoff.ms
// Failed attempts in a row before a batch, or a lone message, counts as a poison suspect.
constexpr int kPoisonAttempts = 3;

Message toMessage(const rd_kafka_message_t* m) {
  Message msg;
  if (m->key != nullptr) msg.Key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) msg.Value.assign(static_cast<const char*>(m->payload), m->len);
  msg.Topic = rd_kafka_topic_name(m->rkt);
  msg.Offset = m->offset;
  return msg;
}

// The handler and the probe belong to other modules: an exception they let out ends at this
// boundary, as a "try again" failure (a handler that threw, std::bad_alloc mid-batch say, may
// have stored nothing: the batch is offered again, never passed).
template <class F>
ktserr::Err guarded(const char* what, const F& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return ktserr::Retriable(kfmt::Sprintf("%s threw: %s", what, e.what()));
  } catch (...) {
    return ktserr::Retriable(kfmt::Sprintf("%s threw", what));
  }
}

// The messages [from, to) of b as a batch of their own.
Batch part(const Batch& b, size_t from, size_t to) {
  Batch out{b.Group, b.Topic, b.Partition, {}};
  out.Messages.assign(b.Messages.begin() + static_cast<std::ptrdiff_t>(from),
                      b.Messages.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

}  // namespace

void kafkaConsumer::receiveLoop() {
  pthread_setname_np(pthread_self(), "mq-receive");
  std::deque<messagePtr> pending;  // fetched, not handed over yet
  std::vector<messagePtr> fetched;
  while (!closing_.load(std::memory_order_acquire)) {
    // Top up with what the fetcher holds already; wait only when nothing is in hand.
    if (pending.size() < kMaxBatchMessages) {
      fetched.clear();
      partconsumer_->Poll(pending.empty() ? kPollWait : milliseconds(0),
                          kMaxBatchMessages - pending.size(), &fetched);
      if (gauges_) noteFetched(fetched);
      for (auto& m : fetched) pending.push_back(std::move(m));
    }
    if (pending.empty()) continue;
    if (pending.front()->err) {
      messagePtr m = std::move(pending.front());
      pending.pop_front();
      // A restart moves the positions: the batches before it are stored and marked first.
      if (restarts(m.get()) && !awaitStoreIdle()) break;
      if (consumeError(m.get())) pending.clear();  // entries before a restart point are stale
      continue;
    }
    // At most one batch ahead of the store stage: the next is taken once the last was.
    if (!awaitSlot()) break;
    Batch b = takeBatch(&pending);
    if (prepare_) {
      // Made while the store stage writes the batch before; an exception leaves it to the
      // handler.
      try {
        b.Prepared = prepare_(b);
      } catch (...) {
        b.Prepared.reset();
      }
    }
    if (!handOver(std::move(b))) break;
  }
  // Entries fetched but not handled are dropped with pending (and a batch prepared ahead with the
  // store stage): nothing after the last batch stored is marked, so they are read again at the
  // next start.
  kLog.Errorf("Partition consumer message channel closed.\n");
  {
    ksync::MutexLock lock(mu_);
    receiveDone_ = true;
  }
  wake_.NotifyAll();
}

bool kafkaConsumer::awaitSlot() {
  ksync::MutexLock lock(mu_);
  while (ahead_ && !closing_.load(std::memory_order_acquire)) wake_.Wait(lock);
  return !closing_.load(std::memory_order_acquire);
}

bool kafkaConsumer::handOver(Batch b) {
  {
    ksync::MutexLock lock(mu_);
    if (closing_.load(std::memory_order_acquire)) return false;
    ahead_ = std::move(b);
  }
  wake_.NotifyAll();
  return true;
}

bool kafkaConsumer::awaitStoreIdle() {
  ksync::MutexLock lock(mu_);
  while ((ahead_ || storing_) && !closing_.load(std::memory_order_acquire)) wake_.Wait(lock);
  return !closing_.load(std::memory_order_acquire);
}

void kafkaConsumer::storeLoop(BatchHandler h) {
  pthread_setname_np(pthread_self(), "mq-store");
  for (;;) {
    Batch b;
    {
      ksync::MutexLock lock(mu_);
      while (!ahead_ && !closing_.load(std::memory_order_acquire)) wake_.Wait(lock);
      if (closing_.load(std::memory_order_acquire)) break;
      b = std::move(*ahead_);
      ahead_.reset();
      storing_ = true;
    }
    wake_.NotifyAll();  // the receive task may hand over the next batch
    const bool goOn = offer(h, b, kPoisonAttempts);
    {
      ksync::MutexLock lock(mu_);
      storing_ = false;
    }
    wake_.NotifyAll();
    if (!goOn) break;
  }
  {
    ksync::MutexLock lock(mu_);
    ahead_.reset();  // a batch prepared ahead is dropped: it is read again at the next start
    storeDone_ = true;
  }
  wake_.NotifyAll();
}

Batch kafkaConsumer::takeBatch(std::deque<messagePtr>* pending) const {
  Batch b{group_, topic_, 0, {}};
  size_t bytes = 0;
  while (!pending->empty() && !pending->front()->err && b.Messages.size() < kMaxBatchMessages) {
    const rd_kafka_message_t* m = pending->front().get();
    if (!b.Messages.empty() && bytes + m->len > kMaxBatchBytes) break;
    bytes += m->len;
    b.Partition = m->partition;
    b.Messages.push_back(toMessage(m));
    pending->pop_front();
  }
  return b;
}

bool kafkaConsumer::offer(const BatchHandler& h, const Batch& b, int splitAfter) {
  const int64_t first = b.Messages.front().Offset;
  const bool alone = b.Messages.size() == 1;
  milliseconds backoff = kFirstRetry;
  std::vector<ktserr::Err> errs;
  for (int attempt = 1;; attempt++) {
    errs.clear();
    ktserr::Err err = guarded("handler", [&] { return h(b, &errs); });
    if (!err.Retriable()) {
      if (!err && attempt > 1) {
        kLog.Infof("Topic %v handler took offset %d at attempt %d\n", topic_, first, attempt);
      }
      taken(b, err, errs);
      metrics::Service().messagesConsumed.Increment(static_cast<double>(b.Messages.size()));
      return true;
    }
    // Nothing of the batch was stored. Skipping it would lose it, so the same batch is offered
    // again and nothing after it is taken meanwhile, unless it looks like poison: the store
    // takes other writes, yet this batch keeps failing.
    if (attempt >= (alone ? kPoisonAttempts : splitAfter) && poisonSuspect(err)) {
      if (!alone) {
        size_t mid = b.Messages.size() / 2;
        return offer(h, part(b, 0, mid), 1) && !closing_.load(std::memory_order_acquire) &&
               offer(h, part(b, mid, b.Messages.size()), 1);
      }
      if (!deadLetter(b, err)) {
        passStored(first);
        metrics::Service().deadLettered.Increment();
        metrics::Service().messagesConsumed.Increment();
        markHandled(first);
        return true;
      }
    }
    if (attempt == 1) {
      kLog.Errorf("error in topic %v handler\n", topic_);
    } else {
      kLog.Errorf("Topic %v handler still failing at offset %d (attempt %d), next in %v: %v\n",
                  topic_, first, attempt, backoff, err);
    }
    if (!pause(backoff)) return false;
    backoff = std::min(backoff * 2, kMaxRetry);
  }
}

void kafkaConsumer::taken(const Batch& b, const ktserr::Err& err,
                          const std::vector<ktserr::Err>& errs) {
  // A non-retriable return breaks the handler's contract; it is taken as every message's error.
  for (size_t i = 0; i < b.Messages.size(); i++) {
    if (err || (i < errs.size() && errs[i])) kLog.Errorf("error in topic %v handler\n", topic_);
  }
  markHandled(b.Messages.back().Offset);
}

bool kafkaConsumer::poisonSuspect(const ktserr::Err& err) const {
  if (!poison_ || !poison_->probeWrite) return false;
  if (poison_->outage && poison_->outage(err)) return false;
  // A server that is read-only or full still answers pings: only a real write tells.
  return !guarded("probe write", [&] { return poison_->probeWrite(); });
}

ktserr::Err kafkaConsumer::deadLetter(const Batch& b, const ktserr::Err& err) {
  const Message& m = b.Messages.front();
  std::string dir = poison_->deadLetterDir.empty() ? "deadletter" : poison_->deadLetterDir;
  if (auto werr = appendDeadLetter(dir, topic_, b.Partition, m, err)) {
    kLog.Errorf("Dead-letter file of topic %v not written, offset %d waits: %v\n", topic_, m.Offset,
                werr);
    return werr;
  }
  kLog.Errorf("Dead-lettered offset %d of topic %v: %v\n", m.Offset, topic_, err);
  return {};
}

void kafkaConsumer::passStored(int64_t offset) {
  if (!poison_->passStored) return;
  // Failing, the dead-letter line stays the record: a replay sends each offset once.
  if (auto err =
          guarded("passing the stored position", [&] { return poison_->passStored(offset); })) {
    kLog.Errorf("Stored position of topic %v not moved past dead-lettered offset %d: %v\n", topic_,
                offset, err);
  }
}

void kafkaConsumer::markHandled(int64_t offset) {
  offset_.store(offset, std::memory_order_release);
  if (partoffmanager_) partoffmanager_->MarkOffset(offset + 1);
  if (gauges_) {
    next_.store(offset + 1, std::memory_order_release);
    gauges_->handled.Set(static_cast<double>(offset));
    noteStored(offset);
    updateLag();
  }
}

bool kafkaConsumer::pause(milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  ksync::MutexLock lock(mu_);
  while (!closing_.load(std::memory_order_acquire)) {
    if (!wake_.WaitUntil(lock, deadline)) return !closing_.load(std::memory_order_acquire);
  }
  return false;
}

bool kafkaConsumer::restarts(const rd_kafka_message_t* m) {
  return m->err == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET ||
         m->err == RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE;
}

bool kafkaConsumer::consumeError(const rd_kafka_message_t* m) {
  if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return false;
  kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_,
              kfmt::Sprintf("kafka: error while consuming %s/%d: %s", topic_, m->partition,
                            rd_kafka_message_errstr(m)));
  if (!restarts(m)) return false;  // the client retries by itself
  // The position left the kept range (retention moved the oldest offset past it): go on from
  // the nearest kept offset by the same rule as at the start. The fetcher has stopped, so keep
  // trying (as the fetcher would) until it runs again or Close comes.
  for (;;) {
    int64_t start = 0;
    ktserr::Err err = resolveStart(client_.get(), topic_, m->partition, m->offset,
                                   tuning_.requestTimeout, 0, milliseconds(0), &start);
    // Restarting below the position kept (the topic was made again): the store's position and
    // the Kafka commit come down with it, or every batch from there would count as stored
    // already and the next start would jump past what is consumed from here.
    const int64_t held = partoffmanager_ ? partoffmanager_->Marked() : -1;
    const bool down = !err && start < held;
    if (down && lowerStored_) err = lowerStored_(start);
    if (!err) err = partconsumer_->Restart(start);
    if (!err) {
      kLog.Errorf("Offset %d of topic %v is out of range, consuming from %d\n", m->offset, topic_,
                  start);
      if (down) {
        kLog.Errorf("Positions of topic %v moved down from %d to %d\n", topic_, held, start);
        partoffmanager_->ResetOffset(start);
        next_.store(start, std::memory_order_release);
      }
      return true;
    }
    kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_, err);
    if (!pause(kRestartPause)) return true;
  }
}

}  // namespace mq
