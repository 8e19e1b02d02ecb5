#include "db/odbc_array.h"

#include <cstdint>
#include <memory>

#include "db/engine.h"
#include "db/tryagain.h"

namespace db {
namespace {

bool Warning(const DiagRecord& d) { return d.sqlstate.rfind("01", 0) == 0; }

// The error of row (1-based): its first record that is not a warning, else its first record.
ktserr::Err RowError(const ParamArrayRun& run, SQLLEN row) {
  const DiagRecord* found = nullptr;
  for (const DiagRecord& d : run.diags) {
    if (d.row != row) continue;
    if (!Warning(d)) return DiagError(d);
    if (!found) found = &d;
  }
  if (found) return DiagError(*found);
  return DiagError(DiagRecord{
      "HY000", 0,
      "row " + std::to_string(row) + " of the parameter array failed without a diagnostic record",
      row});
}

// A record of the server's passing state (see SQLServerOutage): it explains whatever else broke
// off, so it is the execution's error when there is one.
const DiagRecord* OutageRecord(const ParamArrayRun& run) {
  for (const DiagRecord& d : run.diags) {
    if (SQLServerOutage(d.native)) return &d;
  }
  return nullptr;
}

// The failure of the execution as a whole: a record of the server's passing state, else its
// first record that names no row, else its first.
ktserr::Err ExecutionError(const ParamArrayRun& run) {
  if (const DiagRecord* d = OutageRecord(run)) return DiagError(*d);
  for (const DiagRecord& d : run.diags) {
    if (d.row <= 0 && !Warning(d)) return DiagError(d);
  }
  for (const DiagRecord& d : run.diags) {
    if (!Warning(d)) return DiagError(d);
  }
  return DiagError(DiagRecord{"HY000", 0, "the parameter array failed without a diagnostic record",
                              SQL_ROW_NUMBER_UNKNOWN});
}

}  // namespace

ktserr::Err ReadParamArray(const ParamArrayRun& run, std::vector<RowOutcome>* outcomes) {
  const size_t rows = run.status.size();
  outcomes->assign(rows, RowOutcome{});
  const size_t reached = run.processed < rows ? static_cast<size_t>(run.processed) : rows;
  for (size_t r = 0; r < reached; ++r) {
    (*outcomes)[r].executed = run.status[r] != SQL_PARAM_UNUSED;
  }
  if (!SQL_SUCCEEDED(run.rc) && run.rc != SQL_NO_DATA) return ExecutionError(run);
  ktserr::Err first;
  for (size_t r = 0; r < reached; ++r) {
    const SQLUSMALLINT s = run.status[r];
    if (s == SQL_PARAM_DIAG_UNAVAILABLE) {
      // The driver cannot tell whether the row is stored: the whole execution is in doubt.
      outcomes->assign(rows, RowOutcome{});
      return DiagError(DiagRecord{"HY000", 0,
                                  "the driver cannot tell the outcome of row " +
                                      std::to_string(r + 1) + " of the parameter array",
                                  static_cast<SQLLEN>(r + 1)});
    }
    if (s != SQL_PARAM_ERROR) continue;
    (*outcomes)[r].err = RowError(run, static_cast<SQLLEN>(r + 1));
    if (!first) first = (*outcomes)[r].err;
  }
  if (run.rowCount) {
    SQLLEN done = 0;
    for (size_t r = 0; r < reached; ++r) {
      done += run.status[r] == SQL_PARAM_SUCCESS || run.status[r] == SQL_PARAM_SUCCESS_WITH_INFO;
    }
    const SQLLEN counted = *run.rowCount < 0 ? 0 : *run.rowCount;
    if (counted != done) {
      outcomes->assign(rows, RowOutcome{});
      if (const DiagRecord* d = OutageRecord(run)) return DiagError(*d);
      return DiagError(
          DiagRecord{"HY000", 0,
                     "the server counted " + std::to_string(counted) + " rows stored where " +
                         std::to_string(done) +
                         " rows of the parameter array are marked done: their outcome is unknown",
                     SQL_ROW_NUMBER_UNKNOWN},
          DriverError::Origin::kOutcomeUnknown);
    }
  }
  return first;
}

SQLLEN DiagRowNumber(SQLLEN raw) {
  if (raw >= INT32_MIN && raw <= INT32_MAX) return raw;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(raw) & 0xffffffffu));
}

ktserr::Err DiagError(const DiagRecord& d, DriverError::Origin origin) {
  return ktserr::Err(
      std::make_shared<DriverError>(SQLServerEngine(), d.native, d.sqlstate, d.message, origin));
}

}  // namespace db
