// mq for the operators' tool (tallimerctl): an offset group's committed position, the kept
// offsets of a partition, and the settings of a producer, all over the brokers and the TLS files
// the service itself uses. The service uses mq.h only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"

namespace mq {

// librdkafka settings, name and value.
using Settings = std::vector<std::pair<std::string, std::string>>;

// How the service reaches its brokers: "kafkauri"/"kafkasecuremode" from the configuration store
// (else KAFKA_URI/KAFKA_SECURE_MODE) and, in secure mode, the TLS files chosen as the consumer
// chooses them (certs/... in the working directory, else under /etc/opt/dravel/kyr). *out gets
// the bootstrap servers, the protocol version rule and the TLS settings; *secure says which
// mode was configured. Fails as NewConsumer's set-up does ("Invalid Kafka details", TLS files).
ktserr::Err ServiceConnection(Settings* out, bool* secure);

// A client for one offset group that never joins it: it reads and commits the group's position
// the way the consumer's offset manager does (generation -1, no member id), so it may run while
// nothing consumes. Every call blocks for at most the timeout given to Open per broker request.
class GroupClient {
 public:
  // Makes the client from connection (e.g. ServiceConnection's) and waits up to timeout for a
  // broker to answer; the broker's error when none does.
  static ktserr::Err Open(const Settings& connection, const std::string& group,
                          std::chrono::milliseconds timeout, std::unique_ptr<GroupClient>* out);
  virtual ~GroupClient() = default;

  // The group's committed offset of topic/partition (-1 when it has none) and its metadata
  // (empty when none).
  virtual ktserr::Err Committed(const std::string& topic, int32_t partition, int64_t* next,
                                std::string* metadata) = 0;
  // The partition's oldest kept offset and the offset the next record will get.
  virtual ktserr::Err Watermarks(const std::string& topic, int32_t partition, int64_t* oldest,
                                 int64_t* newest) = 0;
  // Commits next for the group with the consumer's metadata ("Next Offset to consume") and waits
  // for the broker's answer. Lower and higher positions are both taken.
  virtual ktserr::Err Commit(const std::string& topic, int32_t partition, int64_t next) = 0;
};

}  // namespace mq
