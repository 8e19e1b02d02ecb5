#include "db/batch_txn.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "db/position.h"
#include "db/schema.h"
#include "db/slots.h"

namespace db {
namespace {

// Rows per array execution: bounds the client's memory for one execute.
constexpr size_t kMaxArrayRows = 10000;
// Rows per ODBC parameter array (FreeTDS keeps a status per row).
constexpr size_t kMaxParamArrayRows = 1000;

// The insert text of table with rows rows, built once.
const std::string& InsertText(Table table, size_t rows) {
  static const auto kTexts = [] {
    std::array<std::array<std::string, std::size(kMultiRowCounts) + 1>, kTableCount> out;
    for (int t = 0; t < kTableCount; ++t) {
      out[t][0] = InsertQuery(static_cast<Table>(t));
      for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
        out[t][j + 1] = InsertQuery(static_cast<Table>(t), kMultiRowCounts[j]);
      }
    }
    return out;
  }();
  if (rows == 1) return kTexts[table][0];
  for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
    if (kMultiRowCounts[j] == rows) return kTexts[table][j + 1];
  }
  static const std::string kNone;
  return kNone;
}

int MultiRowSlot(Table table, size_t rows) {
  for (size_t j = 0; j < std::size(kMultiRowCounts); ++j) {
    if (kMultiRowCounts[j] == rows) {
      return kMultiRowSlot + static_cast<int>(table * std::size(kMultiRowCounts) + j);
    }
  }
  return table;
}

// What a value takes in an execute request, roughly (length prefix and type bytes included).
size_t ValueBytes(const Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return t->size() + 9;
  if (std::holds_alternative<kalmsg::TimePoint>(v)) return 48;
  return 10;
}

// A failure of a statement that is not the rows' fault as a "try again" error: nothing of the
// batch is stored, and the batch is offered again.
ktserr::Err Retriable(const ktserr::Err& err) {
  return err.Retriable() ? err : ktserr::Retriable(err.Text());
}

class Txn {
 public:
  Txn(Conn& c, const Dialect& d, Binding binding, const Batch& b, BatchState* s)
      : c_(c), d_(d), binding_(binding), batch_(b), state_(*s) {}

  AttemptResult Run(const Position* p, const std::string& now) {
    result_.attempt = Steps(p, now);
    return std::move(result_);
  }

 private:
  using Step = std::optional<Attempt>;  // nullopt: go on

  Attempt Steps(const Position* p, const std::string& now) {
    if (ktserr::Err e = c_.Begin()) return Failed(e);
    if (p) {
      if (auto a = PositionStep(*p, now)) return *a;
    }
    for (int t = 0; t < kTableCount; ++t) {
      if (auto a = InsertTable(static_cast<Table>(t))) return *a;
    }
    if (ktserr::Err e = c_.Commit()) return Failed(e);
    return Attempt::kCommitted;
  }

  // The position row is read and locked first: that waits for any other writer of the same
  // partition (a second consumer, an earlier COMMIT still being applied) and tells what of the
  // batch is stored already. Offsets have gaps, so positions are only ever compared.
  Step PositionStep(const Position& p, const std::string& now) {
    int64_t stored = 0;
    bool found = false;
    if (ktserr::Err e = LockPosition(c_, d_, p.group, p.topic, p.partition, &stored, &found)) {
      return Failed(e);
    }
    if (found && stored > p.first) {
      result_.storedBefore = stored;
      result_.firstStored = FirstAtOrAfter(p, stored);
    }
    if (found && stored >= p.next) {
      Rollback();
      return Attempt::kAlreadyStored;
    }
    if (ktserr::Err e = WritePosition(c_, found, p.group, p.topic, p.partition, p.next, now)) {
      return Failed(e);
    }
    return {};
  }

  // Writes the rows of t that were not stored before and are not known to be refused, a run of
  // them at a time.
  Step InsertTable(Table t) {
    const size_t n = batch_.Rows(t);
    if (n == 0) return {};
    if (ktserr::Err e = c_.Prepare(t, InsertText(t, 1))) return Failed(e);
    // Rows of messages stored before are not written again (a table's rows are in message order).
    size_t i = 0;
    while (i < n && batch_.Message(t, i) < result_.firstStored) ++i;
    while (i < n) {
      if (state_.rejected[t].count(i)) {
        ++i;
        continue;
      }
      size_t done = 0;
      if (auto a = WriteRun(t, i, NextRun(t, i), &done)) return a;
      i += done;
    }
    return {};
  }

  // How many rows from first (not known to be refused) go in one execution: at most the binding's
  // row limit and, its first row aside, within the statement's byte budget; on the multi-row path
  // one of the prepared row counts; one when the table's rows go one at a time.
  size_t NextRun(Table t, size_t first) {
    if (state_.singleRows[t]) return 1;
    const size_t limit = binding_ == Binding::kParamArray ? kMaxParamArrayRows
                         : binding_ == Binding::kArray    ? kMaxArrayRows
                                                          : kMultiRowCounts[0];
    // Well within max_allowed_packet: a larger request makes the server drop the connection.
    const size_t max = c_.MaxStatementBytes();
    const size_t budget = max ? max / 4 * 3 : std::numeric_limits<size_t>::max();
    const auto& rejected = state_.rejected[t];
    const size_t n = batch_.Rows(t);
    size_t end = first, bytes = 0;
    while (end < n && end - first < limit && !rejected.count(end)) {
      size_t b = 0;
      for (const Value& v : batch_.Row(t, end)) b += ValueBytes(v);
      if (end > first && bytes + b > budget) break;
      bytes += b;
      ++end;
    }
    const size_t count = end - first;
    if (binding_ != Binding::kMultiRow || count == 1) return count;
    const size_t* k = std::find_if(std::begin(kMultiRowCounts), std::end(kMultiRowCounts),
                                   [&](size_t c) { return c <= count; });
    return k == std::end(kMultiRowCounts) ? 1 : *k;
  }

