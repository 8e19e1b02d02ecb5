/*
 * Keeps a partition's lag figures current from three sources: fetched messages from the receive
 * task (Fetched), handled offsets from the store stage (Handled), and two threads that track the
 * newest offset. WatermarkLoop takes librdkafka's cached high watermark each interval. When that
 * has not moved or cannot be read, it sets readAsked_ under mu_ and signals wake_, so
 * OffsetReadLoop queries the leader; both paths end in NewestRead. waiting_ under waitMu_ drives
 * the lag in seconds, while UpdateLag reads the atomics newest_, next_ and newestReadAt_ from
 * whichever thread calls it. Stop sets stopping_ and joins both threads.
 */
#include "mq/partition_metrics.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

#include "klog/klog.h"

namespace mq {
namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds, only compared with other NowNs values such as newestReadAt_.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Wall-clock milliseconds since the epoch, the same scale as the message timestamps kept in
// waiting_.
int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PartitionMetrics::Gauges PartitionMetrics::NewGauges(const std::string& topic, int32_t partition) {
  metrics::Metrics& m = metrics::Service();
  const prometheus::Labels labels = metrics::PartitionLabels(topic, partition);
  Gauges g{m.handledOffset.Add(labels), m.newestOffset.Add(labels), m.lag.Add(labels),
           m.newestOffsetAge.Add(labels), m.lagSeconds.Add(labels)};
  // -1 marks the offsets and the age as not known yet; both lags start at 0.
  g.handled.Set(-1);
  g.newest.Set(-1);
  g.age.Set(-1);
  g.lag.Set(0);
  g.lagSeconds.Set(0);
  return g;
}

PartitionMetrics::PartitionMetrics(rd_kafka_t* client, std::string topic, int32_t partition,
                                   int64_t next, const ClientTuning& tuning)
    : client_(client),
      topic_(std::move(topic)),
      partition_(partition),
      interval_(tuning.watermarkInterval),
      readTimeout_(tuning.watermarkTimeout),
      gauges_(NewGauges(topic_, partition_)),
      next_(next) {
  // Started in the body, after every member is initialized, because both loops read them at once.
  watermarks_ = std::thread([this] { WatermarkLoop(); });
  offsetReader_ = std::thread([this] { OffsetReadLoop(); });
}

// Joining here, before the members are destroyed, keeps the threads from using freed state.
PartitionMetrics::~PartitionMetrics() { Stop(); }

void PartitionMetrics::UpdateLag() {
  const int64_t newest = newest_.load(std::memory_order_acquire);
  const int64_t next = next_.load(std::memory_order_acquire);
  const int64_t readAt = newestReadAt_.load(std::memory_order_acquire);
  // A reading older than two ticks and a read's time-out no longer tells the backlog: the lag
  // keeps its last value (the age gauge says how old it is).
  const auto fresh = 2 * interval_ + readTimeout_;
  // With an interval of 1 s and a timeout of 500 ms, for example, a reading older than 2.5 s
  // leaves the lag unchanged.
  if (newest < 0 || next < 0 || readAt < 0 ||
      NowNs() - readAt > std::chrono::duration_cast<std::chrono::nanoseconds>(fresh).count()) {
    return;
  }
  // The newest offset may be up to a tick old: the consumer can be past it.
  gauges_.lag.Set(static_cast<double>(std::max<int64_t>(0, newest - next)));
}

void PartitionMetrics::Fetched(const std::vector<MessagePtr>& fetched) {
  ksync::MutexLock lock(waitMu_);
  for (const MessagePtr& m : fetched) {
    if (m->err) continue;
    // An offset at or below the last one waiting means the position went back, so the whole list
    // is dropped: waiting 10..15 and then 12 arriving leaves only 12.
    if (!waiting_.empty() && m->offset <= waiting_.back().first) waiting_.clear();
    rd_kafka_timestamp_type_t type;
    int64_t ts = rd_kafka_message_timestamp(m.get(), &type);
    if (ts < 0) ts = EpochMs();  // no timestamp: waiting from now on at least
    waiting_.emplace_back(m->offset, ts);
  }
}

void PartitionMetrics::Handled(int64_t offset) {
  next_.store(offset + 1, std::memory_order_release);
  gauges_.handled.Set(static_cast<double>(offset));
  {
    ksync::MutexLock lock(waitMu_);
    while (!waiting_.empty() && waiting_.front().first <= offset) waiting_.pop_front();
  }
  UpdateLag();
}

void PartitionMetrics::UpdateLagSeconds() {
  const auto now = Clock::now();
  std::optional<int64_t> oldest;
  {
    ksync::MutexLock lock(waitMu_);
    if (!waiting_.empty()) oldest = waiting_.front().second;
  }
  if (oldest) {
    // A waiting timestamp 4 s old gives 4.0; a timestamp in the future is clamped to 0.
    lagSeconds_ = std::max(0.0, static_cast<double>(EpochMs() - *oldest) / 1000.0);
  } else if (gauges_.lag.Value() > 0) {
    // Events wait on the broker that no fetch has brought yet: at least as long as before.
    lagSeconds_ += std::chrono::duration<double>(now - lagSecondsAt_).count();
  } else {
    lagSeconds_ = 0;
  }
  // Updated every tick, so the growth branch adds only the time since the previous tick.
  lagSecondsAt_ = now;
  gauges_.lagSeconds.Set(lagSeconds_);
}

void PartitionMetrics::NewestRead(int64_t high) {
  int64_t newest = newest_.load(std::memory_order_acquire);
  // The compare-exchange loop raises newest_ to high but never lowers it; on failure newest is
  // reloaded and compared again.
  while (high > newest && !newest_.compare_exchange_weak(newest, high)) {
  }
  newestReadAt_.store(NowNs(), std::memory_order_release);
  // The max covers a concurrent raise that left newest_ above high, so the gauge never shows a
  // lower value.
  gauges_.newest.Set(static_cast<double>(std::max(high, newest)));
  UpdateLag();
}

void PartitionMetrics::WatermarkLoop() {
  pthread_setname_np(pthread_self(), "mq-watermark");
  constexpr std::chrono::milliseconds kGaugeTick{250};
  int64_t cached = -1;  // the fetch replies' high watermark at the last tick
  lagSecondsAt_ = Clock::now();
  auto readDue = Clock::now();
  for (;;) {
    if (Clock::now() >= readDue) {
      readDue = Clock::now() + interval_;
      int64_t low = 0, high = -1;
      if (rd_kafka_get_watermark_offsets(client_, topic_.c_str(), partition_, &low, &high) ==
              RD_KAFKA_RESP_ERR_NO_ERROR &&
          high >= 0 && high != cached) {
        cached = high;
        NewestRead(high);
      } else {
        {
          ksync::MutexLock lock(mu_);
          // Set under mu_ so that OffsetReadLoop, checking the flag under the same mutex, cannot
          // miss it.
          readAsked_ = true;
        }
        wake_.NotifyAll();
      }
    }
    if (const int64_t at = newestReadAt_.load(std::memory_order_acquire); at >= 0) {
      gauges_.age.Set(static_cast<double>(NowNs() - at) / 1e9);
    }
    UpdateLagSeconds();
    // Wakes every 250 ms for the gauges, and no later than the next read is due.
    const auto until = std::min(Clock::now() + kGaugeTick, readDue);
    ksync::MutexLock lock(mu_);
    // Leaves the wait on stopping_ or when WaitUntil returns false; any other wake-up, such as its
    // own read request, waits again for the same deadline.
    while (!stopping_) {
      if (!wake_.WaitUntil(lock, until)) break;
    }
    if (stopping_) return;
  }
}

void PartitionMetrics::OffsetReadLoop() {
  pthread_setname_np(pthread_self(), "mq-offsets");
  const klog::LogFields log{klog::kMessageQueue, klog::kInit, {}};
  for (;;) {
    {
      ksync::MutexLock lock(mu_);
      while (!readAsked_ && !stopping_) wake_.Wait(lock);
      if (stopping_) return;
      // Cleared before the read, so an ask that arrives while the read runs leads to another one.
      readAsked_ = false;
    }
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t code =
        QueryWatermarks(client_, topic_, partition_, readTimeout_, &low, &high);
    if (code == RD_KAFKA_RESP_ERR_NO_ERROR) {
      NewestRead(high);
    } else {
      // The figures kept grow older; the lag stays as last computed.
      log.Debugf("Newest offset of topic %v not read: %v\n", topic_,
                 KafkaErr(code, "reading the offsets of " + topic_));
    }
  }
}

void PartitionMetrics::RequestStop() {
  {
    ksync::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
}

void PartitionMetrics::Stop() {
  RequestStop();
  if (watermarks_.joinable()) watermarks_.join();
  if (offsetReader_.joinable()) offsetReader_.join();  // after its read in progress
}

}  // namespace mq
