// The position row's statements (consumerOffsetTable, the same texts on both engines): read,
// locked for a batch's transaction, written, probed and set. Written against Conn and Dialect only.
// Internal to the store.
#pragma once

#include <cstdint>
#include <string>

#include "db/conn.h"
#include "db/dialect.h"
#include "db/store.h"

namespace db {

extern const char* const kReadPositionQuery;
extern const char* const kInsertPositionQuery;
extern const char* const kProbePositionQuery;
extern const char* const kSetPositionQuery;

// The first message of a batch at or after the stored position stored (the number of messages
// below it).
size_t FirstAtOrAfter(const Position& p, int64_t stored);

// Reads the stored position and holds its row, or the place where it would be, locked until the
// transaction ends (the dialect's LockPositionQuery, kept on the connection); found false without
// a row.
ktserr::Err LockPosition(Conn& c, const Dialect& d, const std::string& group,
                         const std::string& topic, int32_t partition, int64_t* next, bool* found);
// Writes next and the time now (the engine's time text) into the position row: updated when it
// exists, else inserted.
ktserr::Err WritePosition(Conn& c, bool exists, const std::string& group, const std::string& topic,
                          int32_t partition, int64_t next, const std::string& now);

// The stored position (found false without a row), read without a lock.
ktserr::Err ReadPositionOn(Conn& c, const std::string& group, const std::string& topic,
                           int32_t partition, int64_t* next, bool* found);
// Rewrites the position row with its current value and the time now, and commits.
ktserr::Err ProbeOn(Conn& c, const std::string& group, const std::string& topic, int32_t partition,
                    const std::string& now);
// Sets the position row to next (made when missing) in a transaction of its own, and commits.
ktserr::Err SetPositionOn(Conn& c, const Dialect& d, const std::string& group,
                          const std::string& topic, int32_t partition, int64_t next,
                          const std::string& now);

}  // namespace db
