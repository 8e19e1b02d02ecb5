/*
 * Turns ADO-style settings text into what the FreeTDS ODBC driver needs, in three steps that
 * MapToFreeTDS runs in order. ResolveFreeTDS parses the text, folds aliases and checks values into
 * a FreeTDSServer. FreeTDSConfSection writes a freetds.conf section only when the certificate must
 * be verified. FreeTDSODBCText builds the ODBC text, naming that section or else the server
 * itself, so the section name returned by the second step decides the form of the third.
 */
#include "db/freetds_map.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "db/ado_text.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

// Accepts only a whole unsigned decimal no larger than max: "-1" fails because from_chars takes no
// sign for unsigned types, "30s" fails the end check, an overflow fails through ec, and empty
// input fails.
bool ParseUint(std::string_view s, unsigned max, unsigned* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// An ODBC attribute value in braces, a closing brace doubled.
std::string OdbcBraced(std::string_view v) { return Enclosed(v, '{', '}'); }

// freetds.conf has no quoting: a value must stay on its line and hold no comment mark.
bool ConfSafe(std::string_view v) {
  // Besides line breaks and the two comment marks, a value that differs from its trimmed form,
  // such as " /ca.pem", is refused.
  return v.find_first_of("\r\n;#") == std::string_view::npos && TrimSpace(v) == v;
}

}  // namespace

ktserr::Err ResolveFreeTDS(std::string_view settings, FreeTDSServer* out) {
  std::vector<std::pair<std::string, std::string>> kv;
  // Parse errors are returned as they are, before any key is looked at.
  if (ktserr::Err err = ParseADO(settings, &kv)) return err;
  static const std::map<std::string, std::string> kAliases = {
      {"data source", "server"},
      {"address", "server"},
      {"addr", "server"},
      {"network address", "server"},
      {"uid", "user id"},
      {"user", "user id"},
      {"pwd", "password"},
      {"initial catalog", "database"},
      {"application name", "app name"},
  };
  std::map<std::string, std::string> s;
  for (auto& [k, v] : kv) {
    auto a = kAliases.find(k);
    // Keys are stored under their canonical name, so a later key overwrites an earlier alias:
    // "uid=a;user id=b" gives the user b.
    s[a == kAliases.end() ? k : a->second] = v;
  }
  static const char* const kKnown[] = {"server",
                                       "port",
                                       "user id",
                                       "password",
                                       "database",
                                       "encrypt",
                                       "trustservercertificate",
                                       "certificate",
                                       "hostnameincertificate",
                                       "connection timeout",
                                       "dial timeout",
                                       "app name"};
  // Runs after aliasing, so alias names pass; the error names only the key, never a value such as
  // a password.
  for (const auto& [k, v] : s) {
    if (std::find(std::begin(kKnown), std::end(kKnown), k) == std::end(kKnown)) {
      return ktserr::Errorf("invalid settings: unknown key \"%s\"", k);
    }
  }
  std::string host = s["server"];
  std::string port = s["port"];
  // "host,port" is the SQL Server way of naming a port inside the server name.
  if (size_t comma = host.find(','); comma != std::string::npos) {
    if (port.empty()) port = std::string(TrimSpace(host.substr(comma + 1)));
    host = std::string(TrimSpace(host.substr(0, comma)));
  }
  out->host = host;
  unsigned portNum = 0;
  // An absent port stays 0, the driver's default; a written "0" is refused.
  if (!port.empty() && (!ParseUint(port, 65535, &portNum) || portNum == 0)) {
    return ktserr::Plain("invalid settings: the port must be a number from 1 to 65535");
  }
  out->port = portNum;
  // Both keys are read in this order, so dial timeout wins when both are given: "connection
  // timeout=0;dial timeout=30" gives 30. The 1<<30 bound keeps the value within an int.
  out->loginTimeoutSeconds = 15;
  for (const char* key : {"connection timeout", "dial timeout"}) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    unsigned secs = 0;
    if (!ParseUint(it->second, 1u << 30, &secs)) {
      return ktserr::Errorf("invalid settings: \"%s\" must be a number of seconds", key);
    }
    // The dial limit, when given, is the one the driver can apply (to connecting and logging in).
    out->loginTimeoutSeconds = static_cast<int>(secs);
  }
  bool encrypt = false;
  // An absent encrypt key leaves encryption off.
  if (auto it = s.find("encrypt"); it != s.end() && !ADOEncrypt(it->second, &encrypt)) {
    return ktserr::Plain("invalid settings: \"encrypt\" must be true or false");
  }
  bool trust = false;
  if (auto it = s.find("trustservercertificate"); it != s.end() && !ADOBool(it->second, &trust)) {
    return ktserr::Plain("invalid settings: \"TrustServerCertificate\" must be true or false");
  }
  out->encrypt = encrypt;
  // Verification only for an encrypted connection that does not trust the server: encrypt=true
  // with TrustServerCertificate=true encrypts but writes no section.
  out->verify = encrypt && !trust;
  // An absent or empty certificate means the system's roots.
  out->ca = !s["certificate"].empty() ? s["certificate"] : "system";
  out->user = s["user id"];
  out->password = s["password"];
  out->database = s["database"];
  out->app = s["app name"];
  return {};
}

