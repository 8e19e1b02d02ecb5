// The store stage: each batch handed over, offered to the handler until it is taken.
#include <pthread.h>

#include <algorithm>

#include "klog/klog.h"
#include "metrics/metrics.h"
#include "mq/guarded.h"
#include "mq/offset_position.h"
#include "mq/partition_metrics.h"
#include "mq/pipeline.h"
#include "mq/poison.h"

namespace mq {
namespace {

using std::chrono::milliseconds;

const klog::LogFields kLog{klog::kMessageQueue, klog::kInit, {}};

constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{10000};
// Failed attempts in a row before a batch, or a lone message, counts as a poison suspect.
constexpr int kPoisonAttempts = 3;

// The messages [from, to) of b as a batch of their own.
Batch Part(const Batch& b, size_t from, size_t to) {
  Batch out{b.group, b.Topic, b.partition, {}};
  out.messages.assign(b.messages.begin() + static_cast<std::ptrdiff_t>(from),
                      b.messages.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

}  // namespace

void StoreStage::Run() {
  pthread_setname_np(pthread_self(), "mq-store");
  while (std::optional<Batch> b = handover_.Take()) {
    const bool goOn = Offer(*b, kPoisonAttempts);
    handover_.Done();
    if (!goOn) break;
  }
  handover_.StoreEnded();
}

bool StoreStage::Offer(const Batch& b, int splitAfter) {
  const int64_t first = b.messages.front().Offset;
  const bool alone = b.messages.size() == 1;
  milliseconds backoff = kFirstRetry;
  std::vector<ktserr::Err> errs;
  for (int attempt = 1;; attempt++) {
    errs.clear();
    ktserr::Err err = Guarded("handler", [&] { return handler_(b, &errs); });
    if (!err.Retriable()) {
      if (!err && attempt > 1) {
        kLog.Infof("Topic %v handler took offset %d at attempt %d\n", topic_, first, attempt);
      }
      Taken(b, err, errs);
      metrics::Service().messagesConsumed.Increment(static_cast<double>(b.messages.size()));
      return true;
    }
    // Nothing of the batch was stored. Skipping it would lose it, so the same batch is offered
    // again and nothing after it is taken meanwhile, unless it looks like poison: the store
    // takes other writes, yet this batch keeps failing.
    if (attempt >= (alone ? kPoisonAttempts : splitAfter) && poison_ && poison_->Suspect(err)) {
      if (!alone) {
        size_t mid = b.messages.size() / 2;
        return Offer(Part(b, 0, mid), 1) && !handover_.Stopping() &&
               Offer(Part(b, mid, b.messages.size()), 1);
      }
      if (!poison_->DeadLetter(b.partition, b.messages.front(), err)) {
        poison_->PassStored(first);
        metrics::Service().deadLettered.Increment();
        metrics::Service().messagesConsumed.Increment();
        MarkHandled(first);
        return true;
      }
    }
    if (attempt == 1) {
      kLog.Errorf("error in topic %v handler\n", topic_);
    } else {
      kLog.Errorf("Topic %v handler still failing at offset %d (attempt %d), next in %v: %v\n",
                  topic_, first, attempt, backoff, err);
    }
    if (!handover_.Pause(backoff)) return false;
    backoff = std::min(backoff * 2, kMaxRetry);
  }
}

void StoreStage::Taken(const Batch& b, const ktserr::Err& err,
                       const std::vector<ktserr::Err>& errs) {
  // A non-retriable return breaks the handler's contract; it is taken as every message's error.
  for (size_t i = 0; i < b.messages.size(); i++) {
    if (err || (i < errs.size() && errs[i])) kLog.Errorf("error in topic %v handler\n", topic_);
  }
  MarkHandled(b.messages.back().Offset);
}

void StoreStage::MarkHandled(int64_t offset) {
  offset_.store(offset, std::memory_order_release);
  if (position_) position_->Mark(offset + 1);
  metrics_.Handled(offset);
}

}  // namespace mq
