// The receive task: one record at a time to the handler, in offset order.
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "klog/klog.h"
#include "mq/consumer.h"

namespace mq {
namespace {

using std::chrono::milliseconds;

const klog::LogFields kLog{klog::MESSAGE_QUEUE, klog::INIT, {}};

constexpr size_t kBatch = 64;
constexpr milliseconds kPollWait{500};
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{10000};
constexpr milliseconds kRestartPause{2000};  // as fetch.error.backoff.ms

Message toMessage(const rd_kafka_message_t* m) {
  Message msg;
  if (m->key != nullptr) msg.Key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) msg.Value.assign(static_cast<const char*>(m->payload), m->len);
  msg.Topic = rd_kafka_topic_name(m->rkt);
  msg.Offset = m->offset;
  return msg;
}

// The handler belongs to another module: an exception it lets out ends at this boundary.
ktserr::Err callHandler(const Handler& h, Message msg) {
  try {
    return h(std::move(msg));
  } catch (const std::exception& e) {
    return ktserr::Errorf("handler threw: %s", e.what());
  } catch (...) {
    return ktserr::Plain("handler threw");
  }
}

}  // namespace

void kafkaConsumer::receiveLoop(Handler h) {
  pthread_setname_np(pthread_self(), "mq-receive");
  std::vector<messagePtr> batch;
  while (!closing_.load(std::memory_order_acquire)) {
    batch.clear();
    partconsumer_->Poll(kPollWait, kBatch, &batch);
    for (const auto& m : batch) {
      if (closing_.load(std::memory_order_acquire)) break;
      if (m->err) {
        if (consumeError(m.get())) break;  // entries after a restart point are stale
      } else if (!deliver(h, m.get())) {
        break;
      }
    }
  }
  // Entries fetched but not handled are dropped with batch: nothing after the last handled
  // record is marked, so they are read again at the next start.
  kLog.Errorf("Partition consumer message channel closed.\n");
  {
    std::lock_guard<std::mutex> lock(mu_);
    receiverDone_ = true;
  }
  wake_.notify_all();
}

bool kafkaConsumer::deliver(const Handler& h, const rd_kafka_message_t* m) {
  milliseconds backoff = kFirstRetry;
  for (int attempt = 1;; attempt++) {
    ktserr::Err err = callHandler(h, toMessage(m));  // built anew: the handler owns its copy
    if (!err) {
      if (attempt > 1) {
        kLog.Infof("Topic %v handler took offset %d at attempt %d\n", topic_, m->offset,
                   attempt);
      }
      markHandled(m->offset);
      return true;
    }
    if (attempt == 1) kLog.Errorf("error in topic %v handler\n", topic_);
    if (!err.Retriable()) return true;
    // A connection-class failure (the database is away): skipping the message would lose it,
    // so the same message is offered again, and nothing after it is taken meanwhile.
    if (attempt > 1) {
      kLog.Errorf("Topic %v handler still failing at offset %d (attempt %d), next in %v: %v\n",
                  topic_, m->offset, attempt, backoff, err);
    }
    if (!pause(backoff)) return false;
    backoff = std::min(backoff * 2, kMaxRetry);
  }
}

void kafkaConsumer::markHandled(int64_t offset) {
  offset_.store(offset, std::memory_order_release);
  if (partoffmanager_) partoffmanager_->MarkOffset(offset + 1);
}

bool kafkaConsumer::pause(milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return closing_.load(std::memory_order_acquire); });
}

bool kafkaConsumer::consumeError(const rd_kafka_message_t* m) {
  if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return false;
  kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_,
              kfmt::Sprintf("kafka: error while consuming %s/%d: %s", topic_, m->partition,
                            rd_kafka_message_errstr(m)));
  if (m->err != RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET &&
      m->err != RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE) {
    return false;  // the client retries by itself
  }
  // The position left the kept range (retention moved the oldest offset past it): go on from
  // the nearest kept offset by the same rule as at the start. The fetcher has stopped, so keep
  // trying (as the fetcher would) until it runs again or Close comes.
  for (;;) {
    int64_t start = 0;
    ktserr::Err err = resolveStart(client_.get(), topic_, m->partition, m->offset,
                                   tuning_.requestTimeout, 0, milliseconds(0), &start);
    if (!err) err = partconsumer_->Restart(start);
    if (!err) {
      kLog.Errorf("Offset %d of topic %v is out of range, consuming from %d\n", m->offset,
                  topic_, start);
      return true;
    }
    kLog.Errorf("Partition consumer error in topic %v, %v\n", topic_, err);
    if (!pause(kRestartPause)) return true;
  }
}

}  // namespace mq
