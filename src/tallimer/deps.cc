#include <thread>

#include "collector/collector.h"
#include "crypt/crypt.h"
#include "tallimer/tallimer.h"

namespace tallimer {

Dependencies RealDependencies() {
  Dependencies d;
  d.initKYRKeys = [] { return kcrypt::InitKYRKeys(); };
  d.instance = []() -> db::Store& { return db::Instance(); };
  d.manageOffset = [](std::string group) { return mq::ManageOffset(std::move(group)); };
  d.newConsumer = [](const std::string& topic, const mq::consopt& option,
                     std::unique_ptr<mq::Consumer>* out) {
    return mq::NewConsumer(topic, option, out);
  };
  d.handler =
      mq::PerMessage([](mq::Message m) { return collector::ProcessConsumed(std::move(m)); });
  d.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return d;
}

}  // namespace tallimer
