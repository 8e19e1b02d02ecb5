// ceiling MODE HOST PORT USER DATABASE < rows: plain Connector/C insert loops, the ceilings the
// service's rows per second are measured against. Reads the password from the environment variable
// CEILING_PASS and rows as "TABLE<TAB>v1<TAB>v2..." lines from standard input, binds every value as
// text, and prints rows, seconds and rows per second. MODE:
//   autocommit  one prepared single-row INSERT per row, each its own transaction
//   commit1000  the same INSERTs with autocommit off and a COMMIT after every 1,000 rows
//   array1000   array binding (STMT_ATTR_ARRAY_SIZE): 1,000 rows of one table per execute, each
//               execute followed by a COMMIT
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::map<std::string, std::string> kInserts = {
    {"chunkEventTable",
     "INSERT INTO chunkEventTable (chunkid,objectid,targetname,target,bucket,size,usecount,"
     "timestamp,isupload) VALUES (?,?,?,?,?,?,?,?,?)"},
    {"fileChunkInfoTable",
     "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES (?,?,?)"},
    {"fileEventTable",
     "INSERT INTO fileEventTable (fileid,jobid,jobstarttime,jobendtime,tierid,agentname,volname,"
     "targetname,target,bucket,size,timestamp,isupload,isdelete) VALUES "
     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"},
    {"metadataEventTable",
     "INSERT INTO metadataEventTable (fileid,parentid,name,jobid,isfile) VALUES (?,?,?,?,?)"},
    {"jobEventTable",
     "INSERT INTO jobEventTable (jobid,instance,cltierid,starttime,endtime,status,errordetails,"
     "triggersrc,filesmigrated,datasize,lastupdatetime) VALUES (?,?,?,?,?,?,?,?,?,?,?)"},
};

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

using Row = std::vector<std::string>;  // the table, then its values

// One row per execute; with commitEvery > 0, autocommit off and a COMMIT every that many rows.
bool InsertRows(MYSQL* db, std::map<std::string, std::unique_ptr<MYSQL_STMT, StmtDeleter>>& stmts,
                std::vector<Row>& rows, size_t commitEvery) {
  size_t since = 0;
  for (auto& r : rows) {
    MYSQL_STMT* s = stmts.at(r[0]).get();
    std::vector<MYSQL_BIND> binds(r.size() - 1);
    std::vector<unsigned long> lengths(r.size() - 1);
    for (size_t i = 1; i < r.size(); ++i) {
      lengths[i - 1] = r[i].size();
      binds[i - 1] = MYSQL_BIND{};
      binds[i - 1].buffer_type = MYSQL_TYPE_STRING;
      binds[i - 1].buffer = r[i].data();
      binds[i - 1].buffer_length = r[i].size();
      binds[i - 1].length = &lengths[i - 1];
    }
    if (mysql_stmt_bind_param(s, binds.data()) || mysql_stmt_execute(s)) {
      std::fprintf(stderr, "insert into %s: %s\n", r[0].c_str(), mysql_stmt_error(s));
      return false;
    }
    if (commitEvery && ++since == commitEvery) {
      since = 0;
      if (mysql_commit(db)) return false;
    }
  }
  return !commitEvery || mysql_commit(db) == 0;
}

// Rows grouped by table, up to perExecute rows of one table bound as column-wise text arrays per
// execute, a COMMIT after each.
bool InsertArrays(MYSQL* db, std::map<std::string, std::unique_ptr<MYSQL_STMT, StmtDeleter>>& stmts,
                  std::vector<Row>& rows, size_t perExecute) {
  std::map<std::string, std::vector<Row*>> byTable;
  for (auto& r : rows) byTable[r[0]].push_back(&r);
  for (auto& [table, list] : byTable) {
    MYSQL_STMT* s = stmts.at(table).get();
    const size_t width = list.front()->size() - 1;
    for (size_t first = 0; first < list.size(); first += perExecute) {
      const size_t n = std::min(perExecute, list.size() - first);
      std::vector<std::vector<char*>> ptrs(width, std::vector<char*>(n));
      std::vector<std::vector<unsigned long>> lengths(width, std::vector<unsigned long>(n));
      std::vector<MYSQL_BIND> binds(width, MYSQL_BIND{});
      for (size_t c = 0; c < width; ++c) {
        for (size_t i = 0; i < n; ++i) {
          std::string& v = (*list[first + i])[c + 1];
          ptrs[c][i] = v.data();
          lengths[c][i] = v.size();
        }
        binds[c].buffer_type = MYSQL_TYPE_STRING;
        binds[c].buffer = ptrs[c].data();
        binds[c].length = lengths[c].data();
      }
      unsigned int size = static_cast<unsigned int>(n);
      if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) ||
          mysql_stmt_bind_param(s, binds.data()) || mysql_stmt_execute(s)) {
        std::fprintf(stderr, "array insert into %s: %s\n", table.c_str(), mysql_stmt_error(s));
        return false;
      }
      if (mysql_commit(db)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 6 ? argv[1] : "";
  if ((mode != "autocommit" && mode != "commit1000" && mode != "array1000") ||
      !std::getenv("CEILING_PASS")) {
    std::fprintf(stderr,
                 "usage: CEILING_PASS=... %s autocommit|commit1000|array1000 HOST PORT USER "
                 "DATABASE < rows\n",
                 argv[0]);
    return 2;
  }
  ++argv;
  std::unique_ptr<MYSQL, MysqlDeleter> db(mysql_init(nullptr));
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db.get(), MYSQL_OPT_PROTOCOL, &tcp);
  if (!mysql_real_connect(db.get(), argv[1], argv[3], std::getenv("CEILING_PASS"), argv[4],
                          static_cast<unsigned>(std::atoi(argv[2])), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(db.get()));
    return 1;
  }
  std::map<std::string, std::unique_ptr<MYSQL_STMT, StmtDeleter>> stmts;
  for (const auto& [table, sql] : kInserts) {
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s(mysql_stmt_init(db.get()));
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size())) {
      std::fprintf(stderr, "prepare %s: %s\n", table.c_str(), mysql_stmt_error(s.get()));
      return 1;
    }
    stmts[table] = std::move(s);
  }
  std::vector<Row> rows;
  std::string line;
  while (std::getline(std::cin, line)) {
    Row fields;
    size_t at = 0;
    for (;;) {
      size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  if (mode != "autocommit" && mysql_autocommit(db.get(), 0)) {
    std::fprintf(stderr, "autocommit off: %s\n", mysql_error(db.get()));
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  const bool ok = mode == "array1000"
                      ? InsertArrays(db.get(), stmts, rows, 1000)
                      : InsertRows(db.get(), stmts, rows, mode == "commit1000" ? 1000 : 0);
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), mysql_error(db.get()));
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu %.3f %.0f\n", rows.size(), secs, rows.size() / secs);
  return 0;
}
