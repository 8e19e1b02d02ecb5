#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klog/klog.h"
#include "support/fake_store.h"
#include "tallimer/tallimer.h"

namespace {

using ktserr::Err;

// Records every call the entry makes, in order.
struct Journal {
  std::vector<std::string> calls;
};

// A store whose Init and ShutDown are journaled, and whose ShutDown can hang.
class StoreDouble : public testsupport::FakeStore {
 public:
  explicit StoreDouble(Journal& j) : j_(j) {}
  Err Init() override {
    j_.calls.push_back("Init");
    return initErr;
  }
  // Runs on a thread of its own: a hanging one records nothing in the journal.
  Err ShutDown() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!hang) {
      j_.calls.push_back("ShutDown");
      return {};
    }
    released_.wait(lock, [this] { return !hang; });
    shutDownReturned = true;
    return {};
  }
  // Lets a hanging ShutDown return.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hang = false;
    }
    released_.notify_all();
  }
  Err initErr;
  bool hang = false;  // ShutDown waits for Release (a database that does not answer)
  std::atomic<bool> shutDownReturned{false};

 private:
  Journal& j_;
  std::mutex mu_;
  std::condition_variable released_;
};

class ConsumerDouble : public mq::Consumer {
 public:
  ConsumerDouble(Journal& j, Err handleErr, Err closeErr)
      : j_(j), handleErr_(std::move(handleErr)), closeErr_(std::move(closeErr)) {}
  ~ConsumerDouble() override { j_.calls.push_back("~Consumer"); }
  Err Handle(mq::BatchHandler) override {
    j_.calls.push_back("Handle");
    return handleErr_;
  }
  Err Close() override {
    j_.calls.push_back("Close");
    return closeErr_;
  }

 private:
  Journal& j_;
  Err handleErr_, closeErr_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    klog::ResetForTest(out_);
    klog::SetLevelSource([](std::string* l, std::shared_ptr<kzk::LevelChannel>*) {
      *l = "trace";  // every line, without source positions
      return Err();
    });
    deps_.initKYRKeys = [this] {
      j_.calls.push_back("InitKYRKeys");
      Err e = keyResults_.empty() ? Err() : keyResults_.front();
      if (!keyResults_.empty()) keyResults_.erase(keyResults_.begin());
      return e;
    };
    deps_.instance = [this]() -> db::Store& { return store_; };
    // Every step after the store's is handed the store Instance gave.
    deps_.manageOffset = [this](std::string group, db::Store& s) {
      j_.calls.push_back("ManageOffset " + group);
      EXPECT_EQ(&s, &store_);
      return mq::consopt([](mq::kafkaConsumer&) { return Err(); });
    };
    deps_.consumerOptions = [this](const std::string& group, db::Store& s) {
      EXPECT_EQ(group, "tallimer");
      EXPECT_EQ(&s, &store_);
      return std::vector<mq::consopt>(2, [](mq::kafkaConsumer&) { return Err(); });
    };
    deps_.newConsumer = [this](const std::string& topic, std::vector<mq::consopt> options,
                               std::unique_ptr<mq::Consumer>* out) {
      j_.calls.push_back("NewConsumer " + topic);
      EXPECT_EQ(options.size(), 3u);  // the position's option first, then the other two
      if (newConsumerErr_) return newConsumerErr_;
      auto c = std::make_unique<ConsumerDouble>(j_, handleErr_, closeErr_);
      made_ = c.get();
      *out = std::move(c);
      return Err();
    };
    deps_.handler = [this](db::Store& s) {
      EXPECT_EQ(&s, &store_);
      return mq::BatchHandler([](const mq::Batch&, std::vector<Err>*) { return Err(); });
    };
    deps_.sleep = [this](std::chrono::milliseconds d) {
      j_.calls.push_back("sleep " + std::to_string(d.count()));
    };
    deps_.livenessPort = 0;
    deps_.diagnosticPort = 0;
  }
  void TearDown() override {
    klog::ResetForTest(nullptr);
    std::fclose(out_);
  }
  int RunWithSignal() {
    signals_.Push(SIGTERM);
    return tallimer::Run(deps_, signals_);
  }
  std::string Log() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

  Journal j_;
  StoreDouble store_{j_};
  std::vector<Err> keyResults_;
  Err newConsumerErr_, handleErr_, closeErr_;
  ConsumerDouble* made_ = nullptr;
  tallimer::Dependencies deps_;
  tallimer::TerminationQueue signals_;
  std::FILE* out_ = nullptr;
};

TEST_F(Lifecycle, OrderlyStartAndStop) {
  EXPECT_EQ(RunWithSignal(), 0);
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "Init", "ManageOffset tallimer",
                                                "NewConsumer ReportingEvents", "Handle", "Close",
                                                "ShutDown", "~Consumer"}));
  EXPECT_EQ(Log(), "level=\"debug\" msg=\"Tallimer: Initialized and starting to listen\"\n");
}

