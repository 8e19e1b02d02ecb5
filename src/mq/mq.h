// mq: the Kafka consumer of one topic's partition 0, with offsets committed for an offset group.
//
// NewConsumer finds the brokers and the TLS mode (configuration store first, environment
// second), connects the client with up to three attempts and applies the options. Handle opens
// partition 0 at the start offset and starts the receive task, which hands the records to the
// handler in batches, in offset order: each batch is every record already fetched, up to 3000
// records and 4 MiB of values, without waiting for more (at a low rate a batch is one record).
// After each batch the handler took, the task marks the offset after its last record; the
// offset manager commits the marked position once per second. Close stops the receive task
// (after the batch in hand, waiting for it up to 4 s), commits once more and closes the parts.
//
// A Retriable() return (the database is unreachable), or an exception out of the handler, does not
// skip the batch: the receive task
// offers the same batch again, 100 ms later, then with the pause doubling up to 10 s, and takes
// nothing after it meanwhile. With a DeadLetter policy, a batch that keeps failing while the
// store otherwise takes writes is split down to the one record that fails, which is written to
// the dead-letter file and passed (see PoisonPolicy).
//
// Threads: NewConsumer, Handle and Close run on the caller's thread; the records are taken (and
// prepared, see Prepare) on the receive task ("mq-receive"), the handler runs on the store stage
// ("mq-store"); commits run on "mq-commit"; every second "mq-watermark" takes the partition's
// newest offset (from the fetch replies, else from the partition's leader) for the metrics
// (metrics/metrics.h: offsets, lag, its age, lag in seconds). CommitOffset may be called from
// any thread.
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

// What a handler's first stage made of a batch (see Prepare); handlers derive their own.
struct PreparedBatch {
  virtual ~PreparedBatch() = default;
};

// Consecutive records of partition 0 in offset order, as handed to a batch handler.
struct Batch {
  std::string group;  // the offset group of ManageOffset ("" without one)
  std::string Topic;
  int32_t partition = 0;
  std::vector<Message> messages;  // at least one
  // The preparer's result for exactly these messages; empty when there is none (no Prepare
  // option, or a part of a batch split by the poison rule).
  std::shared_ptr<const PreparedBatch> prepared;
};

// Handles a batch. errs gets exactly one entry per message (empty when that message was
// handled, else its error, logged by the receive task as "error in topic %v handler\n"). The
// return value is empty or Retriable(): Retriable means nothing of the batch was stored and the
// whole batch must be offered again; errs is ignored then. After an empty return the receive
// task marks the last offset + 1. (Any other error is taken as the error of every message.)
// Called on the store stage ("mq-store") only, one call at a time.
using BatchHandler = std::function<ktserr::Err(const Batch&, std::vector<ktserr::Err>* errs)>;

class kafkaConsumer;
// An option for NewConsumer: a function that takes the consumer and acts on it, returning an
// error that fails NewConsumer. NewConsumer applies the options in order, once the client is
// connected. Options act on the consumer NewConsumer builds, so their type names it: an option
// for any other consumer does not compile.
using consopt = std::function<ktserr::Err(kafkaConsumer&)>;

// A handler's first stage: makes what the handler needs of a batch (decoding, binding) without
// touching the store. Runs on the receive task for the next batch while the handler stores the
// one before; its result rides in Batch::Prepared and is kept for every offer of that batch.
using BatchPreparer = std::function<std::shared_ptr<const PreparedBatch>(const Batch&)>;
// The option that sets the preparer: with it, taking, decoding and binding a batch overlap with
// the store writing the one before (at most one batch prepared ahead). The store still takes
// the batches strictly in order, one at a time.
consopt Prepare(BatchPreparer p);

// Where the store keeps the partition's position, for ManageOffset; both may be empty.
struct StoredPosition {
  // The store's next offset for the partition (*found = false when it has no row).
  std::function<ktserr::Err(const std::string& group, const std::string& topic, int32_t partition,
                            int64_t* next, bool* found)>
      read;
  // Lowers the store's position to next (the store would otherwise take every batch below it as
  // stored already and pass it unstored).
  std::function<ktserr::Err(int64_t next)> lower;
};

