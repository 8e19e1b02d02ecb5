// Owners of librdkafka's C handles and the error value for librdkafka failures.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"

namespace mq {

struct KafkaDeleter {
  // The handles never join a group, so there is no group leave to wait for (which would block
  // on an unreachable broker).
  void operator()(rd_kafka_t* rk) const {
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct TopicConfDeleter {
  void operator()(rd_kafka_topic_conf_t* c) const { rd_kafka_topic_conf_destroy(c); }
};
struct TopicDeleter {
  void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};

struct EventDeleter {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};

using KafkaPtr = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using TopicConfPtr = std::unique_ptr<rd_kafka_topic_conf_t, TopicConfDeleter>;
using TopicPtr = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using PartitionListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;
using EventPtr = std::unique_ptr<rd_kafka_event_t, EventDeleter>;

// True for the codes of a broker connection that drops and comes back: transport, timeouts,
// all brokers down, name resolution, coordinator or leader not (yet) available.
bool TransientCode(rd_kafka_resp_err_t code);

// A librdkafka failure: its error code and text. Retriable for the transient codes.
class KafkaError final : public ktserr::ErrorBase {
 public:
  KafkaError(rd_kafka_resp_err_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  bool Retriable() const override;
  rd_kafka_resp_err_t Code() const { return code_; }

 private:
  rd_kafka_resp_err_t code_;
  std::string text_;
};

// The one rule for repeating a broker request: request runs again, pause apart, up to retries
// more times while it fails with a transient code (TransientCode: a dropped connection, a
// coordinator or leader not there yet). Any other failure returns at once, as asking again gets
// the same answer (an unknown topic or group, a refused authorization). Returns the last code.
rd_kafka_resp_err_t RetryTransient(int retries, std::chrono::milliseconds pause,
                                   const std::function<rd_kafka_resp_err_t()>& request);

// An Err for code; the text is librdkafka's for the code, after "context: " when given.
ktserr::Err KafkaErr(rd_kafka_resp_err_t code, std::string_view context = {});

// One ListOffsets answer of the partition's leader, returning within about timeout (at least
// 1 ms): which is RD_KAFKA_OFFSET_BEGINNING for the oldest kept offset, RD_KAFKA_OFFSET_END for the
// next one to be written.
rd_kafka_resp_err_t ListOffset(rd_kafka_t* rk, const std::string& topic, int32_t partition,
                               int64_t which, std::chrono::milliseconds timeout, int64_t* offset);

// The partition's oldest kept offset and the next offset to be written, asked of its leader,
// returning within about timeout. rd_kafka_query_watermark_offsets() of librdkafka 2.0.2 waits
// for the leader's answer past its timeout while the broker is away (it hung Close for good):
// this asks with rd_kafka_offsets_for_times(), which keeps to it.
rd_kafka_resp_err_t QueryWatermarks(rd_kafka_t* rk, const std::string& topic, int32_t partition,
                                    std::chrono::milliseconds timeout, int64_t* low, int64_t* high);

// The log callback of every client (called from librdkafka's threads): syslog levels up to
// error are written at error, warning at warning, notice and info at info, the rest at debug;
// except the "FAIL" lines, written at debug, as each repeats a failure that OnClientError
// reports with its classified level.
void OnClientLog(const rd_kafka_t* rk, int level, const char* facility, const char* text);

// The error callback of every client: a transient failure (TransientCode) is logged as a
// warning, anything else (fatal errors, failed authentication, unknown topic or partition, TLS
// verification) as an error. librdkafka calls it from rd_kafka_poll on the client's main queue.
void OnClientError(rd_kafka_t* rk, int code, const char* reason, void* opaque);

// A client configuration holding props, with librdkafka's log lines routed to our logger and
// its errors to OnClientError. A client made from it must have its main queue served
// (rd_kafka_poll, or a MainQueueServer): without that its errors are never reported.
// Fails with the first property librdkafka refuses.
ktserr::Err NewConf(const std::vector<std::pair<std::string, std::string>>& props, ConfPtr* out);

// Has the client report, once a second on its main queue, how many brokers it is connected to
// (tallimer_kafka_brokers_up).
void SetBrokerStats(rd_kafka_conf_t* conf);

// Destroys rk on a thread of its own ("mq-destroy") and waits for that up to wait. False when
// it has not ended by then: it goes on by itself, and what rk's callbacks use must live until
// the process ends. librdkafka 2.0.2's rd_kafka_destroy() of a client with a group.id returns
// only once the group's commits in flight have their answer, and a broker cut off (connections
// open, nothing answering) leaves them without one until socket.timeout.ms (30 s) has passed:
// waiting for it held Close, and so the service's stop, for up to 30 s.
bool DestroyWithin(KafkaPtr rk, std::chrono::milliseconds wait);
// The destructions started by DestroyWithin that have not ended yet.
int DestroysUnderWay();

// Serves a client's main queue (the error callback) on a named thread of its own until
// destroyed, which must happen before the client goes.
class MainQueueServer {
 public:
  explicit MainQueueServer(rd_kafka_t* rk);
  ~MainQueueServer();
  MainQueueServer(const MainQueueServer&) = delete;
  MainQueueServer& operator=(const MainQueueServer&) = delete;

 private:
  rd_kafka_t* rk_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mq
