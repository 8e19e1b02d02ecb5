#include "db/odbc_conn.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "db/engine.h"
#include "db/odbc_array.h"
#include "db/odbc_txn.h"
#include "db/slots.h"
#include "db/tryagain.h"
#include "kalmsg/kalmsg.h"

namespace db {
namespace {

constexpr int kSlots = kStatementSlots;

// Sent once on every new connection.
constexpr char kSessionSettings[] = "SET NOCOUNT OFF SET XACT_ABORT OFF";

// Text parameters are declared with one fixed size, above every column's width: FreeTDS prepares
// a statement again whenever a declaration changes, and it cuts a text to its declared size
// without a word, while a text longer than its column must reach the server to be refused there.
constexpr SQLULEN kTextDeclared = 4000;

// The inserts' text parameters go as NVARCHAR: some of their columns are NVARCHAR, and the text
// is UTF-8. Those of the position statements and of one-off queries go as VARCHAR, the type of
// the key columns they are compared with: an NVARCHAR key makes the server convert the column (a
// scan instead of a seek, and under UPDLOCK, HOLDLOCK range locks over the whole table).
SQLSMALLINT TextType(int slot) {
  return slot < kTableCount || slot >= kMultiRowSlot ? SQL_WVARCHAR : SQL_VARCHAR;
}

// An ODBC handle of a type (SQL_HANDLE_ENV, _DBC, _STMT), freed with it.
template <SQLSMALLINT Type>
struct HandleFree {
  void operator()(SQLHANDLE h) const {
    if (h) SQLFreeHandle(Type, h);
  }
};
template <SQLSMALLINT Type>
using Handle = std::unique_ptr<void, HandleFree<Type>>;
using EnvHandle = Handle<SQL_HANDLE_ENV>;
using ConnHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

template <SQLSMALLINT Type>
Handle<Type> Alloc(SQLHANDLE parent) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(Type, parent, &h))) h = SQL_NULL_HANDLE;
  return Handle<Type>(h);
}

bool Breaks(const std::string& sqlstate) {
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "HYT01";
}

// Diagnostic record rec of a handle (with its SQL_DIAG_ROW_NUMBER for a statement); false when
// there is none.
bool ReadDiag(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, DiagRecord* out) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[1024] = {0};
  SQLSMALLINT len = 0;
  if (!h || !SQL_SUCCEEDED(SQLGetDiagRec(type, h, rec, state, &native, msg, sizeof msg, &len))) {
    return false;
  }
  out->sqlstate = reinterpret_cast<char*>(state);
  out->native = static_cast<int>(native);
  out->message = reinterpret_cast<char*>(msg);
  out->row = SQL_ROW_NUMBER_UNKNOWN;
  SQLLEN row = 0;
  if (type == SQL_HANDLE_STMT &&
      SQL_SUCCEEDED(SQLGetDiagField(type, h, rec, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr))) {
    out->row = DiagRowNumber(row);
  }
  return true;
}

// The first diagnostic record of a handle as a DriverError.
ktserr::Err Diag(SQLSMALLINT type, SQLHANDLE h,
                 DriverError::Origin origin = DriverError::Origin::kStatement) {
  DiagRecord d;
  if (!ReadDiag(type, h, 1, &d)) d = DiagRecord{"HY000", 0, "unknown ODBC failure"};
  return DiagError(d, origin);
}

// One parameter's buffer for all rows of an execution.
struct ArrayColumn {
  std::string text;  // rows elements of stride bytes
  SQLLEN stride = 1;
  std::vector<SQLLEN> ind;
  std::vector<int64_t> ints;
  std::vector<std::string_view> texts;  // the column's texts before they are laid out
};

class ODBCConn final : public Conn {
 public:
  ODBCConn(ConnHandle dbc, int queryTimeout) : dbc_(std::move(dbc)), queryTimeout_(queryTimeout) {}
  ~ODBCConn() override {
    for (auto& s : stmts_) s.reset();  // statements before their connection
    SQLDisconnect(dbc_.get());
  }

