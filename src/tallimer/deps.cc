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
  d.instance = []() -> db::Store& { return db::Instance(); };
  // The position is kept in Kafka and in the store: the consumer starts at the greater one, and
  // a message the store can never take is set aside in the dead-letter file.
  d.manageOffset = [](std::string group) -> mq::consopt {
    mq::consopt position = mq::ManageOffset(
        group,
        {[](const std::string& g, const std::string& topic, int32_t partition, int64_t* next,
            bool* found) { return db::Instance().ReadPosition(g, topic, partition, next, found); },
         [group](int64_t next) { return db::Instance().SetPosition(group, kTopic, 0, next); }});
    const char* dir = std::getenv("TALLIMER_DEADLETTER_DIR");
    mq::consopt poison = mq::DeadLetter(
        mq::PoisonPolicy{[group] { return db::Instance().ProbeWrite(group, kTopic, 0); },
                         [](const ktserr::Err& err) { return db::IsOutage(err); },
                         dir != nullptr ? dir : "",  // empty: the consumer's default
                         [group](int64_t offset) {
                           const db::Position past{group, kTopic, 0, offset, offset + 1, {}};
                           db::BatchOutcome out;
                           return db::Instance().SaveBatch(db::Batch{}, &past, &out);
                         }});
    // Decoding and binding the next batch overlap with storing the one before.
    mq::consopt prepare = mq::Prepare(collector::PrepareBatch);
    return [position, poison, prepare](mq::kafkaConsumer& c) -> ktserr::Err {
      if (ktserr::Err err = position(c)) return err;
      if (ktserr::Err err = poison(c)) return err;
      return prepare(c);
    };
  };
  d.newConsumer = [](const std::string& topic, const mq::consopt& option,
                     std::unique_ptr<mq::Consumer>* out) {
    return mq::NewConsumer(topic, option, out);
  };
  d.handler = [](const mq::Batch& batch, std::vector<ktserr::Err>* errs) {
    return collector::ProcessBatch(batch, errs);
  };
  d.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return d;
}

}  // namespace tallimer