  // Writes count rows of t from first in one execution (a single row alone); done: how many rows
  // from first are dealt with (stored, or found refused).
  Step WriteRun(Table t, size_t first, size_t count, size_t* done) {
    *done = count;
    if (count == 1) return Single(t, first);
    const std::span<const Value> values = batch_.From(t, first).first(count * Batch::Width(t));
    const std::span<const std::string> times = batch_.Times(t, d_.TimeTextForm(), first);
    if (binding_ == Binding::kParamArray) return ParamArray(t, first, count, values, times, done);
    ktserr::Err e;
    if (binding_ == Binding::kArray) {
      e = c_.ExecuteArray(t, values, times, count, nullptr);
    } else {
      const int slot = MultiRowSlot(t, count);
      e = c_.Prepare(slot, InsertText(t, count));
      if (!e) e = c_.Execute(slot, values, times, nullptr);
    }
    if (!e) return {};
    if (e.Retriable() || !c_.Reusable()) return Failed(e);
    // A row was refused: the execution stored none of its rows. Find the refused ones one at a
    // time inside the still open transaction; the others are stored.
    if (auto a = MustStillBeOpen(e)) return a;
    for (size_t r = first; r < first + count; ++r) {
      if (auto a = Single(t, r)) return a;
    }
    return {};
  }

  // Rows before and after a refused one ran and are stored: only the rows marked as errors are
  // reported, and only rows the driver never ran are sent again.
  Step ParamArray(Table t, size_t first, size_t count, std::span<const Value> values,
                  std::span<const std::string> times, size_t* done) {
    std::vector<RowOutcome> outcomes;
    ktserr::Err e = c_.ExecuteArray(t, values, times, count, &outcomes);
    if (e && !c_.Reusable()) return Failed(e);
    size_t ran = 0;
    bool refused = false;
    for (size_t r = 0; r < outcomes.size() && outcomes[r].executed; ++r) {
      ran = r + 1;
      if (!outcomes[r].err) continue;
      if (outcomes[r].err.Retriable()) return Failed(outcomes[r].err);
      state_.rejected[t].emplace(first + r, outcomes[r].err);
      refused = true;
    }
    if (e && !refused) return Failed(e);
    if (ran == 0) return Failed(e ? e : ktserr::Plain("sql: no row of the parameter array ran"));
    if (refused) {
      if (auto a = MustStillBeOpen(e)) return a;
    }
    *done = ran;
    return {};
  }

  // One row alone: a refused row is recorded and skipped.
  Step Single(Table t, size_t row) {
    ktserr::Err e =
        c_.Execute(t, batch_.Row(t, row), batch_.Times(t, d_.TimeTextForm(), row), nullptr);
    if (!e) return {};
    if (e.Retriable() || !c_.Reusable()) return Failed(e);
    state_.rejected[t].emplace(row, e);
    return MustStillBeOpen(e);
  }

  // After a refused row: some errors end the transaction (SQL Server aborts it for some data
  // errors). Then the batch runs again without the rows found so far, one row at a time.
  Step MustStillBeOpen(const ktserr::Err& refused) {
    bool open = false;
    if (ktserr::Err e = StillOpen(refused, &open)) return Failed(e);
    if (open) return {};
    Rollback();
    for (bool& s : state_.singleRows) s = true;
    result_.err = ktserr::Retriable("the transaction ended after a refused row");
    return Attempt::kRerun;
  }

  // After any other failure: nothing of the batch stays. The batch runs again at once when the
  // server ended the transaction on a connection that still works (a deadlock, a refused
  // COMMIT); otherwise it is offered again later.
  Attempt Failed(const ktserr::Err& e) {
    result_.err = Retriable(e);
    if (!c_.Reusable()) return Attempt::kFailed;  // the server rolls back a dropped connection
    bool open = false;
    const bool told = !StillOpen(e, &open);
    Rollback();
    if (!told) c_.Discard();
    return open || !told ? Attempt::kFailed : Attempt::kRerun;
  }

  // Ends the transaction; a connection whose ROLLBACK failed may still hold it open, so it is
  // never used again.
  void Rollback() { RollbackOrDiscard(c_); }

  // Whether the transaction is still open after the statement that failed with after. An error
  // when the server could not be asked (the connection is then discarded).
  ktserr::Err StillOpen(const ktserr::Err& after, bool* open) {
    *open = false;
    if (!c_.Reusable()) return {};
    const char* query = d_.InTransactionQuery();
    if (query == nullptr) {
      const auto* driver = after.As<DriverError>();
      *open = !(driver && d_.EndsTransaction(*driver));
      return {};
    }
    std::vector<std::string> row;
    bool found = false;
    if (ktserr::Err e = c_.QueryRow(query, {}, &row, &found)) {
      c_.Discard();
      return e;
    }
    *open = found && !row.empty() && d_.InTransaction(row[0]);
    return {};
  }

  Conn& c_;
  const Dialect& d_;
  const Binding binding_;
  const Batch& batch_;
  BatchState& state_;
  AttemptResult result_;  // what the attempt has found so far
};

}  // namespace

AttemptResult RunBatch(Conn& c, const Dialect& d, Binding binding, const Batch& batch,
                       const Position* position, const std::string& now, BatchState* state) {
  return Txn(c, d, binding, batch, state).Run(position, now);
}

}  // namespace db