TEST_F(Lifecycle, KeyFailsThreeTimes) {
  keyResults_ = {ktserr::Plain("k0"), ktserr::Plain("k1"), ktserr::Plain("k2")};
  deps_.keyPause = std::chrono::seconds(60);
  EXPECT_EQ(RunWithSignal(), 1);
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "sleep 60000", "InitKYRKeys",
                                                "sleep 60000", "InitKYRKeys", "sleep 60000"}));
  EXPECT_EQ(Log(),
            "level=\"error\" msg=\"k0, retrying in 1m0s for the 0 time\"\n"
            "level=\"error\" msg=\"k1, retrying in 1m0s for the 1 time\"\n"
            "level=\"error\" msg=\"k2, retrying in 1m0s for the 2 time\"\n"
            "level=\"error\" msg=\"Failed to initialize the KYR key\"\n");
}

TEST_F(Lifecycle, KeySucceedsAtSecondAttempt) {
  keyResults_ = {ktserr::Plain("k0"), Err()};
  EXPECT_EQ(RunWithSignal(), 0);
  EXPECT_EQ(j_.calls.size(), 10u);
  EXPECT_EQ(j_.calls[2], "InitKYRKeys");
  EXPECT_EQ(j_.calls[3], "Init");
}

// A signal during the key retries neither cuts them short nor is lost: start-up completes and
// the service stops right after it.
TEST_F(Lifecycle, SignalDuringKeyRetriesStopsRightAfterStartUp) {
  keyResults_ = {ktserr::Plain("k0"), Err()};
  deps_.sleep = [this](std::chrono::milliseconds) {
    j_.calls.push_back("sleep");
    signals_.Push(SIGTERM);
  };
  EXPECT_EQ(tallimer::Run(deps_, signals_), 0);
  EXPECT_EQ(j_.calls,
            (std::vector<std::string>{"InitKYRKeys", "sleep", "InitKYRKeys", "Init",
                                      "ManageOffset tallimer", "NewConsumer ReportingEvents",
                                      "Handle", "Close", "ShutDown", "~Consumer"}));
}

// Each failing step: what runs after it and the exit status.
TEST_F(Lifecycle, FailedStepsRunOnlyTheShutdownStepsArrangedBefore) {
  store_.initErr = ktserr::Plain("no db");
  EXPECT_EQ(RunWithSignal(), 1);
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "Init"}));
  EXPECT_NE(Log().find("msg=\"Failed to initialize DB : no db\""), std::string::npos);

  j_.calls.clear();
  store_.initErr = Err();
  newConsumerErr_ = ktserr::Plain("no broker");
  EXPECT_EQ(RunWithSignal(), 1);
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "Init", "ManageOffset tallimer",
                                                "NewConsumer ReportingEvents", "ShutDown"}));
  EXPECT_NE(Log().find("Tallimer:Error while creating consumer for Message Queue data: no broker"),
            std::string::npos);

  // A consumer that cannot start is a failure of the run (exit 1), and it is not closed.
  j_.calls.clear();
  newConsumerErr_ = Err();
  handleErr_ = ktserr::Plain("no partition");
  EXPECT_EQ(RunWithSignal(), 1);
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "Init", "ManageOffset tallimer",
                                                "NewConsumer ReportingEvents", "Handle", "ShutDown",
                                                "~Consumer"}));
  EXPECT_NE(Log().find("Tallimer:Error while attaching handler to consume Message Queue data: no "
                       "partition"),
            std::string::npos);
}

TEST_F(Lifecycle, TakenLivenessPortIsLoggedAndTheServiceGoesOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  deps_.livenessPort = ntohs(addr.sin_port);
  EXPECT_EQ(RunWithSignal(), 1);
  close(fd);
  EXPECT_EQ(j_.calls[j_.calls.size() - 2], "ShutDown");  // consumed and stopped as usual
  EXPECT_NE(Log().find("msg=\"Unable to Start HTTP server on PORT 8088 : listen tcp :" +
                       std::to_string(deps_.livenessPort) + ": bind: Address already in use\""),
            std::string::npos)
      << Log();
}

// A Close that fails leaves its handler in a save: neither the consumer nor the store is freed,
// and the shutdown goes on to its exit step without waiting.
TEST_F(Lifecycle, ConsumerStillInASaveIsKeptAndTheStoreLeft) {
  closeErr_ = ktserr::Plain("the handler is still running");
  store_.hang = true;  // a ShutDown now would wait for that save
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunWithSignal(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"InitKYRKeys", "Init", "ManageOffset tallimer",
                                                "NewConsumer ReportingEvents", "Handle", "Close"}));
  EXPECT_NE(Log().find("level=\"error\" msg=\"Store shutdown skipped: a save is still running\""),
            std::string::npos)
      << Log();
  delete made_;  // left to the process's end by Run
}

// A store shutdown that does not return (closing statements on a server that does not answer)
// is left at the bound; the listener steps and the exit follow.
TEST_F(Lifecycle, StoreShutdownThatHangsIsLeftAtTheBound) {
  store_.hang = true;
  deps_.stopBound = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunWithSignal(), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(store_.shutDownReturned);
  EXPECT_NE(Log().find("msg=\"Store shutdown did not finish within 300ms; left as it is\""),
            std::string::npos)
      << Log();
  store_.Release();
  while (!store_.shutDownReturned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(TerminationQueue, HoldsOneSignal) {
  tallimer::TerminationQueue q;
  q.Push(SIGTERM);
  q.Push(SIGINT);
  EXPECT_EQ(q.Wait(), SIGTERM);
  EXPECT_FALSE(q.Pending());
}

}  // namespace
