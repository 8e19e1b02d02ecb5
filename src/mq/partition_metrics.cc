// The partition's metrics: the handled offset, the newest offset read from the partition's
// leader on a timer, its age, and the lag between the newest offset and the next to consume.
#include <pthread.h>

#include <algorithm>
#include <optional>

#include "klog/klog.h"
#include "mq/consumer.h"

namespace mq {

std::unique_ptr<kafkaConsumer::partitionGauges> kafkaConsumer::newGauges(const std::string& topic,
                                                                         int32_t partition) {
  metrics::Metrics& m = metrics::Service();
  const prometheus::Labels labels = metrics::PartitionLabels(topic, partition);
  auto g = std::unique_ptr<partitionGauges>(
      new partitionGauges{m.handledOffset.Add(labels), m.newestOffset.Add(labels),
                          m.lag.Add(labels), m.newestOffsetAge.Add(labels)});
  g->handled.Set(-1);
  g->newest.Set(-1);
  g->age.Set(-1);
  g->lag.Set(0);
  return g;
}

void kafkaConsumer::updateLag() {
  const int64_t newest = newest_.load(std::memory_order_acquire);
  const int64_t next = next_.load(std::memory_order_acquire);
  // The newest offset may be up to an interval old: the consumer can be past it.
  if (newest >= 0 && next >= 0) {
    gauges_->lag.Set(static_cast<double>(std::max<int64_t>(0, newest - next)));
  }
}

void kafkaConsumer::watermarkLoop() {
  pthread_setname_np(pthread_self(), "mq-watermark");
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds kAgeTick{1};
  const klog::LogFields log{klog::MESSAGE_QUEUE, klog::INIT, {}};
  auto due = Clock::now();
  std::optional<Clock::time_point> readAt;
  for (;;) {
    if (Clock::now() >= due) {
      due = Clock::now() + tuning_.watermarkInterval;
      int64_t low = 0, high = 0;
      rd_kafka_resp_err_t code =
          queryWatermarks(client_.get(), topic_, 0, tuning_.watermarkTimeout, &low, &high);
      if (code == RD_KAFKA_RESP_ERR_NO_ERROR) {
        readAt = Clock::now();
        newest_.store(high, std::memory_order_release);
        gauges_->newest.Set(static_cast<double>(high));
        updateLag();
      } else {
        // The figure kept grows older; the lag stays as last computed.
        log.Debugf("Newest offset of topic %v not read: %v\n", topic_,
                   kafkaErr(code, "reading the offsets of " + topic_));
      }
    }
    if (readAt) {
      gauges_->age.Set(std::chrono::duration<double>(Clock::now() - *readAt).count());
    }
    const auto until = std::min(Clock::now() + kAgeTick, due);
    ksync::MutexLock lock(mu_);
    while (!closing_.load(std::memory_order_acquire)) {
      if (!wake_.WaitUntil(lock, until)) break;
    }
    if (closing_.load(std::memory_order_acquire)) return;
  }
}

void kafkaConsumer::stopWatermarks() {
  if (!watermarks_.joinable()) return;
  setClosing();  // the partition consumer may be gone: no wake for it
  watermarks_.join();
}

}  // namespace mq
