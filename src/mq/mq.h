// mq: the Kafka consumer of one topic's partition 0, with offsets committed for an offset group.
//
// NewConsumer finds the brokers and the TLS mode (configuration store first, environment
// second), connects the client with up to three attempts and applies the options. Handle opens
// partition 0 at the start offset and starts the receive task, which hands every record to the
// handler one at a time, in offset order, and marks the next offset after each success; the
// offset manager commits the marked position once per second. Close stops the receive task
// (after the message in hand, waiting for it up to 4 s), commits once more and closes the parts.
//
// A handler error for which Retriable() is true (the database is unreachable) does not skip the
// message: the receive task offers the same message again, 100 ms later, then with the pause
// doubling up to 10 s, and takes no next message meanwhile. Any other handler error skips it.
//
// Threads: NewConsumer, Handle and Close run on the caller's thread; the handler runs on the
// receive task ("mq-receive"); commits run on "mq-commit". CommitOffset may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The option that keeps the consumer's position in the offset group `group`: it fetches the
// group's committed offset for partition 0 (5 retries 2 s apart) and makes it the start offset;
// -1 (newest) when the group has committed nothing.
consopt ManageOffset(std::string group);

// The consumer. Created by NewConsumer; Handle starts it, Close stops it.
class Consumer {
 public:
  virtual ~Consumer() = default;
  // Opens partition 0 at the start offset and starts the receive task with h. A start offset
  // above the newest becomes the newest, one below the oldest kept becomes the oldest kept.
  // Returns "Empty Message Handler" for an empty h, or the broker's error (unknown topic, no
  // broker answering) when the partition cannot be opened; nothing is started then.
  virtual ktserr::Err Handle(Handler h) = 0;
  // Records o as the consumer's offset and marks o+1 for the next commit. A mark never lowers
  // the position to be committed. (The defaults of these two serve test doubles only.)
  virtual void CommitOffset(int64_t /*o*/) {}
  // The start offset before Handle; afterwards the offset of the last message handled
  // successfully or the last value given to CommitOffset.
  virtual int64_t Offset() const { return -1; }
  // Stops the receive task (waiting up to 4 s for the handler call in progress, interrupting a
  // retry pause), commits the marked position once more (up to 3 further attempts of 2 s;
  // about 10 s in all when the broker is away) and closes the partition consumer, offset
  // managers and client. A failed final commit is logged, not returned: the messages after the
  // last committed position are read again at the next start.
  // When the handler call has not returned after those 4 s (a save blocked by a database that
  // does not answer), Close still commits the position handled so far, leaves the receive task,
  // the partition consumer and the client as they are (the call still uses them) and returns an
  // error; destroying the consumer then waits for the call.
  virtual ktserr::Err Close() = 0;
};

// Builds a consumer for topic and applies the options in order. Blocks for the whole set-up:
// each of the three client attempts waits up to 10 s for a broker to answer, with 3 s after a
// failed one. On failure *out is left empty and everything built so far is released.
ktserr::Err NewConsumer(const std::string& topic, const std::vector<consopt>& options,
                        std::unique_ptr<Consumer>* out);
// NewConsumer with one option.
ktserr::Err NewConsumer(const std::string& topic, const consopt& option,
                        std::unique_ptr<Consumer>* out);

}  // namespace mq