// The option that keeps the consumer's position in the offset group `group`: it fetches the
// group's committed offset for partition 0 (transient failures retried 5 times 2 s apart) and
// makes it the start offset; -1 (newest) when the group has committed nothing.
// With stored.read, the start is the stored position instead when it is greater than the Kafka
// committed offset (also when Kafka has nothing committed, e.g. after the broker's offset
// retention dropped the group). Handle clamps whichever is chosen (above the newest -> the
// newest, below the oldest kept -> the oldest kept); with neither, the newest. A failed read of
// the stored position fails the option, and so NewConsumer.
// With stored.lower too, when the stored position was chosen but lies past the partition's
// newest offset (the topic was recreated or truncated), Handle starts at the newest and first
// lowers the store's position to it, logging "Stored position %d of topic %v is past the newest
// offset, consuming from %d\n"; a failed lower fails Handle. The receive task lowers it the same
// way when the partition's offsets start again below the position held while it consumes.
consopt ManageOffset(std::string group, StoredPosition stored = {});

// The start rule those options follow, for whoever must tell where the consumer goes on from
// (the operators' tool). The offset to go on from: the stored one when found and greater than
// the Kafka committed offset (-1 when none), else the committed one.
int64_t PreferredNext(int64_t committed, bool storedFound, int64_t stored);
// Where consuming starts for wanted, given the partition's oldest kept and newest offsets: the
// newest for RD_KAFKA_OFFSET_END (-1) or above it, the oldest for RD_KAFKA_OFFSET_BEGINNING (-2)
// or below it, else wanted.
int64_t ClampStart(int64_t wanted, int64_t oldest, int64_t newest);

// What to do with a batch that keeps failing with a Retriable error (3 attempts in a row).
// When probeWrite succeeds (the store takes writes) and outage(err) is false, the batch is
// split in halves, each handed to the handler, down to the one message that fails. That message
// is logged at error ("Dead-lettered offset %d of topic %v: %v\n"), appended to the dead-letter
// file and passed. The file is "<topic>-<partition>.jsonl" in deadLetterDir (made 0700 when
// missing; "deadletter" when empty), one JSON line per message: topic, partition, offset, the
// error text, and the value and key in base64 exactly as consumed; it is fsynced before the
// position moves past the message. Nothing else is written there (no settings, no credentials).
// Then passStored moves the store's position past the message in a transaction of its own, so
// that a crash before the next batch does not dead-letter it again.
// An outage (outage(err) true, or a failing probeWrite) never leads to dead-lettering: the
// batch is offered again under the rule above.
struct PoisonPolicy {
  std::function<ktserr::Err()> probeWrite;         // a real write that changes nothing
  std::function<bool(const ktserr::Err&)> outage;  // outage codes: never dead-letter
  std::string deadLetterDir;                       // TALLIMER_DEADLETTER_DIR or "deadletter"
  // Moves the store's position to offset + 1 unless it is past it already (may be empty).
  std::function<ktserr::Err(int64_t offset)> passStored;
};
// The option that sets the poison-batch policy. Without it a failing batch waits for ever.
consopt DeadLetter(PoisonPolicy policy);

// The consumer. Created by NewConsumer; Handle starts it, Close stops it.
class Consumer {
 public:
  virtual ~Consumer() = default;
  // Opens partition 0 at the start offset and starts the receive task with h. A start offset
  // above the newest becomes the newest, one below the oldest kept becomes the oldest kept.
  // Returns "Empty Message Handler" for an empty h, or the broker's error (unknown topic, no
  // broker answering) when the partition cannot be opened; nothing is started then.
  virtual ktserr::Err Handle(BatchHandler h) = 0;
  // Records o as the consumer's offset and marks o+1 for the next commit. A mark never lowers
  // the position to be committed. (The defaults of these two serve test doubles only.)
  virtual void CommitOffset(int64_t /*o*/) {}
  // The start offset before Handle; afterwards the offset of the last message of the last batch
  // taken, or the last value given to CommitOffset.
  virtual int64_t Offset() const { return -1; }
  // Stops the receive task (waiting up to 4 s for the handler call in progress, interrupting a
  // retry pause), commits the marked position once more (up to 3 further attempts of 2 s;
  // about 10 s in all when the broker is away) and closes the partition consumer, offset
  // managers and client. A failed final commit is logged, not returned: the messages after the
  // last committed position are read again at the next start. The offset manager's client is
  // waited for 1 s at most: with the broker cut off (nothing answers, the connection stays) it
  // would take until its commits in flight time out, 30 s, and is left to end by itself.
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
