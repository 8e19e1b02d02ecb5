/*
 * Reads a scripted peer's settings file once and serves keys from it, answering an empty string
 * for any key it lacks. Control sends one JSON line to the peer's loopback control port and parses
 * the newline-ended answer, failing the test unless "ok" is true; Dump, Reset, Fault and LogMark
 * are built on it. Requests reads the log file named by TDS_LOG directly, and Restart runs the
 * fixture script to stop and start the peer.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/fixture_env.h"

namespace peertest {
namespace {

// Splits each line at its first '=', skips lines without one, and lets a later duplicate key win.
// A missing file gives an empty map.
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Renders a value as Dump's rows hold it: null as "NULL", a bool as "1" or "0", an int64 in
// decimal, and anything else as serialized JSON.
std::string Text(const rapidjson::Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsBool()) return v.GetBool() ? "1" : "0";
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

}  // namespace

Peer::Peer(std::string fixture)
    : fixture_(std::move(fixture)),
      env_(ReadEnv(testsupport::FixtureDir() + "/" + fixture_ + "/tdspeer.env")) {
  // The failure is reported but construction goes on, so every Get then returns an empty string.
  if (env_.empty()) ADD_FAILURE() << "no settings of the peer " << fixture_;
}

const std::string& Peer::Get(const std::string& key) const {
  // A static is used so the returned reference stays valid for a missing key.
  static const std::string kNone;
  auto it = env_.find(key);
  return it == env_.end() ? kNone : it->second;
}

std::string Peer::Address() const { return "server=127.0.0.1," + Get("TDS_PORT"); }

std::unique_ptr<dbtest::Params> Peer::Params(bool secure) const {
  auto p = std::make_unique<dbtest::Params>();
  p->creds = {Address(), Get("TDS_USER"), Get("TDS_PASSWORD")};
  if (secure) p->secure = {.secure = "yes", .ca = Get("TDS_CA")};
  return p;
}

rapidjson::Document Peer::Control(const std::string& json) const {
  rapidjson::Document doc;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(Get("TDS_CONTROL_PORT").c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string line = json + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[65536];
      // The loop reads until the answer holds a newline or the peer closes, so an answer split
      // across several reads is joined.
      for (ssize_t n;
           answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  doc.Parse(answer.c_str());
  // A failed socket, connect or write leaves the answer empty, which fails parsing, so each of
  // those paths is reported here.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("ok") || !doc["ok"].GetBool()) {
    ADD_FAILURE() << "peer control " << json << ": " << answer;
  }
  return doc;
}

Rows Peer::Dump(const std::string& table) const {
  Rows out;
  rapidjson::Document d = Control(R"({"cmd":"dump","table":")" + table + "\"}");
  // After a refused command the result is no rows, and the failure has already been added.
  if (!d.IsObject() || !d.HasMember("rows")) return out;
  for (const auto& r : d["rows"].GetArray()) {
    std::vector<std::string> row;
    for (const auto& v : r.GetArray()) row.push_back(Text(v));
    out.push_back(std::move(row));
  }
  return out;
}

void Peer::Reset() const { Control(R"({"cmd":"reset"})"); }

void Peer::Fault(const std::string& json) const {
  std::string cmd = json;
  // The command is spliced in after the opening brace, so {"kind":"stall"} becomes
  // {"cmd":"fault","kind":"stall"}.
  cmd.insert(1, R"("cmd":"fault",)");
  Control(cmd);
}

size_t Peer::LogMark() const {
  rapidjson::Document d = Control(R"({"cmd":"log_mark"})");
  return d.IsObject() && d.HasMember("line") ? d["line"].GetUint64() : 0;
}

std::vector<rapidjson::Document> Peer::Requests(size_t from) const {
  std::vector<rapidjson::Document> out;
  std::ifstream in(Get("TDS_LOG"));
  size_t n = 0;
  // n counts every line, including those that fail to parse, so it agrees with LogMark's line
  // count; lines that fail to parse are dropped.
  for (std::string line; std::getline(in, line); ++n) {
    if (n < from) continue;
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (!d.HasParseError()) out.push_back(std::move(d));
  }
  return out;
}

void Peer::Restart(bool kill) const {
  const std::string script = TALLIMER_TDSPEER;
  const std::string dir = Get("TDS_DIR");
  std::string stop = "/usr/bin/python3 " + script + " stop " + dir + (kill ? " --kill" : "");
  std::string start = "/usr/bin/python3 " + script + " start " + dir + " --tls " + Get("TDS_TLS");
  // ASSERT returns from this function, so a failed stop skips the start.
  ASSERT_EQ(std::system(stop.c_str()), 0) << stop;
  ASSERT_EQ(std::system(start.c_str()), 0) << start;
}

// For example, an rpc request with two calls to sp_execute becomes "rpc:sp_execute,sp_execute",
// and a request without "kind" becomes "?".
std::string Describe(const rapidjson::Value& r) {
  const std::string kind = r.HasMember("kind") ? r["kind"].GetString() : "?";
  if (kind == "tm") return "tm:" + std::string(r["tm"].GetString());
  if (kind == "batch" && r.HasMember("text")) return "batch:" + Text(r["text"]);
  if (kind == "rpc" && r.HasMember("calls")) {
    std::string out = "rpc:";
    bool first = true;
    for (const auto& c : r["calls"].GetArray()) {
      if (!first) out += ",";
      first = false;
      out += c.HasMember("proc") ? Text(c["proc"]) : "?";
    }
    return out;
  }
  return kind;
}

}  // namespace peertest
