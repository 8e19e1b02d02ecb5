/*
 * Couples the receive and store threads through a one-slot hand-over guarded by one mutex and one
 * condition variable. Each state change notifies every waiter, and each wait also watches the stop
 * flag, so a single Stop releases both threads. The receive side calls AwaitSlot then Put, and the
 * store side calls Take then Done. Pipeline builds both stages over the hand-over, starts their
 * threads and joins them in AwaitEnd or the destructor.
 */
#include "mq/pipeline.h"

#include "mq/partition_consumer.h"

namespace mq {

bool HandOver::AwaitSlot() {
  ksync::MutexLock lock(mu_);
  while (ahead_ && !Stopping()) wake_.Wait(lock);
  return !Stopping();
}

bool HandOver::Put(Batch b) {
  {
    ksync::MutexLock lock(mu_);
    if (Stopping()) return false;
    // Overwrites any batch still waiting, so the receive side calls AwaitSlot first.
    ahead_ = std::move(b);
  }
  wake_.NotifyAll();
  return true;
}

bool HandOver::AwaitStoreIdle() {
  ksync::MutexLock lock(mu_);
  while ((ahead_ || storing_) && !Stopping()) wake_.Wait(lock);
  return !Stopping();
}

std::optional<Batch> HandOver::Take() {
  std::optional<Batch> b;
  {
    ksync::MutexLock lock(mu_);
    while (!ahead_ && !Stopping()) wake_.Wait(lock);
    if (Stopping()) return b;
    b = std::move(ahead_);
    ahead_.reset();
    // Set in the same lock that empties the slot, so AwaitStoreIdle cannot see the stage idle
    // while the batch just taken is unhandled.
    storing_ = true;
  }
  wake_.NotifyAll();  // the receive task may hand over the next batch
  return b;
}

void HandOver::Done() {
  {
    ksync::MutexLock lock(mu_);
    storing_ = false;
  }
  wake_.NotifyAll();
}

bool HandOver::Pause(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  ksync::MutexLock lock(mu_);
  while (!Stopping()) {
    // When WaitUntil reports false the pause is over and the result is whether no stop came; any
    // other wakeup loops back to check the stop.
    if (!wake_.WaitUntil(lock, deadline)) return !Stopping();
  }
  return false;
}

void HandOver::Stop() {
  {
    ksync::MutexLock lock(mu_);
    // Stored under mu_ so a thread that has just checked Stopping() under the lock is already
    // waiting when the notify comes, and cannot miss it.
    stopping_.store(true, std::memory_order_release);
  }
  wake_.NotifyAll();
}

void HandOver::ReceiveEnded() {
  {
    ksync::MutexLock lock(mu_);
    receiveDone_ = true;
  }
  wake_.NotifyAll();
}

void HandOver::StoreEnded() {
  {
    ksync::MutexLock lock(mu_);
    ahead_.reset();  // a batch prepared ahead is dropped: it is read again at the next start
    storeDone_ = true;
  }
  wake_.NotifyAll();
}

bool HandOver::AwaitEnded(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  ksync::MutexLock lock(mu_);
  while (!receiveDone_ || !storeDone_) {
    // The flags are checked again after a timed-out wait, so stages that ended right at the
    // deadline still count.
    if (!wake_.WaitUntil(lock, deadline) && (!receiveDone_ || !storeDone_)) return false;
  }
  return true;
}

Pipeline::Pipeline(const std::string& topic, const std::string& group, rd_kafka_t* client,
                   PartitionConsumer& source, const ClientTuning& tuning, BatchHandler handler,
                   BatchPreparer prepare, const PoisonRule* poison, OffsetPosition* position,
                   PartitionMetrics& metrics, std::atomic<int64_t>& offset)
    : source_(source),
      store_(topic, std::move(handler), poison, position, metrics, offset, handover_),
      receive_(topic, group, client, source, tuning, std::move(prepare), position, metrics,
               handover_) {
  storeThread_ = std::thread([this] { store_.Run(); });
  receiveThread_ = std::thread([this] { receive_.Run(); });
}

Pipeline::~Pipeline() {
  if (!receiveThread_.joinable()) return;  // ended and joined by AwaitEnd
  RequestStop();
  receiveThread_.join();
  storeThread_.join();
}

void Pipeline::RequestStop() {
  handover_.Stop();
  source_.Wake();
}

bool Pipeline::AwaitEnd(std::chrono::milliseconds wait) {
  if (!handover_.AwaitEnded(wait)) return false;
  // An earlier call may have joined either thread already.
  if (receiveThread_.joinable()) receiveThread_.join();
  if (storeThread_.joinable()) storeThread_.join();
  return true;
}

}  // namespace mq
