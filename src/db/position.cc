/*
 * Statements on the position row of consumerOffsetTable, keyed by group, topic and partition. Both
 * reads go through ReadPosition: a one-off query for the plain read and a prepared slot for the
 * locked read. WritePosition chooses UPDATE or INSERT by whether the locked read found the row.
 * LockPosition and WritePosition run inside a transaction the caller opened. SetPositionOn and
 * ProbeOn open their own transaction and end it through Finish.
 */
#include "db/position.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "db/slots.h"

namespace db {

const char* const kReadPositionQuery =
    "SELECT nextoffset FROM consumerOffsetTable WHERE groupid = ? AND topic = ? AND "
    "partitionid = ?";
const char* const kInsertPositionQuery =
    "INSERT INTO consumerOffsetTable (groupid,topic,partitionid,nextoffset,lastupdatetime) "
    "VALUES (?,?,?,?,?)";
const char* const kProbePositionQuery =
    "UPDATE consumerOffsetTable SET nextoffset = nextoffset, lastupdatetime = ? WHERE groupid = ? "
    "AND topic = ? AND partitionid = ?";
const char* const kSetPositionQuery =
    "UPDATE consumerOffsetTable SET nextoffset = ?, lastupdatetime = ? WHERE groupid = ? AND "
    "topic = ? AND partitionid = ?";

namespace {

// Reads the position row's nextoffset through query (group, topic and partition bound to its
// placeholders; the statement kept under slot, or a one-off query when slot is -1); found false
// without a row.
ktserr::Err ReadPosition(Conn& c, int slot, std::string_view query, const std::string& group,
                         const std::string& topic, int32_t partition, int64_t* next, bool* found) {
  // The partition is bound as decimal text, like the two strings.
  const std::string args[] = {group, topic, std::to_string(partition)};
  std::vector<std::string> row;
  *found = false;
  ktserr::Err e = slot < 0 ? c.QueryRow(query, args, &row, found)
                           : c.QueryRowPrepared(slot, query, args, &row, found);
  if (e) return e;
  // A found row with no columns gives 0, as does text strtoll cannot parse.
  if (*found) *next = row.empty() ? 0 : std::strtoll(row[0].c_str(), nullptr, 10);
  return {};
}

// Ends a transaction of the position statements: committed when e is empty, else rolled back
// (a connection whose ROLLBACK fails is discarded).
ktserr::Err Finish(Conn& c, ktserr::Err e) {
  // Commits only when every step succeeded. A failed commit is also rolled back.
  if (!e) e = c.Commit();
  if (e) RollbackOrDiscard(c);
  return e;
}

}  // namespace

size_t FirstAtOrAfter(const Position& p, int64_t stored) {
  // Without explicit offsets, messages are taken as consecutive from p.first: with first 100 and
  // stored 103 the result is 3, and any stored up to 100 gives 0. With offsets, lower_bound counts
  // those below stored, which requires them in ascending order: {5,7,9} with stored 8 gives 2.
  if (p.offsets.empty()) return stored > p.first ? static_cast<size_t>(stored - p.first) : 0;
  return static_cast<size_t>(std::lower_bound(p.offsets.begin(), p.offsets.end(), stored) -
                             p.offsets.begin());
}

ktserr::Err LockPosition(Conn& c, const Dialect& d, const std::string& group,
                         const std::string& topic, int32_t partition, int64_t* next, bool* found) {
  return ReadPosition(c, kLockPositionSlot, d.LockPositionQuery(), group, topic, partition, next,
                      found);
}

ktserr::Err WritePosition(Conn& c, bool exists, const std::string& group, const std::string& topic,
                          int32_t partition, int64_t next, const std::string& now) {
  if (exists) {
    // Values follow the placeholders: nextoffset and lastupdatetime, then the three WHERE keys.
    // The insert below follows its column list instead.
    const Value set[] = {next, now, group, topic, int64_t{partition}};
    if (ktserr::Err e = c.Prepare(kSetPositionSlot, kSetPositionQuery)) return e;
    return c.Execute(kSetPositionSlot, set, {}, nullptr);
  }
  const Value insert[] = {group, topic, int64_t{partition}, next, now};
  if (ktserr::Err e = c.Prepare(kInsertPositionSlot, kInsertPositionQuery)) return e;
  return c.Execute(kInsertPositionSlot, insert, {}, nullptr);
}

ktserr::Err ReadPositionOn(Conn& c, const std::string& group, const std::string& topic,
                           int32_t partition, int64_t* next, bool* found) {
  return ReadPosition(c, -1, kReadPositionQuery, group, topic, partition, next, found);
}

ktserr::Err ProbeOn(Conn& c, const std::string& group, const std::string& topic, int32_t partition,
                    const std::string& now) {
  // The UPDATE keeps nextoffset and only changes lastupdatetime, so the row is written and
  // committed without changing the position.
  const Value probe[] = {now, group, topic, int64_t{partition}};
  ktserr::Err e = c.Begin();
  if (!e) e = c.Prepare(kProbePositionSlot, kProbePositionQuery);
  if (!e) e = c.Execute(kProbePositionSlot, probe, {}, nullptr);
  return Finish(c, e);
}

ktserr::Err SetPositionOn(Conn& c, const Dialect& d, const std::string& group,
                          const std::string& topic, int32_t partition, int64_t next,
                          const std::string& now) {
  int64_t stored = 0;
  bool found = false;
  ktserr::Err e = c.Begin();
  // The locked read decides between update and insert and keeps the row held until Finish ends the
  // transaction.
  if (!e) e = LockPosition(c, d, group, topic, partition, &stored, &found);
  if (!e) e = WritePosition(c, found, group, topic, partition, next, now);
  return Finish(c, e);
}

}  // namespace db
