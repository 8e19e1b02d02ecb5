#include "db/mysql_conn.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/mysql_handles.h"
#include "kalmsg/kalmsg.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

constexpr int kSlots = kStatementSlots;

// Client-library errors and a server going away leave the connection unusable.
bool BreaksConnection(int number) {
  return (number >= 2000 && number < 3000) || number >= 5000 || number == ER_SERVER_SHUTDOWN ||
         number == ER_CONNECTION_KILLED;
}

// One parameter's values for an execution: integers, or texts (addresses and lengths).
struct ParamColumn {
  std::vector<char*> ptrs;
  std::vector<unsigned long> lengths;
  std::vector<int64_t> ints;
};

class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MysqlPtr m) : mysql_(std::move(m)) {}

  ktserr::Err Exec(std::string_view sql) override {
    if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) return ConnErr();
    if (MYSQL_RES* res = mysql_store_result(mysql_.get())) mysql_free_result(res);
    return {};
  }

  ktserr::Err Begin() override { return Exec("START TRANSACTION"); }
  ktserr::Err Commit() override { return Exec("COMMIT"); }
  ktserr::Err Rollback() override { return Exec("ROLLBACK"); }

  ktserr::Err Ping() override {
    if (mysql_ping(mysql_.get()) != 0) return ConnErr();
    return {};
  }

  ktserr::Err QueryRow(std::string_view sql, std::span<const std::string> args,
                       std::vector<std::string>* row, bool* found) override {
    row->clear();
    *found = false;
    StmtPtr s(mysql_stmt_init(mysql_.get()));
    if (!s) return ConnErr();
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return StmtErr(s.get());
    return FirstRow(s.get(), args, row, found);
  }

  ktserr::Err QueryRowPrepared(int slot, std::string_view sql, std::span<const std::string> args,
                               std::vector<std::string>* row, bool* found) override {
    row->clear();
    *found = false;
    if (ktserr::Err e = Prepare(slot, sql)) return e;
    MYSQL_STMT* s = stmts_[slot].get();
    ktserr::Err e = FirstRow(s, args, row, found);
    // The rest of the result is read and dropped here, not at the next execute.
    mysql_stmt_free_result(s);
    return e;
  }

  ktserr::Err Prepare(int slot, std::string_view text) override {
    if (slot < 0 || slot >= kSlots) return ktserr::Plain("statement slot out of range");
    if (stmts_[slot]) return {};
    StmtPtr s(mysql_stmt_init(mysql_.get()));
    if (!s) return ConnErr();
    if (mysql_stmt_prepare(s.get(), text.data(), text.size()) != 0) return StmtErr(s.get());
    stmts_[slot] = std::move(s);
    return {};
  }

  ktserr::Err Execute(int slot, std::span<const Value> values, std::span<const std::string> times,
                      Result* result) override {
    MYSQL_STMT* s = Statement(slot);
    if (!s) return ktserr::Plain("sql: statement is not prepared");
    const unsigned long want = mysql_stmt_param_count(s);
    if (values.size() != want) {
      return ktserr::Errorf("sql: expected %d arguments, got %d", want, values.size());
    }
    if (ktserr::Err err = BindColumns(values, times, values.size(), 1, false)) return err;
    if (!binds_.empty() && mysql_stmt_bind_param(s, binds_.data()) != 0) return StmtErr(s);
    if (mysql_stmt_execute(s) != 0) return StmtErr(s);
    if (result) {
      result->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      result->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
    }
    return {};
  }

  ktserr::Err ExecuteArray(int slot, std::span<const Value> values,
                           std::span<const std::string> times, size_t rows,
                           std::vector<RowOutcome>*) override {
    MYSQL_STMT* s = Statement(slot);
    if (!s) return ktserr::Plain("sql: statement is not prepared");
    const size_t width = mysql_stmt_param_count(s);
    if (rows == 0 || width == 0 || values.size() != rows * width) {
      return ktserr::Errorf("sql: expected %d arguments, got %d", rows * width, values.size());
    }
    if (ktserr::Err err = BindColumns(values, times, width, rows, true)) return err;
    unsigned int size = static_cast<unsigned int>(rows);
    ktserr::Err err;
    if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
        mysql_stmt_bind_param(s, binds_.data()) != 0 || mysql_stmt_execute(s) != 0) {
      err = StmtErr(s);
    }
    // Back to one row per execution for Execute.
    size = 0;
    mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size);
    return err;
  }

  Binding BatchBinding() override { return bulk_ ? Binding::kArray : Binding::kMultiRow; }
  size_t MaxStatementBytes() override { return maxPacket_; }

  // Asks the server, once, what Binding and MaxStatementBytes report.
  ktserr::Err ReadCapabilities() {
    // Servers that can take array-bound executions say so in their extended capabilities;
    // MySQL servers have none (Connector/C 3.3 fails the array execute there with 5003). The
    // header's MARIADB_STMT_BULK_SUPPORTED macro reaches into the connection's private part and
    // does not compile in client code.
    unsigned long caps = 0;
    if (mariadb_connection(mysql_.get()) &&
        mariadb_get_infov(mysql_.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) ==
            0) {
      bulk_ = (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
    }
    std::vector<std::string> row;
    bool found = false;
    if (ktserr::Err err = QueryRow("SELECT @@max_allowed_packet", {}, &row, &found)) return err;
    if (found && !row.empty()) maxPacket_ = std::strtoull(row[0].c_str(), nullptr, 10);
    return {};
  }

  ktserr::Err ClosePrepared(int slot) override {
    if (slot < 0 || slot >= kSlots || !stmts_[slot]) return {};
    // Closed here rather than by the owner, for the close's own error.
    if (mysql_stmt_close(stmts_[slot].release()) != 0) return ConnErr();
    return {};
  }

  bool LooksAlive() override {
    // The server sends nothing unasked between statements, so a readable socket means it has
    // hung up (or sent its farewell error before closing).
    pollfd p{};
    p.fd = mysql_get_socket(mysql_.get());
    if (p.fd < 0) return false;
    p.events = POLLIN | POLLRDHUP;
    const int n = poll(&p, 1, 0);
    return n == 0;
  }

  bool Reusable() const override { return !broken_; }
  void Discard() override { broken_ = true; }

  // Whether the server is MariaDB (not MySQL).
  bool MariaDB() { return mariadb_connection(mysql_.get()); }

 private:
  // Executes s (prepared) with args bound as texts and reads its first row, if any.
  ktserr::Err FirstRow(MYSQL_STMT* s, std::span<const std::string> args,
                       std::vector<std::string>* row, bool* found) {
    if (mysql_stmt_param_count(s) != args.size()) {
      return ktserr::Errorf("sql: expected %d arguments, got %d", mysql_stmt_param_count(s),
                            args.size());
    }
    std::vector<MYSQL_BIND> params(args.size(), MYSQL_BIND{});
    std::vector<unsigned long> lengths(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) BindText(params[i], lengths[i], args[i]);
    if (!params.empty() && mysql_stmt_bind_param(s, params.data()) != 0) return StmtErr(s);
    if (mysql_stmt_execute(s) != 0) return StmtErr(s);
    const unsigned columns = mysql_stmt_field_count(s);
    constexpr size_t kWidth = 256;  // enough for the names and types this is used for
    std::vector<std::array<char, kWidth>> buffers(columns);
    std::vector<MYSQL_BIND> results(columns, MYSQL_BIND{});
    std::vector<unsigned long> sizes(columns, 0);
    std::vector<my_bool> nulls(columns, 0);
    for (unsigned i = 0; i < columns; ++i) {
      results[i].buffer_type = MYSQL_TYPE_STRING;
      results[i].buffer = buffers[i].data();
      results[i].buffer_length = kWidth;
      results[i].length = &sizes[i];
      results[i].is_null = &nulls[i];
    }
    if (columns > 0 && mysql_stmt_bind_result(s, results.data()) != 0) return StmtErr(s);
    const int rc = mysql_stmt_fetch(s);
    if (rc == 1) return StmtErr(s);
    if (rc == MYSQL_NO_DATA) return {};
    *found = true;
    for (unsigned i = 0; i < columns; ++i) {
      row->emplace_back(nulls[i]
                            ? std::string()
                            : std::string(buffers[i].data(), std::min<size_t>(sizes[i], kWidth)));
    }
    return {};
  }

  MYSQL_STMT* Statement(int slot) const {
    return (slot >= 0 && slot < kSlots) ? stmts_[slot].get() : nullptr;
  }

  // Puts rows rows of values (row-major, width columns) into one buffer per column and describes
  // them in binds_: with array, each column as an array of one element per row (for
  // STMT_ATTR_ARRAY_SIZE); else one value per column.
  ktserr::Err BindColumns(std::span<const Value> values, std::span<const std::string> times,
                          size_t width, size_t rows, bool array) {
    binds_.assign(width, MYSQL_BIND{});
    columns_.resize(width);
    const size_t perRow = TimePointsPerRow(values.first(width));
    size_t before = 0;  // time points of a row before column c
    for (size_t c = 0; c < width; ++c) {
      ParamColumn& col = columns_[c];
      if (ktserr::Err err = FillColumn(values, times, width, rows, c, before, perRow, &col)) {
        return err;
      }
      before += std::holds_alternative<kalmsg::TimePoint>(values[c]);
      MYSQL_BIND& b = binds_[c];
      if (col.ints.empty()) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = array ? static_cast<void*>(col.ptrs.data()) : col.ptrs[0];
        if (!array) b.buffer_length = col.lengths[0];
        b.length = col.lengths.data();
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = col.ints.data();
        b.is_unsigned = std::holds_alternative<uint64_t>(values[c]);
      }
    }
    return {};
  }

  // Column c of rows rows of values as the driver takes it: 64-bit integers (an unsigned one
  // keeps its bits and is bound as unsigned), or each text's address and length; a time point is
  // its text made ahead, times[r * perRow + before].
  static ktserr::Err FillColumn(std::span<const Value> values, std::span<const std::string> times,
                                size_t width, size_t rows, size_t c, size_t before, size_t perRow,
                                ParamColumn* col) {
    col->ptrs.clear();
    col->lengths.clear();
    col->ints.clear();
    const size_t kind = values[c].index();
    for (size_t r = 0; r < rows; ++r) {
      const Value& v = values[r * width + c];
      if (v.index() != kind) return ktserr::Plain("sql: a column's values differ in kind");
      if (const auto* n = std::get_if<int64_t>(&v)) {
        col->ints.push_back(*n);
        continue;
      }
      if (const auto* u = std::get_if<uint64_t>(&v)) {
        col->ints.push_back(static_cast<int64_t>(*u));
        continue;
      }
      const std::string* t = std::get_if<std::string>(&v);
      if (!t) {
        const size_t at = r * perRow + before;
        if (at >= times.size()) return ktserr::Plain("sql: a time point without its text");
        t = &times[at];
      }
      col->ptrs.push_back(const_cast<char*>(t->data()));
      col->lengths.push_back(t->size());
    }
    return {};
  }

  static void BindText(MYSQL_BIND& b, unsigned long& len, const std::string& t) {
    len = t.size();
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(t.data());
    b.buffer_length = t.size();
    b.length = &len;
  }

  ktserr::Err Note(ktserr::Err err, int number) {
    if (BreaksConnection(number)) broken_ = true;
    return err;
  }
  ktserr::Err ConnErr() {
    const int n = static_cast<int>(mysql_errno(mysql_.get()));
    return Note(MySQLError(n, mysql_sqlstate(mysql_.get()), mysql_error(mysql_.get())), n);
  }
  ktserr::Err StmtErr(MYSQL_STMT* s) {
    const int n = static_cast<int>(mysql_stmt_errno(s));
    return Note(MySQLError(n, mysql_stmt_sqlstate(s), mysql_stmt_error(s)), n);
  }

  // Members go in reverse order: the statements are closed before the connection they belong
  // to.
  MysqlPtr mysql_;
  std::array<StmtPtr, kSlots> stmts_;
  bool broken_ = false;
  bool bulk_ = false;
  size_t maxPacket_ = 0;
  // Scratch of Execute and ExecuteArray, kept to avoid allocating per save.
  std::vector<ParamColumn> columns_;
  std::vector<MYSQL_BIND> binds_;
};