  ktserr::Err Exec(std::string_view sql) override {
    StmtHandle st = NewStatement();
    if (!st) return Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
    SQLRETURN rc = SQLExecDirect(st.get(), SqlText(sql), static_cast<SQLINTEGER>(sql.size()));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Note(Diag(SQL_HANDLE_STMT, st.get()));
    return Drain(st.get());
  }

  // Transactions go through the driver, never as T-SQL texts alone, so that FreeTDS knows of them.
  // FreeTDS 1.3 (src/odbc/odbc.c, change_autocommit and change_transaction; src/tds/query.c):
  // - autocommit off sends BEGIN TRANSACTION (a transaction manager request from TDS 7.2 on);
  // - SQLEndTran commits or rolls back and begins the next transaction at once (chained);
  // - SQLEndTran in autocommit mode sends nothing and succeeds (unittests/transaction3.c);
  // - autocommit on sends ROLLBACK (not COMMIT, as ODBC would have it) and takes effect only when
  //   the server accepts it; the driver stays in manual-commit mode otherwise, and a later
  //   autocommit off would then send nothing;
  // - their errors are on the connection handle (unittests/transaction4.c: 08S01 on a lost link).
  // What the T-SQL texts around them are for is in odbc_txn.h.
  ktserr::Err Begin() override {
    inTransaction_ = true;
    ktserr::Err err;
    if (!SQL_SUCCEEDED(SetAutocommit(SQL_AUTOCOMMIT_OFF))) {
      err = Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
    } else {
      err = Exec(kOwnTransactionBegin);
    }
    if (err) broken_ = true;  // what the server holds open is not known
    return err;
  }
  ktserr::Err Commit() override {
    if (!inTransaction_) return {};
    ktserr::Err err = Exec(kOwnTransactionCommit);
    if (!err && !SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_COMMIT))) {
      // Refused, cut off or timed out (the driver then cancels): whether the server committed is
      // not known, so the connection is never used again and the batch is offered again (the
      // stored position tells what it holds).
      err = Note(Diag(SQL_HANDLE_DBC, dbc_.get(), DriverError::Origin::kOutcomeUnknown));
      broken_ = true;
    }
    // Committed or not, back to autocommit: that rolls back what a failed COMMIT left open. A
    // connection that cannot go back is discarded; the COMMIT's answer stands.
    BackToAutocommit();
    return err;
  }
  ktserr::Err Rollback() override {
    if (!inTransaction_) return {};
    // After the server ended the transaction itself SQL Server refuses the ROLLBACK (3903, no
    // corresponding BEGIN TRANSACTION; FreeTDS issue 236): that is what was wanted. What counts
    // is that autocommit is back on, which FreeTDS records only once its ROLLBACK went through.
    ktserr::Err err;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_ROLLBACK))) {
      err = Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
      // A ROLLBACK that timed out or was cut off may leave the transaction open.
      if (const auto* d = err.As<DriverError>(); d && d->SQLState() == "HYT00") broken_ = true;
    }
    if (broken_) return err;
    return BackToAutocommit();
  }

  ktserr::Err Ping() override { return Exec("SELECT 1"); }

  // Sent with its arguments in one request (sp_executesql): no preparation to undo, and the
  // reply is read to its end, so that closing the statement sends no cancel.
  ktserr::Err QueryRow(std::string_view sql, std::span<const std::string> args,
                       std::vector<std::string>* row, bool* found) override {
    row->clear();
    *found = false;
    StmtHandle st = NewStatement();
    if (!st) return Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
    std::vector<SQLLEN> ind(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      ind[i] = static_cast<SQLLEN>(args[i].size());
      if (!SQL_SUCCEEDED(SQLBindParameter(st.get(), static_cast<SQLUSMALLINT>(i + 1),
                                          SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, kTextDeclared,
                                          0, const_cast<char*>(args[i].data()), ind[i], &ind[i]))) {
        return Note(Diag(SQL_HANDLE_STMT, st.get()));
      }
    }
    SQLRETURN rc = SQLExecDirect(st.get(), SqlText(sql), static_cast<SQLINTEGER>(sql.size()));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Note(Diag(SQL_HANDLE_STMT, st.get()));
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st.get(), &columns))) {
      return Note(Diag(SQL_HANDLE_STMT, st.get()));
    }
    if (columns > 0 && (rc = SQLFetch(st.get())) != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(rc)) return Note(Diag(SQL_HANDLE_STMT, st.get()));
      *found = true;
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        char buf[256] = {0};  // enough for the names and types this is used for
        SQLLEN len = 0;
        rc = SQLGetData(st.get(), static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &len);
        if (!SQL_SUCCEEDED(rc)) return Note(Diag(SQL_HANDLE_STMT, st.get()));
        row->emplace_back(len == SQL_NULL_DATA ? "" : buf);
      }
      while ((rc = SQLFetch(st.get())) != SQL_NO_DATA) {
        if (!SQL_SUCCEEDED(rc)) return Note(Diag(SQL_HANDLE_STMT, st.get()));
      }
    }
    return Drain(st.get());
  }

  ktserr::Err Prepare(int slot, std::string_view text) override {
    if (slot < 0 || slot >= kSlots) return ktserr::Plain("statement slot out of range");
    if (stmts_[slot]) return {};
    StmtHandle st = NewStatement();
    if (!st) return Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
    if (!SQL_SUCCEEDED(SQLPrepare(st.get(), SqlText(text), static_cast<SQLINTEGER>(text.size())))) {
      return Note(Diag(SQL_HANDLE_STMT, st.get()));
    }
    stmts_[slot] = std::move(st);
    return {};
  }

  ktserr::Err Execute(int slot, std::span<const Value> values, std::span<const std::string> times,
                      Result* result) override {
    SQLHSTMT st = (slot >= 0 && slot < kSlots) ? stmts_[slot].get() : nullptr;
    if (!st) return ktserr::Plain("sql: statement is not prepared");
    if (ktserr::Err err = BindRows(slot, st, values, times, 1)) return err;
    SQLRETURN rc = SQLExecute(st);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      ktserr::Err err = Note(Diag(SQL_HANDLE_STMT, st));
      CloseCursor(st);
      return err;
    }
    // -1 when the server sent no count (SET NOCOUNT ON in the session; FreeTDS's TDS_NO_COUNT):
    // unknown, never "no row".
    SQLLEN rows = -1;
    if (result && SQL_SUCCEEDED(SQLRowCount(st, &rows))) {
      result->rowsAffected = rows;
      result->lastInsertId = 0;  // SQL Server reports none for an insert
    }
    return CloseCursor(st);
  }

  // FreeTDS 1.3 runs a parameter array as one execution per row in one round trip and goes on
  // past a failing row: the rows it ran before (and after) it are stored. Only the rows whose
  // status says SQL_PARAM_ERROR failed; the caller must never send the others again.
  ktserr::Err ExecuteArray(int slot, std::span<const Value> values,
                           std::span<const std::string> times, size_t rows,
                           std::vector<RowOutcome>* outcomes) override {
    SQLHSTMT st = (slot >= 0 && slot < kSlots) ? stmts_[slot].get() : nullptr;
    if (!st) return ktserr::Plain("sql: statement is not prepared");
    if (rows == 0) return ktserr::Plain("sql: a parameter array of no rows");
    if (ktserr::Err err = BindRows(slot, st, values, times, rows)) return err;
    status_.assign(rows, SQL_PARAM_UNUSED);
    SQLULEN processed = 0;
    SQLSetStmtAttr(st, SQL_ATTR_PARAM_STATUS_PTR, status_.data(), 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    ParamArrayRun run;
    run.rc = SQLExecute(st);
    // FreeTDS answers SQL_SUCCESS_WITH_INFO when rows were refused: the records are read whenever
    // there may be any.
    for (SQLSMALLINT rec = 1; run.rc != SQL_SUCCESS; ++rec) {
      DiagRecord d;
      if (!ReadDiag(SQL_HANDLE_STMT, st, rec, &d)) break;
      run.diags.push_back(std::move(d));
    }
    // The sum of the rows' counts: checked against the rows marked done.
    SQLLEN counted = -1;
    if (SQL_SUCCEEDED(run.rc) && SQL_SUCCEEDED(SQLRowCount(st, &counted))) run.rowCount = counted;
    run.status = status_;
    run.processed = processed;
    ktserr::Err err = Note(ReadParamArray(run, outcomes));
    SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    if (ktserr::Err e = CloseCursor(st); e && !err) err = e;
    // Asked once the statement is closed: FreeTDS runs one request at a time on a connection.
    // When the server could not be asked (the connection is then discarded), the execution's
    // error stays the answer if it tells of the server's passing state: that is the cause.
    if (err && inTransaction_ && !broken_) {
      const auto* d = err.As<DriverError>();
      const bool outage = d && SQLServerOutage(d->Number());
      if (ktserr::Err e = RecheckTransaction(*this, outcomes); e && !outage) err = e;
    }
    return err;
  }

  Binding BatchBinding() override { return Binding::kParamArray; }
  // TDS splits a request over as many packets as it needs.
  size_t MaxStatementBytes() override { return 0; }

  ktserr::Err ClosePrepared(int slot) override {
    if (slot < 0 || slot >= kSlots || !stmts_[slot]) return {};
    SQLHSTMT st = stmts_[slot].release();
    bound_[slot].clear();
    if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_STMT, st))) {
      return ktserr::Plain("SQLFreeHandle failed for a prepared statement");
    }
    return {};
  }

  bool LooksAlive() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(
            SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
      return true;  // the driver cannot tell; the statement will
    }
    return dead == SQL_CD_FALSE;
  }

  bool Reusable() const override { return !broken_; }
  void Discard() override { broken_ = true; }

 private:
  // A statement handle whose executions the driver cancels after the query timeout.
  StmtHandle NewStatement() {
    StmtHandle st = Alloc<SQL_HANDLE_STMT>(dbc_.get());
    if (st && queryTimeout_ > 0) {
      SQLSetStmtAttr(st.get(), SQL_ATTR_QUERY_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(queryTimeout_)), 0);
    }
    return st;
  }
  // Reads what is left of the statement's reply (later results, the procedure's status), so
  // that the connection is idle again; the first error found there is the statement's.
  ktserr::Err Drain(SQLHSTMT st) {
    for (;;) {
      SQLRETURN rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) return {};
      if (!SQL_SUCCEEDED(rc)) return Note(Diag(SQL_HANDLE_STMT, st));
    }
  }
  // Ends an execution of a kept statement: its reply read to the end (closing a statement whose
  // reply is still coming sends a cancel), then the cursor closed.
  ktserr::Err CloseCursor(SQLHSTMT st) {
    ktserr::Err err = broken_ ? ktserr::Err() : Drain(st);
    SQLFreeStmt(st, SQL_CLOSE);
    return err;
  }

  // Puts rows rows of values (row-major) into the parameter buffers of slot's statement, one
  // buffer per parameter with one element per row, and points the statement at them. The
  // parameters are bound once, by kind (text or 64-bit integer); later executions only point the
  // bound parameters at new buffers through the application descriptor, which FreeTDS takes
  // without preparing the statement again (binding anew would make it unprepare and prepare).
  ktserr::Err BindRows(int slot, SQLHSTMT st, std::span<const Value> values,
                       std::span<const std::string> times, size_t rows) {
    SQLSMALLINT want = 0;
    if (!SQL_SUCCEEDED(SQLNumParams(st, &want))) return Note(Diag(SQL_HANDLE_STMT, st));
    const size_t width = static_cast<size_t>(want);
    if (width == 0 || values.size() != rows * width) {
      return ktserr::Errorf("sql: expected %d arguments, got %d", rows * width, values.size());
    }
    columns_.resize(width);
    std::vector<bool> text(width);
    const size_t perRow = TimePointsPerRow(values.first(width));
    size_t before = 0;  // time points of a row before column c
    for (size_t c = 0; c < width; ++c) {
      if (ktserr::Err err =
              FillColumn(values, times, width, rows, c, before, perRow, &columns_[c])) {
        return err;
      }
      before += std::holds_alternative<kalmsg::TimePoint>(values[c]);
      text[c] = columns_[c].ints.empty();
    }
    if (bound_[slot] != text) {
      SQLFreeStmt(st, SQL_RESET_PARAMS);
      bound_[slot].clear();
      for (size_t c = 0; c < width; ++c) {
        ArrayColumn& col = columns_[c];
        const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(c + 1);
        SQLRETURN rc = text[c] ? SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR,
                                                  TextType(slot), kTextDeclared, 0, col.text.data(),
                                                  col.stride, col.ind.data())
                               : SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                                                  0, 0, col.ints.data(), 0, nullptr);
        if (!SQL_SUCCEEDED(rc)) return Note(Diag(SQL_HANDLE_STMT, st));
      }
      bound_[slot] = text;
    }
    SQLHDESC apd = SQL_NULL_HDESC;
    if (!SQL_SUCCEEDED(SQLGetStmtAttr(st, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr))) {
      return Note(Diag(SQL_HANDLE_STMT, st));
    }
    for (size_t c = 0; c < width; ++c) {
      ArrayColumn& col = columns_[c];
      const SQLSMALLINT n = static_cast<SQLSMALLINT>(c + 1);
      const bool t = text[c];
      SQLLEN* ind = t ? col.ind.data() : nullptr;
      void* data = t ? static_cast<void*>(col.text.data()) : static_cast<void*>(col.ints.data());
      if (!SQL_SUCCEEDED(SQLSetDescField(apd, n, SQL_DESC_OCTET_LENGTH,
                                         reinterpret_cast<SQLPOINTER>(t ? col.stride : 0), 0)) ||
          !SQL_SUCCEEDED(SQLSetDescField(apd, n, SQL_DESC_INDICATOR_PTR, ind, 0)) ||
          !SQL_SUCCEEDED(SQLSetDescField(apd, n, SQL_DESC_OCTET_LENGTH_PTR, ind, 0)) ||
          !SQL_SUCCEEDED(SQLSetDescField(apd, n, SQL_DESC_DATA_PTR, data, 0))) {
        return Note(Diag(SQL_HANDLE_DESC, apd));
      }
    }
    SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE,
                   reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0);
    return {};
  }

  // Column c of rows rows of values as one parameter buffer: 64-bit integers, or texts of a fixed
  // width (the longest of the column's) each with its length. A time point goes as its text made
  // ahead, times[r * perRow + before]: the text SQL Server itself writes for a datetimeoffset(7)
  // in a varchar column (FreeTDS would drop the offset converting a string to datetimeoffset).
  static ktserr::Err FillColumn(std::span<const Value> values, std::span<const std::string> times,
                                size_t width, size_t rows, size_t c, size_t before, size_t perRow,
                                ArrayColumn* col) {
    col->ints.clear();
    col->ind.assign(rows, 0);
    col->texts.clear();
    const size_t kind = values[c].index();
    size_t w = 1;
    for (size_t r = 0; r < rows; ++r) {
      const Value& v = values[r * width + c];
      if (v.index() != kind) return ktserr::Plain("sql: a column's values differ in kind");
      if (const auto* u = std::get_if<uint64_t>(&v)) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return ktserr::Errorf("sql: uint64 values with high bit set are not supported");
        }
        col->ints.push_back(static_cast<int64_t>(*u));
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        col->ints.push_back(*n);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        col->texts.push_back(*t);
        w = std::max(w, t->size());
      } else {
        const size_t at = r * perRow + before;
        if (at >= times.size()) return ktserr::Plain("sql: a time point without its text");
        col->texts.push_back(times[at]);
        w = std::max(w, times[at].size());
      }
    }
    if (!col->ints.empty()) return {};
    col->stride = static_cast<SQLLEN>(w);
    col->text.assign(rows * w, '\0');
    for (size_t r = 0; r < rows; ++r) {
      std::copy(col->texts[r].begin(), col->texts[r].end(),
                col->text.begin() + static_cast<long>(r * w));
      col->ind[r] = static_cast<SQLLEN>(col->texts[r].size());
    }
    return {};
  }

  SQLRETURN SetAutocommit(SQLULEN mode) {
    return SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode),
                             SQL_IS_UINTEGER);
  }
  // Ends manual-commit mode, rolling back what is still open; a connection that stays in it is
  // discarded.
  ktserr::Err BackToAutocommit() {
    if (broken_) return {};
    if (ktserr::Err e = Exec(kOwnTransactionEnd)) {
      broken_ = true;
      return e;
    }
    if (!SQL_SUCCEEDED(SetAutocommit(SQL_AUTOCOMMIT_ON))) {
      ktserr::Err e = Note(Diag(SQL_HANDLE_DBC, dbc_.get()));
      broken_ = true;
      return e;
    }
    inTransaction_ = false;
    return {};
  }
  static SQLCHAR* SqlText(std::string_view s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data()));
  }
  ktserr::Err Note(ktserr::Err err) {
    if (const auto* d = err.As<DriverError>(); d && Breaks(d->SQLState())) broken_ = true;
    return err;
  }

  ConnHandle dbc_;
  const int queryTimeout_;
  std::array<StmtHandle, kSlots> stmts_;
  bool broken_ = false;
  bool inTransaction_ = false;  // from Begin until autocommit is back on
  // Per slot: the kind each parameter is bound as (true: text); empty: none bound.
  std::array<std::vector<bool>, kSlots> bound_;
  std::vector<ArrayColumn> columns_;
  std::vector<SQLUSMALLINT> status_;
};

