// Reading an executed parameter array, fed with what FreeTDS 1.3 leaves behind in each case (see
// odbc_array.h for where in FreeTDS's source each answer comes from).
#include "db/odbc_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace db {
namespace {

constexpr SQLUSMALLINT kS = SQL_PARAM_SUCCESS;
constexpr SQLUSMALLINT kI = SQL_PARAM_SUCCESS_WITH_INFO;
constexpr SQLUSMALLINT kE = SQL_PARAM_ERROR;
constexpr SQLUSMALLINT kU = SQL_PARAM_UNUSED;

DiagRecord Truncated(SQLLEN row) {
  return {"22001", 8152, "String or binary data would be truncated.", row};
}

TEST(ReadParamArray, WhatFreeTDSReports) {
  const struct {
    const char* name;
    ParamArrayRun run;
    std::vector<bool> executed;
    std::vector<std::string> rowErrors;  // "" for none
    std::string err;                     // the execution's error text, "" for none
    bool retriable;
  } cases[] = {
      {"all rows stored",
       {SQL_SUCCESS, {kS, kS, kS}, 3, {}},
       {true, true, true},
       {"", "", ""},
       "",
       false},
      // The bug this reading fixes: SQL_SUCCESS_WITH_INFO, not SQL_ERROR, with refused rows.
      {"some rows refused",
       {SQL_SUCCESS_WITH_INFO, {kS, kE, kS, kE}, 4, {Truncated(2), Truncated(4)}},
       {true, true, true, true},
       {"", "Error 8152 (22001): String or binary data would be truncated.", "",
        "Error 8152 (22001): String or binary data would be truncated."},
       "Error 8152 (22001): String or binary data would be truncated.",
       false},
      {"every row refused is still SQL_SUCCESS_WITH_INFO",
       {SQL_SUCCESS_WITH_INFO, {kE, kE}, 2, {Truncated(1), Truncated(2)}},
       {true, true},
       {"Error 8152 (22001): String or binary data would be truncated.",
        "Error 8152 (22001): String or binary data would be truncated."},
       "Error 8152 (22001): String or binary data would be truncated.",
       false},
      // A message of the server that is only information: stored.
      {"information only",
       {SQL_SUCCESS_WITH_INFO, {kI, kS}, 2, {{"01000", 0, "Warning: Null value is eliminated", 1}}},
       {true, true},
       {"", ""},
       "",
       false},
      // A row's warning before its error: the error is the row's.
      {"the row's error, not its warning",
       {SQL_SUCCESS_WITH_INFO,
        {kS, kE},
        2,
        {{"01000", 0, "a warning", 2}, {"23000", 547, "FOREIGN KEY conflict", 2}}},
       {true, true},
       {"", "Error 547 (23000): FOREIGN KEY conflict"},
       "Error 547 (23000): FOREIGN KEY conflict",
       false},
      {"a refused row without a record",
       {SQL_SUCCESS_WITH_INFO, {kS, kE}, 2, {}},
       {true, true},
       {"", "Error 0 (HY000): row 2 of the parameter array failed without a diagnostic record"},
       "Error 0 (HY000): row 2 of the parameter array failed without a diagnostic record",
       false},
      // The server ends the transaction (deadlock victim, lock time-out): the row's error says
      // "try again", the rows after it still run.
      {"deadlock victim",
       {SQL_SUCCESS_WITH_INFO, {kS, kE, kS}, 3, {{"40001", 1205, "Transaction was deadlocked", 2}}},
       {true, true, true},
       {"", "Error 1205 (40001): Transaction was deadlocked", ""},
       "Error 1205 (40001): Transaction was deadlocked",
       true},
      {"lock request time-out",
       {SQL_SUCCESS_WITH_INFO, {kE, kS}, 2, {{"HY000", 1222, "Lock request time out", 1}}},
       {true, true},
       {"Error 1222 (HY000): Lock request time out", ""},
       "Error 1222 (HY000): Lock request time out",
       true},
      // The answer broke off in row 3: FreeTDS marks it a success and returns SQL_ERROR. No row
      // may count as stored on its own account.
      {"connection lost in the middle",
       {SQL_ERROR,
        {kS, kE, kS, kU},
        3,
        {Truncated(2), {"08S01", 20004, "Read from the server failed", SQL_ROW_NUMBER_UNKNOWN}}},
       {true, true, true, false},
       {"", "", "", ""},
       "Error 20004 (08S01): Read from the server failed",
       true},
      {"query timeout",
       {SQL_ERROR, {kS, kU}, 1, {{"HYT00", 0, "Timeout expired", 1}}},
       {true, false},
       {"", ""},
       "Error 0 (HYT00): Timeout expired",
       true},
      // Rows past PARAMS_PROCESSED never ran, whatever their status reads.
      {"rows never reached",
       {SQL_SUCCESS, {kS, kS, kS}, 1, {}},
       {true, false, false},
       {"", "", ""},
       "",
       false},
      {"no outcome for a row",
       {SQL_SUCCESS_WITH_INFO, {kS, SQL_PARAM_DIAG_UNAVAILABLE}, 2, {}},
       {false, false},
       {"", ""},
       "Error 0 (HY000): the driver cannot tell the outcome of row 2 of the parameter array",
       false},
      // The server's row count (the sum of the rows' counts) agrees with the rows marked done.
      {"row count agrees",
       {SQL_SUCCESS_WITH_INFO, {kS, kE, kI}, 3, {Truncated(2)}, 2},
       {true, true, true},
       {"", "Error 8152 (22001): String or binary data would be truncated.", ""},
       "Error 8152 (22001): String or binary data would be truncated.",
       false},
      {"every row refused: no count at all",
       {SQL_SUCCESS_WITH_INFO, {kE}, 1, {Truncated(1)}, -1},
       {true},
       {"Error 8152 (22001): String or binary data would be truncated."},
       "Error 8152 (22001): String or binary data would be truncated.",
       false},
      // The reply ended after two rows without an error: FreeTDS marks the third row done
      // although the server never ran it. No row may count as stored.
      {"reply ended early",
       {SQL_SUCCESS, {kS, kS, kS, kU}, 3, {}, 2},
       {false, false, false, false},
       {"", "", "", ""},
       "Error 0 (HY000): the server counted 2 rows stored where 3 rows of the parameter array are "
       "marked done: their outcome is unknown",
       true},
      // The server's passing state explains the break: the execution's error, so that the batch
      // counts as an outage and waits for the server.
      {"a database moving away drops the connection",
       {SQL_ERROR,
        {kS, kS, kS, kU},
        3,
        {{"HY000", 40613, "Database 'KYRReporting' is not currently available.", 3},
         {"HY000", 0, "Unknown error", SQL_ROW_NUMBER_UNKNOWN}}},
       {true, true, true, false},
       {"", "", "", ""},
       "Error 40613 (HY000): Database 'KYRReporting' is not currently available.",
       true},
      // An error that ends the server's batch: the reply stops after the row, and the driver marks
      // the next row done. The counts disagree; the error says why.
      {"an error that ends the batch",
       {SQL_SUCCESS_WITH_INFO,
        {kS, kS, kE, kS, kU},
        4,
        {{"42S02", 208, "Invalid object name 'chunkEventTable'.", 3}},
        2},
       {false, false, false, false, false},
       {"", "", "", "", ""},
       "Error 208 (42S02): Invalid object name 'chunkEventTable'.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowOutcome> outcomes;
    const ktserr::Err err = ReadParamArray(c.run, &outcomes);
    ASSERT_EQ(outcomes.size(), c.run.status.size());
    for (size_t r = 0; r < outcomes.size(); ++r) {
      EXPECT_EQ(outcomes[r].executed, c.executed[r]) << r;
      EXPECT_EQ(outcomes[r].err ? outcomes[r].err.Text() : "", c.rowErrors[r]) << r;
    }
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(err.Retriable(), c.retriable);
  }
}

// FreeTDS writes SQL_DIAG_ROW_NUMBER as 4 bytes into the caller's 8-byte SQLLEN.
TEST(ReadParamArray, RowNumberOfFourOrEightBytes) {
  for (SQLINTEGER n : {SQLINTEGER{7}, SQLINTEGER{SQL_ROW_NUMBER_UNKNOWN}, SQLINTEGER{1000}}) {
    SQLLEN raw = 0;
    std::memcpy(&raw, &n, sizeof n);  // little-endian, as on every machine this runs on
    EXPECT_EQ(DiagRowNumber(raw), n);
    EXPECT_EQ(DiagRowNumber(static_cast<SQLLEN>(n)), n);
  }
}

}  // namespace
}  // namespace db
