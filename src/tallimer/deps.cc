#include <cstdlib>
#include <thread>
#include <vector>

#include "collector/collector.h"
#include "crypt/crypt.h"
#include "tallimer/tallimer.h"

namespace tallimer {

Dependencies RealDependencies() {
  Dependencies d;
  d.initKYRKeys = [] { return kcrypt::InitKYRKeys(); };
  // The process's store, taken here only: every later step is handed it.
  d.instance = []() -> db::Store& { return db::Instance(); };
  // The position is kept in Kafka and in the store: the consumer starts at the greater one.
  d.manageOffset = [](std::string group, db::Store& store) -> mq::consopt {
    return mq::ManageOffset(
        group,
        {[&store](const std::string& g, const std::string& topic, int32_t partition, int64_t* next,
                  bool* found) { return store.ReadPosition(g, topic, partition, next, found); },
         [group, &store](int64_t next) { return store.SetPosition(group, kTopic, 0, next); }});
  };
  d.consumerOptions = [](const std::string& group, db::Store& store) {
    // A message the store can never take is set aside in the dead-letter file.
    const char* dir = std::getenv("TALLIMER_DEADLETTER_DIR");
    mq::consopt poison = mq::DeadLetter(
        mq::PoisonPolicy{[group, &store] { return store.ProbeWrite(group, kTopic, 0); },
                         [](const ktserr::Err& err) { return db::IsOutage(err); },
                         dir != nullptr ? dir : "",  // empty: the consumer's default
                         [group, &store](int64_t offset) {
                           const db::Position past{group, kTopic, 0, offset, offset + 1, {}};
                           db::BatchOutcome out;
                           return store.SaveBatch(db::Batch{}, &past, &out);
                         }});
    // Decoding and binding the next batch overlap with storing the one before.
    return std::vector<mq::consopt>{std::move(poison), mq::Prepare(collector::PrepareBatch)};
  };
  d.newConsumer = [](const std::string& topic, std::vector<mq::consopt> options,
                     std::unique_ptr<mq::Consumer>* out) {
    return mq::NewConsumer(topic, options, out);
  };
  d.handler = [](db::Store& store) -> mq::BatchHandler {
    return [dispatch = collector::Dispatch(store)](const mq::Batch& batch,
                                                   std::vector<ktserr::Err>* errs) {
      return dispatch.ProcessBatch(batch, errs);
    };
  };
  d.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return d;
}

}  // namespace tallimer
