// Owners of MariaDB Connector/C's handles. Internal to the store and its tests.
#pragma once

#include <mysql.h>

#include <memory>

namespace db {

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlDeleter>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtDeleter>;

}  // namespace db
