// The consumer's positions as the service sees them: the Kafka committed offset of the group
// "tallimer", the store's consumerOffsetTable row and the partition's kept offsets, reached with
// the service's own brokers, TLS files and database parameters. Shared by position and status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli.h"
#include "db/store.h"
#include "ktserr/ktserr.h"
#include "mq/ops.h"
#include "tallimer/names.h"

namespace ctl {

// The service's topic and group (tallimer/names.h), and its partition.
using tallimer::kTopic;
inline constexpr const char* kGroup = tallimer::kOffsetGroup;
inline constexpr int32_t kPartition = 0;

struct Positions {
  int64_t oldest = 0, newest = 0;  // the kept offsets; newest is the offset the next record gets
  int64_t committed = -1;          // -1: the group has no committed offset
  std::string metadata;
  int64_t stored = 0;
  bool storedFound = false;
};

// Where the positions are read (and written): a client of the group kGroup over the brokers as
// the service reaches them (kafkauri, kafkasecuremode and the TLS files; mq::ServiceConnection),
// and the store opened with the service's parameters.
struct PositionSources {
  std::unique_ptr<mq::GroupClient> kafka;
  std::unique_ptr<db::Store> store;

  // Opens both; waits up to 10 s for a broker. With --private PEM in args, db_cred is opened
  // with the data key unwrapped under that key (as set-secret does); otherwise the service's
  // own key initialisation runs (the host's key file).
  ktserr::Err Open(const Args& args);
  // Reads the kept offsets, the committed offset and the store's row of kTopic/kPartition.
  ktserr::Err Read(Positions* p);
};

// Where a service started now would begin, which is also the next offset a running one
// consumes: the greater of the two positions, within the kept offsets; the newest offset when
// neither is there.
int64_t StartOffset(const Positions& p);

// Prints the kept offsets and both positions, one line each.
void PrintPositions(const Positions& p);

}  // namespace ctl