// Both outputs are cleared first, so an unverified server returns with both empty. Only host and
// ca are checked with ConfSafe because only they are written raw into the file; the user and
// password go to the ODBC text instead. The section fixes TDS 7.4, required encryption, the
// host-name check and no TLS v1, and gets a port line only when a port was given.
ktserr::Err FreeTDSConfSection(const FreeTDSServer& server, std::string* section,
                               std::string* sectionName) {
  section->clear();
  sectionName->clear();
  if (!server.verify) return {};
  if (!ConfSafe(server.host) || !ConfSafe(server.ca)) {
    return ktserr::Plain("invalid settings: server or certificate path not usable in freetds.conf");
  }
  *sectionName = "tallimer_reporting";
  std::string& c = *section;
  c = "[" + *sectionName + "]\n";
  c += "\thost = " + server.host + "\n";
  if (server.port) c += kfmt::Sprintf("\tport = %d\n", server.port);
  c += "\ttds version = 7.4\n";
  c += "\tencryption = require\n";
  c += "\tca file = " + server.ca + "\n";
  c += "\tcheck certificate hostname = yes\n";
  c += "\tenable tls v1 = no\n";
  return {};
}

// With a section, host, port, TDS version and encryption come from freetds.conf and are left out
// here. Every value is braced with a closing brace doubled, so "a}b" becomes "{a}}b}". UID and PWD
// are always written, even empty; Timeout only when requestSeconds is positive.
std::string FreeTDSODBCText(const FreeTDSServer& server, const std::string& sectionName) {
  std::string o = "DRIVER={FreeTDS}";
  if (!sectionName.empty()) {
    o += ";Servername=" + OdbcBraced(sectionName);
  } else {
    o += ";Server=" + OdbcBraced(server.host);
    if (server.port) o += kfmt::Sprintf(";Port=%d", server.port);
    o += ";TDS_Version=7.4";
    o += server.encrypt ? ";Encryption=require" : ";Encryption=off";
  }
  o += ";UID=" + OdbcBraced(server.user);
  o += ";PWD=" + OdbcBraced(server.password);
  if (!server.database.empty()) o += ";Database=" + OdbcBraced(server.database);
  if (!server.app.empty()) o += ";APP=" + OdbcBraced(server.app);
  o += ";ClientCharset=UTF-8";
  if (server.requestSeconds > 0) o += kfmt::Sprintf(";Timeout=%d", server.requestSeconds);
  return o;
}

// requestSeconds is set before the ODBC text is built, since FreeTDSODBCText reads it; a missing
// server is recorded in noServer, not returned as an error.
ktserr::Err MapToFreeTDS(std::string_view settings, int requestSeconds, FreeTDSTarget* out) {
  FreeTDSServer server;
  if (ktserr::Err err = ResolveFreeTDS(settings, &server)) return err;
  server.requestSeconds = requestSeconds;
  out->noServer = server.host.empty();
  out->encrypted = server.encrypt;
  out->loginTimeoutSeconds = server.loginTimeoutSeconds;
  if (ktserr::Err err = FreeTDSConfSection(server, &out->confSection, &out->confSectionName)) {
    return err;
  }
  out->odbc = FreeTDSODBCText(server, out->confSectionName);
  return {};
}

}  // namespace db
