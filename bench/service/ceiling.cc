// ceiling HOST PORT USER DATABASE < rows: the plain Connector/C loop of prepared single-row
// autocommit inserts (the ceiling for one insert per row). Reads the password from the
// environment variable CEILING_PASS and rows as "TABLE<TAB>v1<TAB>v2..." lines from standard
// input, binds every value as text, and prints rows, seconds and rows per second.
#include <mysql.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !std::getenv("CEILING_PASS")) {
    std::fprintf(stderr, "usage: CEILING_PASS=... %s HOST PORT USER DATABASE < rows\n", argv[0]);
    return 2;
  }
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
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
      size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  auto t0 = std::chrono::steady_clock::now();
  size_t done = 0;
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
      return 1;
    }
    ++done;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu %.3f %.0f\n", done, secs, done / secs);
  return 0;
}
