// mq: the Kafka consumer of one topic's partition 0, with offsets committed for an offset group.
//
// NewConsumer connects the client (brokers and TLS from the configuration store or the
// environment); Handle opens partition 0 at the group's next offset and starts the receive task,
// which hands every record to the handler one at a time and marks the next offset after each
// success; the offset manager commits the marked position once per second. Close stops the
// receive task (waiting for the message in hand), commits once more and closes the parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ktserr/ktserr.h"

namespace mq {

// One received record as a handler sees it.
struct Message {
  std::string Key;
  std::string Value;
  std::string Topic;
  int64_t Offset = 0;
};

// The handler: returns no error when the message was handled.
using Handler = std::function<ktserr::Err(Message)>;

class Consumer;
// An option applied by NewConsumer to the new consumer, in order.
using consopt = std::function<ktserr::Err(Consumer&)>;

// The option that keeps the consumer's position in the offset group `group`.
consopt ManageOffset(std::string group);

// The consumer. Created by NewConsumer; Handle starts it, Close stops it.
class Consumer {
 public:
  virtual ~Consumer() = default;
  // Opens partition 0 and starts the receive task with h. Returns the error that kept it from
  // starting.
  virtual ktserr::Err Handle(Handler h) = 0;
  // Stops the receive task (after the message in hand), commits the marked position and closes
  // the partition consumer, offset managers, consumer and client.
  virtual ktserr::Err Close() = 0;
};

// Builds a consumer for topic with the options applied in order.
ktserr::Err NewConsumer(const std::string& topic, const consopt& option,
                        std::unique_ptr<Consumer>* out);

}  // namespace mq