class MySQLConnector final : public Connector {
 public:
  MySQLConnector(MySQLSettings s, DBLimits limits) : s_(std::move(s)), limits_(limits) {}

  ktserr::Err Open(std::unique_ptr<Conn>* out) override {
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });

    std::string host;
    unsigned port = 0;
    if (ktserr::Err err = SplitMySQLAddress(s_.address, &host, &port)) {
      return ktserr::Plain(err.Text(), true);
    }
    MysqlPtr m(mysql_init(nullptr));
    if (!m) return ktserr::Retriable("mysql_init: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A lone read timeout ends the call with 2013 after the time given (the library does not
    // repeat it), and the connection is dropped.
    const unsigned connect = static_cast<unsigned>(limits_.connectSeconds);
    const unsigned io = static_cast<unsigned>(limits_.readWriteSeconds);
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io);
    if (s_.tls) {
      my_bool on = 1;
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, s_.ca.c_str());
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_CERT, s_.cert.c_str());
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_KEY, s_.key.c_str());
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m.get(), MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    }
    const char* database = s_.database.empty() ? nullptr : s_.database.c_str();
    if (!mysql_real_connect(m.get(), host.c_str(), s_.user.c_str(), s_.password.c_str(), database,
                            port, nullptr, 0)) {
      // Whatever stopped the connection, the pool could not connect: a later try may work.
      const int n = static_cast<int>(mysql_errno(m.get()));
      return ktserr::Err(std::make_shared<DriverError>(MySQLEngine(), n, mysql_sqlstate(m.get()),
                                                       mysql_error(m.get()),
                                                       DriverError::Origin::kConnecting));
    }
    auto conn = std::make_unique<MySQLConn>(std::move(m));
    ktserr::Err err = conn->Exec(SessionLimits(conn->MariaDB()));
    if (!err) err = conn->ReadCapabilities();
    if (err) {
      const auto* d = err.As<DriverError>();
      return ktserr::Err(std::make_shared<DriverError>(
          MySQLEngine(), d ? d->Number() : 0, d ? d->SQLState() : "", d ? d->Message() : err.Text(),
          DriverError::Origin::kConnecting));
    }
    *out = std::move(conn);
    return {};
  }

 private:
  // The server gives up a lock wait, and on MariaDB any statement, before the client's read
  // timeout would drop the connection: the save then fails with 1205 or 1969 on a connection
  // that stays usable. MySQL has no statement limit for writes (max_execution_time covers
  // SELECT only).
  std::string SessionLimits(bool mariadb) const {
    std::string sql = kfmt::Sprintf("SET SESSION lock_wait_timeout=%d, innodb_lock_wait_timeout=%d",
                                    limits_.lockWaitSeconds, limits_.lockWaitSeconds);
    if (mariadb) sql += kfmt::Sprintf(", max_statement_time=%d", limits_.statementSeconds);
    return sql;
  }

  const MySQLSettings s_;
  const DBLimits limits_;
};

}  // namespace

ktserr::Err MySQLError(int number, const char* sqlstate, const char* message) {
  return ktserr::Err(std::make_shared<DriverError>(MySQLEngine(), number, sqlstate ? sqlstate : "",
                                                   message ? message : ""));
}

std::unique_ptr<Connector> NewMySQLConnector(MySQLSettings settings, DBLimits limits) {
  return std::make_unique<MySQLConnector>(std::move(settings), limits);
}

}  // namespace db
