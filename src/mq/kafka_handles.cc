/*
 * Wraps librdkafka for the rest of the queue code. NewConf builds configurations whose log and
 * error callbacks write to klog. TransientCode decides which client errors are logged as warnings,
 * which KafkaError values are retriable and which codes RetryTransient repeats. ListOffset and
 * QueryWatermarks read a partition's earliest and latest offsets under one deadline. DestroyWithin
 * tears a handle down on a bounded worker while a process-wide count tracks teardowns still
 * running, and MainQueueServer polls a handle on its own thread until it is destroyed.
 */
#include "mq/kafka_handles.h"

#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "klog/klog.h"
#include "ksync/bounded.h"

namespace mq {
namespace {

// Counts handle teardowns begun but not finished, including any still running after their wait ran
// out.
std::atomic<int> g_destroysUnderWay{0};

}  // namespace

bool DestroyWithin(KafkaPtr rk, std::chrono::milliseconds wait) {
  if (!rk) return true;
  // Counted before the hand-off, so DestroysUnderWay never misses a teardown that has started.
  g_destroysUnderWay.fetch_add(1, std::memory_order_acq_rel);
  // std::function copies what it holds: the handle is shared with the thread that ends it.
  auto owned = std::make_shared<KafkaPtr>(std::move(rk));
  return ksync::RunBounded("mq-destroy", std::chrono::steady_clock::now() + wait, [owned] {
    // The decrement comes after reset returns, so the count drops only once the handle is really
    // gone.
    owned->reset();
    g_destroysUnderWay.fetch_sub(1, std::memory_order_acq_rel);
  });
}

int DestroysUnderWay() { return g_destroysUnderWay.load(std::memory_order_acquire); }

void OnClientLog(const rd_kafka_t*, int level, const char* facility, const char* text) {
  klog::LogFields lf{klog::kMessageQueue, klog::kInit, {}};
  // librdkafka reports every broker failure twice: as a "FAIL" line at the level it chose
  // (error for a refused connection) and to the error callback, which classifies it. The
  // callback's line is the one that counts; the copy stays for debugging.
  if (std::strcmp(facility, "FAIL") == 0) level = LOG_DEBUG;
  // Lower syslog numbers are more severe: LOG_ERR and anything more severe log as error,
  // LOG_WARNING as warning, LOG_NOTICE and LOG_INFO as info, and anything above as debug, so
  // LOG_NOTICE logs as info.
  if (level <= LOG_ERR) {
    lf.Errorf("Kafka client %v: %v", facility, text);
  } else if (level == LOG_WARNING) {
    lf.Warnf("Kafka client %v: %v", facility, text);
  } else if (level <= LOG_INFO) {
    lf.Infof("Kafka client %v: %v", facility, text);
  } else {
    lf.Debugf("Kafka client %v: %v", facility, text);
  }
}

// Lost or slow connections, failed resolution, timeouts, a node update, and brokers, leaders or
// coordinators that are unavailable, moving or loading; anything else, including no error, is not
// transient.
bool TransientCode(rd_kafka_resp_err_t code) {
  switch (code) {
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__WAIT_COORD:
    case RD_KAFKA_RESP_ERR__NODE_UPDATE:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
    case RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
    case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
      return true;
    default:
      return false;
  }
}

bool KafkaError::Retriable() const { return TransientCode(code_); }

// Installed by NewConf; code is librdkafka's error code, which is named in the line by
// rd_kafka_err2name.
void OnClientError(rd_kafka_t*, int code, const char* reason, void*) {
  auto err = static_cast<rd_kafka_resp_err_t>(code);
  klog::LogFields lf{klog::kMessageQueue, klog::kInit, {}};
  if (TransientCode(err)) {
    lf.Warnf("Kafka client %v: %v", rd_kafka_err2name(err), reason);
  } else {
    lf.Errorf("Kafka client %v: %v", rd_kafka_err2name(err), reason);
  }
}

rd_kafka_resp_err_t RetryTransient(int retries, std::chrono::milliseconds pause,
                                   const std::function<rd_kafka_resp_err_t()>& request) {
  // The request runs once, then again after each pause while it keeps failing with a transient
  // code, at most retries more times: with retries 2 and only timeouts that is 3 calls and 2
  // pauses; a non-transient code is returned at once.
  rd_kafka_resp_err_t code = request();
  for (int retry = 0; retry < retries && code != RD_KAFKA_RESP_ERR_NO_ERROR && TransientCode(code);
       retry++) {
    std::this_thread::sleep_for(pause);
    code = request();
  }
  return code;
}

ktserr::Err KafkaErr(rd_kafka_resp_err_t code, std::string_view context) {
  std::string text = rd_kafka_err2str(code);
  // The context, when given, leads the text: a context of commit gives "commit: " followed by
  // librdkafka's description.
  if (!context.empty()) text = std::string(context) + ": " + text;
  return ktserr::Err(std::make_shared<KafkaError>(code, std::move(text)));
}

rd_kafka_resp_err_t ListOffset(rd_kafka_t* rk, const std::string& topic, int32_t partition,
                               int64_t which, std::chrono::milliseconds timeout, int64_t* offset) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* elem =
      rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
  // Passing BEGINNING or END there asks for the partition's earliest or latest offset.
  elem->offset = which;  // asked as a time stamp
  rd_kafka_resp_err_t code = rd_kafka_offsets_for_times(
      rk, list.get(), static_cast<int>(std::max<int64_t>(timeout.count(), 1)));
  // A successful call can still carry an error for the partition, so elem->err is checked before
  // the offset is read.
  if (code == RD_KAFKA_RESP_ERR_NO_ERROR) code = elem->err;
  if (code == RD_KAFKA_RESP_ERR_NO_ERROR) *offset = elem->offset;
  return code;
}

rd_kafka_resp_err_t QueryWatermarks(rd_kafka_t* rk, const std::string& topic, int32_t partition,
                                    std::chrono::milliseconds timeout, int64_t* low,
                                    int64_t* high) {
  // Both queries share one deadline: with 1000 ms and a first query that takes 700, the second
  // gets about 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  rd_kafka_resp_err_t code =
      ListOffset(rk, topic, partition, RD_KAFKA_OFFSET_BEGINNING, timeout, low);
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) return code;
  return ListOffset(rk, topic, partition, RD_KAFKA_OFFSET_END,
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    high);
}

ktserr::Err NewConf(const std::vector<std::pair<std::string, std::string>>& props, ConfPtr* out) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      // The first rejected property ends the build with librdkafka's message, and out is left
      // untouched.
      return ktserr::Errorf("Kafka client setting %s: %s", name, errstr);
    }
  }
  // Every configuration built here sends client logs and errors to OnClientLog and OnClientError.
  rd_kafka_conf_set_log_cb(conf.get(), OnClientLog);
  rd_kafka_conf_set_error_cb(conf.get(), OnClientError);
  *out = std::move(conf);
  return {};
}

// rk_ must outlive the server: the thread polls it until the destructor has joined.
MainQueueServer::MainQueueServer(rd_kafka_t* rk) : rk_(rk) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mq-events");
    while (!stop_.load(std::memory_order_acquire)) rd_kafka_poll(rk_, 200);
  });
}

MainQueueServer::~MainQueueServer() {
  // stop_ is checked only between polls, so the destructor can wait up to about one 200 ms poll
  // before join returns.
  stop_.store(true, std::memory_order_release);
  thread_.join();
}

}  // namespace mq
