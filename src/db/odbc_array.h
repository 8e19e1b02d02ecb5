// Reading an executed ODBC parameter array, apart from the driver calls, so that the rules are
// tested with what FreeTDS 1.3 hands back (no SQL Server runs in the tests). Internal to the store.
//
// What FreeTDS 1.3.17 does (src/odbc/odbc.c, _SQLExecute; tds/query.c, tds_multiple_execute):
// a prepared statement's parameter sets go to the server as one request of one RPC per row, and
// every row runs whatever an earlier row did. Each row's status is SQL_PARAM_ERROR when the
// server answered it with an error, SQL_PARAM_SUCCESS_WITH_INFO with a message only, else
// SQL_PARAM_SUCCESS; rows never reached keep what the caller stored there, and PARAMS_PROCESSED
// counts the rows reached. The return code of a prepared array is SQL_SUCCESS_WITH_INFO when rows
// failed, also when all of them did (unittests/array.c expects "!!!!!!!!!!" with
// SQL_SUCCESS_WITH_INFO); SQL_ERROR only when the answer itself broke off (connection lost,
// statement cancelled on the query timeout), and then the row in progress reads SQL_PARAM_SUCCESS.
// Every server message is a diagnostic record whose SQL_DIAG_ROW_NUMBER is the row it came with.
// SQLRowCount is then the sum of the rows' counts. When a reply ends early without an error
// (the last answer of a row carries no "more" flag), FreeTDS marks the row in progress as done
// although the server never ran it: the counts then fall short of the rows marked done.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

#include "db/conn.h"

namespace db {

// One diagnostic record of a statement (SQLGetDiagRec, SQLGetDiagField).
struct DiagRecord {
  std::string sqlstate;
  int native = 0;
  std::string message;
  SQLLEN row = SQL_ROW_NUMBER_UNKNOWN;  // 1-based row of the parameter array
};

// What one SQLExecute of a parameter array left: its return code, the status array (filled with
// SQL_PARAM_UNUSED before the call), SQL_ATTR_PARAMS_PROCESSED_PTR and the diagnostic records.
struct ParamArrayRun {
  SQLRETURN rc = SQL_SUCCESS;
  std::vector<SQLUSMALLINT> status;
  SQLULEN processed = 0;
  std::vector<DiagRecord> diags;
  // SQLRowCount after a successful execution (-1: no count); not asked when empty.
  std::optional<SQLLEN> rowCount;
};

// Sets one outcome per status entry and returns the execution's error: the first refused row's,
// or the failure of the execution as a whole. A row is stored (in the open transaction) exactly
// when it is executed without an error. After SQL_ERROR no row carries an error of its own and
// none may count as stored (the driver marks the row it was cut off in as a success): the caller
// must give up the whole transaction. The same holds, with a "try again" error, when the rows
// marked done (with or without a message) are not as many as the row count says were stored.
ktserr::Err ReadParamArray(const ParamArrayRun& run, std::vector<RowOutcome>* outcomes);

// SQL_DIAG_ROW_NUMBER read into an SQLLEN that was zero before the call. FreeTDS 1.3 writes it as
// a 4-byte SQLINTEGER (src/odbc/error.c, _SQLGetDiagField), the ODBC 3 headers say SQLLEN: both
// give the same number here (SQL_ROW_NUMBER_UNKNOWN included).
SQLLEN DiagRowNumber(SQLLEN raw);

// A diagnostic record as a DriverError of the SQL Server engine, of a statement unless origin says
// otherwise (see DriverError::Retriable).
ktserr::Err DiagError(const DiagRecord& d,
                      DriverError::Origin origin = DriverError::Origin::kStatement);

}  // namespace db
