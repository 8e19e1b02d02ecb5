// Owners of MariaDB Connector/C's handles. Internal to the store and its tests.
#pragma once

#include <mysql.h>

#include <memory>

namespace db {

struct mysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct stmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using mysqlPtr = std::unique_ptr<MYSQL, mysqlDeleter>;
using stmtPtr = std::unique_ptr<MYSQL_STMT, stmtDeleter>;

}  // namespace db