class ODBCConnector final : public Connector {
 public:
  ODBCConnector(std::string odbc, int timeout, int queryTimeout)
      : odbc_(std::move(odbc)),
        timeout_(timeout),
        queryTimeout_(queryTimeout),
        env_(Alloc<SQL_HANDLE_ENV>(SQL_NULL_HANDLE)) {
    if (env_) {
      SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                    0);
    }
  }

  ktserr::Err Open(std::unique_ptr<Conn>* out) override {
    if (!env_) return ktserr::Retriable("cannot allocate an ODBC environment");
    ConnHandle dbc = Alloc<SQL_HANDLE_DBC>(env_.get());
    if (!dbc) return Diag(SQL_HANDLE_ENV, env_.get(), DriverError::Origin::kConnecting);
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout_)), 0);
    SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr,
                                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(odbc_.c_str())),
                                    SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc))
      return Diag(SQL_HANDLE_DBC, dbc.get(), DriverError::Origin::kConnecting);
    auto conn = std::make_unique<ODBCConn>(std::move(dbc), queryTimeout_);
    // Whatever the server's `user options` say: row counts are real (SQLRowCount answers -1 under
    // NOCOUNT ON), and a refused row ends only its own statement (under XACT_ABORT ON it would end
    // the transaction, and every refused row would cost the whole batch again).
    if (ktserr::Err e = conn->Exec(kSessionSettings)) {
      const auto* d = e.As<DriverError>();
      return ktserr::Err(std::make_shared<DriverError>(
          SQLServerEngine(), d ? d->Number() : 0, d ? d->SQLState() : "HY000",
          "cannot set NOCOUNT and XACT_ABORT OFF for the session: " + (d ? d->Message() : e.Text()),
          DriverError::Origin::kConnecting));
    }
    *out = std::move(conn);
    return {};
  }

 private:
  const std::string odbc_;  // holds the password; never logged
  const int timeout_;
  const int queryTimeout_;
  EnvHandle env_;  // connections are freed before it (they live in the pool, destroyed first)
};

}  // namespace

std::unique_ptr<Connector> NewODBCConnector(std::string odbc, int loginTimeoutSeconds,
                                            int queryTimeoutSeconds) {
  return std::make_unique<ODBCConnector>(std::move(odbc), loginTimeoutSeconds, queryTimeoutSeconds);
}

}  // namespace db
