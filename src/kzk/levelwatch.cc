// The watched log level: GetLogLevelW, the watcher task and its unbuffered hand-off.
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "ksync/mutex.h"
#include "kzk/kzk.h"
#include "kzk/store.h"

namespace kzk {
namespace {

using std::chrono::milliseconds;

// An unbuffered channel: Send returns once Receive has taken the text.
class Channel final : public LevelChannel {
 public:
  void Send(std::string text) {
    ksync::MutexLock lock(mu_);
    while (full_) cv_.Wait(lock);
    slot_ = std::move(text);
    full_ = true;
    uint64_t mine = ++sent_;
    cv_.NotifyAll();
    while (taken_ < mine) cv_.Wait(lock);
  }

  std::string Receive() override {
    ksync::MutexLock lock(mu_);
    while (!full_) cv_.Wait(lock);
    std::string text = std::move(slot_);
    full_ = false;
    ++taken_;
    cv_.NotifyAll();
    return text;
  }

 private:
  ksync::Mutex mu_;
  ksync::CondVar cv_;
  std::string slot_ GUARDED_BY(mu_);
  bool full_ GUARDED_BY(mu_) = false;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
};

// Runs until the process ends. Each event ends the current watch; the node is read again with a
// new watch and its text sent. A failed re-read sends nothing: a missing node is awaited with a
// creation watch, other failures are retried after a pause that doubles up to 8 s.
void WatchLevel(std::shared_ptr<zk::Session> session, std::shared_ptr<Channel> ch,
                std::shared_ptr<zk::Watch> watch) {
  pthread_setname_np(pthread_self(), "kzk-levelwatch");
  const std::string path = internal::kLogLevelNode;
  milliseconds pause(1000);
  for (;;) {
    if (watch) watch->Wait();
    watch.reset();
    std::string text;
    ktserr::Err err = session->GetW(path, &text, nullptr, &watch);
    if (!err) {
      pause = milliseconds(1000);
      ch->Send(std::move(text));
      continue;
    }
    watch.reset();
    if (zk::CodeOf(err) == zk::Code::kNoNode) {
      bool exists = false;
      std::shared_ptr<zk::Watch> created;
      if (!session->ExistsW(path, &exists, nullptr, &created)) {
        // Missing: wait for its creation. Present again: read it at once.
        if (!exists) watch = std::move(created);
        continue;
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(8000));
  }
}

}  // namespace

ktserr::Err GetLogLevelW(std::string* level, std::shared_ptr<LevelChannel>* updates) {
  level->clear();
  updates->reset();
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  std::string text;
  std::shared_ptr<zk::Watch> watch;
  if (ktserr::Err err = s.session->GetW(internal::kLogLevelNode, &text, nullptr, &watch)) {
    return err;
  }
  auto ch = std::make_shared<Channel>();
  // The watcher lives until the process ends; nothing joins it.
  std::thread(WatchLevel, s.session, ch, std::move(watch)).detach();
  *level = std::move(text);
  *updates = ch;
  return {};
}

}  // namespace kzk
