// PerMessage: a one-message handler behind the batch interface.
#include <map>
#include <memory>

#include "mq/mq.h"

namespace mq {

BatchHandler PerMessage(Handler h) {
  if (!h) return {};
  // The results of messages handled in an offer that then ended Retriable: the receive task
  // offers them again (the whole batch, or a half of it), and handing them to h a second time
  // would store them twice. Dropped once a later offer got past them.
  auto earlier = std::make_shared<std::map<int64_t, ktserr::Err>>();
  return [h = std::move(h), earlier](const Batch& b, std::vector<ktserr::Err>* errs) {
    errs->clear();
    for (const Message& m : b.Messages) {
      if (auto it = earlier->find(m.Offset); it != earlier->end()) {
        errs->push_back(it->second);
        continue;
      }
      ktserr::Err err = h(m);
      if (err.Retriable()) return err;
      (*earlier)[m.Offset] = err;
      errs->push_back(std::move(err));
    }
    earlier->erase(earlier->begin(), earlier->upper_bound(b.Messages.back().Offset));
    return ktserr::Err();
  };
}

}  // namespace mq
