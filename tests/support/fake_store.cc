/*
 * Implements an in-memory db::Store whose SaveBatch runs a batch row by row into the public rows
 * list, taking each row's outcome from the results map the test fills in. A map keyed by group,
 * topic and partition holds the positions: SaveBatch reads it to skip messages stored before and
 * raises it after a batch commits, while ReadPosition and SetPosition read and overwrite it
 * directly. The public fields let a test set failures and inspect what ran.
 */
#include "support/fake_store.h"

#include <algorithm>

namespace testsupport {

size_t FakeStore::Count(db::Table t) const {
  return static_cast<size_t>(
      std::count_if(rows.begin(), rows.end(), [t](const Row& r) { return r.table == t; }));
}

// Index t of the array holds the count for table value t, from 0 to kTableCount-1.
std::array<size_t, db::kTableCount> FakeStore::Counts() const {
  std::array<size_t, db::kTableCount> n{};
  for (int t = 0; t < db::kTableCount; ++t) n[t] = Count(static_cast<db::Table>(t));
  return n;
}

// Assigning a fresh store clears the public fields and the private positions alike.
void FakeStore::Reset() { *this = FakeStore(); }

ktserr::Err FakeStore::SaveBatch(const db::Batch& batch, const db::Position* p,
                                 db::BatchOutcome* out) {
  *out = db::BatchOutcome{};
  // The call count and position are recorded even when fail makes the batch fail.
  ++batches;
  if (p != nullptr) position = *p;
  if (fail) return fail;
  // The messages below a stored position past the batch's first offset were stored before and
  // are not written again (all of them when it is at or past the batch's end).
  size_t firstStored = 0;
  if (p != nullptr) {
    auto it = positions_.find({p->group, p->topic, p->partition});
    if (it != positions_.end() && it->second > p->first) {
      out->storedBefore = it->second;
      // Without an offset list messages are taken as consecutive from p->first: first 100 and
      // stored 103 give index 3. With one, the first offset not below the stored one is found:
      // offsets {100,105,110} and stored 106 give index 2.
      firstStored = p->offsets.empty()
                        ? static_cast<size_t>(it->second - p->first)
                        : static_cast<size_t>(
                              std::lower_bound(p->offsets.begin(), p->offsets.end(), it->second) -
                              p->offsets.begin());
    }
  }
  std::vector<db::Rejected> rejected;
  for (int i = 0; i < db::kTableCount; ++i) {
    const db::Table t = static_cast<db::Table>(i);
    for (size_t r = 0; r < batch.Rows(t); ++r) {
      if (batch.Message(t, r) < firstStored) continue;
      const std::span<const db::Value> v = batch.Row(t, r);
      rows.push_back({t, batch.Message(t, r), std::vector<db::Value>(v.begin(), v.end())});
      // results is keyed by the row's index over all calls, which is its place in rows.
      auto result = results.find(rows.size() - 1);
      if (result == results.end() || !result->second) continue;
      // A retriable result returns at once: the rows run so far stay in rows, and the position is
      // not moved.
      if (result->second.Retriable()) return result->second;
      rejected.push_back({t, batch.Message(t, r), result->second});
    }
  }
  // A stable sort by message keeps the table order among refused rows of one message.
  std::stable_sort(
      rejected.begin(), rejected.end(),
      [](const db::Rejected& a, const db::Rejected& b) { return a.message < b.message; });
  out->rejected = std::move(rejected);
  out->firstStored = firstStored;
  if (p != nullptr) {
    // operator[] starts an absent position at 0, and max makes a committed batch never move a
    // position back.
    int64_t& stored = positions_[{p->group, p->topic, p->partition}];
    stored = std::max(stored, p->next);
  }
  return {};
}

ktserr::Err FakeStore::ReadPosition(const std::string& group, const std::string& topic,
                                    int32_t partition, int64_t* next, bool* found) {
  auto it = positions_.find({group, topic, partition});
  *found = it != positions_.end();
  // next is left untouched when no position is stored.
  if (*found) *next = it->second;
  return {};
}

ktserr::Err FakeStore::SetPosition(const std::string& group, const std::string& topic,
                                   int32_t partition, int64_t next) {
  // Unlike SaveBatch, this overwrites and can move a position backwards.
  positions_[{group, topic, partition}] = next;
  return {};
}

ktserr::Err FakeStore::OtherSessions(int64_t* count) {
  *count = sessions;
  return {};
}

ktserr::Err FakeStore::ProbeWrite(const std::string&, const std::string&, int32_t) { return probe; }

}  // namespace testsupport
