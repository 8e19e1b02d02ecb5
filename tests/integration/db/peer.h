// The scripted SQL Server of the store's tests (tests/fixtures/tds): its published settings, its
// control channel (faults, committed rows, the request log) and its restart. The store reaches it
// through the real driver (unixODBC and FreeTDS), as it reaches a SQL Server.
#pragma once

#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace peertest {

using Rows = std::vector<std::vector<std::string>>;

class Peer {
 public:
  // The peer of the CTest fixture name ("tdspeer", "tdspeer_plain", "tdspeer_tls11").
  explicit Peer(std::string fixture);

  const std::string& Get(const std::string& key) const;
  // The database address as the service's settings take it: "server=127.0.0.1,<port>".
  std::string Address() const;
  // Access parameters for the peer's login; in secure mode with the peer's CA.
  std::unique_ptr<dbtest::Params> Params(bool secure) const;

  // One control command (a JSON object) and its answer; fails the test when the peer refuses it.
  rapidjson::Document Control(const std::string& json) const;
  // Committed rows of a table in insert order, each value as text ("NULL" for none).
  Rows Dump(const std::string& table) const;
  // Drops every session and all data (the database is created again by the next Init).
  void Reset() const;
  // A fault for the next matching request (see the control channel of tdspeer.py).
  void Fault(const std::string& json) const;
  // Lines in the request log so far; Requests(from) parses those after the first from.
  size_t LogMark() const;
  std::vector<rapidjson::Document> Requests(size_t from) const;

  // Stops the peer (SIGKILL when kill) and starts it again on the same port and data.
  void Restart(bool kill) const;

 private:
  std::string fixture_;
  std::map<std::string, std::string> env_;
};

// A request of the log, in short: "tm:begin", "batch:<text>", "rpc:<proc>[,<proc>...]".
std::string Describe(const rapidjson::Value& request);

}  // namespace peertest
