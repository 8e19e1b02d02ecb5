#include "db/connstr.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "db/dialect.h"
#include "db/store.h"
#include "kfmt/kfmt.h"
#include "ksync/mutex.h"
#include "ksys/files.h"
#include "ksys/tcp.h"

namespace db {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool parseUint(std::string_view s, unsigned max, unsigned* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// The encrypted-connection settings appended in secure mode: encryption for the whole
// connection and a verified server certificate (chain and the host name of the server), with
// the CA file as trusted root or, without one, the system's roots.
std::string secureADO(const SecureSettings& secure) {
  std::string out = ";encrypt=true;TrustServerCertificate=false";
  if (!secure.ca.empty()) out += ";certificate=" + QuoteADOValue(secure.ca);
  return out;
}

// An ODBC attribute value in braces, a closing brace doubled.
std::string odbcBraced(std::string_view v) {
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// freetds.conf has no quoting: a value must stay on its line and hold no comment mark.
bool confSafe(std::string_view v) {
  return v.find_first_of("\r\n;#") == std::string_view::npos && trim(v) == v;
}

bool truthy(std::string_view v, bool* out) {
  const std::string l = lower(v);
  if (l == "true" || l == "yes" || l == "1") return *out = true, true;
  if (l == "false" || l == "no" || l == "0") return *out = false, true;
  return false;
}

// The "encrypt" setting of SQL Server: false for disable/optional, true for strict/mandatory.
bool encryptValue(std::string_view v, bool* out) {
  const std::string e = lower(v);
  if (e == "disable" || e == "optional") return *out = false, true;
  if (e == "strict" || e == "mandatory") return *out = true, true;
  return truthy(e, out);
}

}  // namespace

std::string DriverError::Text() const {
  if (sqlstate_.empty()) return kfmt::Sprintf("Error %d: %s", number_, message_);
  return kfmt::Sprintf("Error %d (%s): %s", number_, sqlstate_, message_);
}

ktserr::Err ParseSecureFlag(std::string_view text, bool* on) {
  *on = false;
  const std::string l = lower(text);
  if (l == "yes" || l == "true" || l == "on" || l == "1") return *on = true, ktserr::Err();
  if (l.empty() || l == "no" || l == "false" || l == "off" || l == "0") return {};
  return ktserr::Errorf("dbsecure: unrecognised value \"%s\" (yes or no)", text);
}

ktserr::Err CheckSecureKept(std::string_view settings) {
  std::vector<std::pair<std::string, std::string>> kv;
  // A text that does not parse is refused later, when the driver's settings are made from it.
  if (ParseADO(settings, &kv)) return {};
  bool encrypt = false, trust = false;
  // The last of each key wins, as in MapToFreeTDS; a value it would refuse is left to it.
  for (const auto& [k, v] : kv) {
    bool b = false;
    if (k == "encrypt" && encryptValue(v, &b)) encrypt = b;
    if (k == "trustservercertificate" && truthy(v, &b)) trust = b;
  }
  if (!encrypt) {
    return ktserr::Plain("dbconnparam: \"encrypt\" turns off the encryption that dbsecure asks for");
  }
  if (trust) {
    return ktserr::Plain(
        "dbconnparam: \"TrustServerCertificate\" turns off the certificate check that dbsecure "
        "asks for");
  }
  return {};
}

ktserr::Err SplitMySQLAddress(std::string_view address, std::string* host, unsigned* port) {
  std::string h, p;
  const bool split = ksys::SplitHostPort(address, &h, &p);
  if (split && p.empty()) {
    return ktserr::Plain("invalid database address: no port after the host");
  }
  if (!split || !ksys::ParsePort(p, port)) {
    return ktserr::Plain("invalid database address: the port must be a number from 1 to 65535");
  }
  *host = std::move(h);
  return {};
}

std::string QuoteADOValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

ConnSettings serverSettings(DatastoreType engine, std::string_view address, std::string_view user,
                            std::string_view password, const SecureSettings& secure,
                            std::string_view extra) {
  return databaseSettings(engine, address, user, password, "", secure, extra);
}

ConnSettings databaseSettings(DatastoreType engine, std::string_view address,
                              std::string_view user, std::string_view password,
                              std::string_view database, const SecureSettings& secure,
                              std::string_view extra) {
  ConnSettings out;
  out.engine = engine;
  if (engine == MySQL) {
    MySQLSettings& m = out.mysql;
    m.address = address;
    m.user = user;
    m.password = password;
    m.database = database;
    m.tls = secure.on;
    if (secure.on) {
      m.ca = secure.ca;
      m.cert = secure.cert;
      m.key = secure.key;
    }
    return out;
  }
  std::string& s = out.mssql;
  s.append(address);
  s += ";user id=" + QuoteADOValue(user);
  s += ";password=" + QuoteADOValue(password);
  if (!database.empty()) {
    s += ";database=" + QuoteADOValue(database);
    s += ";connection timeout=0;dial timeout=30";
  }
  if (secure.on) s += secureADO(secure);
  s.append(extra);
  return out;
}

std::string getCreateDBQuery(DatastoreType engine, std::string_view database) {
  return DialectOf(engine).CreateDatabase(database);
}

ktserr::Err ParseADO(std::string_view text,
                     std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  size_t i = 0;
  int part = 0;
  while (i <= text.size()) {
    ++part;
    // The key runs to '=' or to the end of the part.
    size_t end = i;
    while (end < text.size() && text[end] != ';' && text[end] != '=') ++end;
    std::string key = lower(trim(text.substr(i, end - i)));
    if (end >= text.size() || text[end] == ';') {
      // Only the first part may be a bare server name.
      if (!key.empty() && part > 1) {
        return ktserr::Errorf("invalid settings: part %d has no '='", part);
      }
      if (!key.empty()) out->emplace_back("server", std::string(trim(text.substr(i, end - i))));
      i = end + 1;
      continue;
    }
    if (key.empty()) return ktserr::Errorf("invalid settings: part %d has no key", part);
    i = end + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const char q = text[i++];
      for (;;) {
        if (i >= text.size()) {
          return ktserr::Errorf("invalid settings: unterminated quote in the value of \"%s\"", key);
        }
        if (text[i] == q) {
          if (i + 1 < text.size() && text[i + 1] == q) {
            value.push_back(q);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] != ';') {
        return ktserr::Errorf("invalid settings: text after the quoted value of \"%s\"", key);
      }
      ++i;
    } else {
      size_t e = i;
      while (e < text.size() && text[e] != ';') ++e;
      value = std::string(trim(text.substr(i, e - i)));
      i = e + 1;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return {};
}

ktserr::Err MapToFreeTDS(std::string_view settings, FreeTDSTarget* out) {
  std::vector<std::pair<std::string, std::string>> kv;
  if (ktserr::Err err = ParseADO(settings, &kv)) return err;
  static const std::map<std::string, std::string> aliases = {
      {"data source", "server"},   {"address", "server"},         {"addr", "server"},
      {"network address", "server"}, {"uid", "user id"},           {"user", "user id"},
      {"pwd", "password"},         {"initial catalog", "database"}, {"application name", "app name"},
  };
  std::map<std::string, std::string> s;
  for (auto& [k, v] : kv) {
    auto a = aliases.find(k);
    s[a == aliases.end() ? k : a->second] = v;
  }
  static const char* const known[] = {"server",       "port",
                                      "user id",      "password",
                                      "database",     "encrypt",
                                      "trustservercertificate", "certificate",
                                      "hostnameincertificate",  "connection timeout",
                                      "dial timeout", "app name"};
  for (const auto& [k, v] : s) {
    if (std::find(std::begin(known), std::end(known), k) == std::end(known)) {
      return ktserr::Errorf("invalid settings: unknown key \"%s\"", k);
    }
  }
  std::string host = s["server"];
  std::string port = s["port"];
  // "host,port" is the SQL Server way of naming a port inside the server name.
  if (size_t comma = host.find(','); comma != std::string::npos) {
    if (port.empty()) port = std::string(trim(host.substr(comma + 1)));
    host = std::string(trim(host.substr(0, comma)));
  }
  out->noServer = host.empty();
  unsigned portNum = 0;
  if (!port.empty() && (!parseUint(port, 65535, &portNum) || portNum == 0)) {
    return ktserr::Plain("invalid settings: the port must be a number from 1 to 65535");
  }
  out->loginTimeoutSeconds = 15;
  for (const char* key : {"connection timeout", "dial timeout"}) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    unsigned secs = 0;
    if (!parseUint(it->second, 1u << 30, &secs)) {
      return ktserr::Errorf("invalid settings: \"%s\" must be a number of seconds", key);
    }
    // The dial limit, when given, is the one the driver can apply (to connecting and logging in).
    out->loginTimeoutSeconds = static_cast<int>(secs);
  }
  bool encrypt = false;
  if (auto it = s.find("encrypt"); it != s.end() && !encryptValue(it->second, &encrypt)) {
    return ktserr::Plain("invalid settings: \"encrypt\" must be true or false");
  }
  bool trust = false;
  if (auto it = s.find("trustservercertificate"); it != s.end() && !truthy(it->second, &trust)) {
    return ktserr::Plain("invalid settings: \"TrustServerCertificate\" must be true or false");
  }

  std::string& o = out->odbc;
  o = "DRIVER={FreeTDS}";
  out->confSection.clear();
  out->confSectionName.clear();
  if (encrypt && !trust) {
    // FreeTDS verifies a server certificate only for a freetds.conf server section.
    std::string ca = s.count("certificate") && !s["certificate"].empty() ? s["certificate"]
                                                                         : "system";
    if (!confSafe(host) || !confSafe(ca)) {
      return ktserr::Plain("invalid settings: server or certificate path not usable in freetds.conf");
    }
    out->confSectionName = "tallimer_reporting";
    std::string& c = out->confSection;
    c = "[" + out->confSectionName + "]\n";
    c += "\thost = " + host + "\n";
    if (portNum) c += kfmt::Sprintf("\tport = %d\n", portNum);
    c += "\ttds version = 7.4\n";
    c += "\tencryption = require\n";
    c += "\tca file = " + ca + "\n";
    c += "\tcheck certificate hostname = yes\n";
    c += "\tenable tls v1 = no\n";
    c += "\tenable tls v1.1 = no\n";
    o += ";Servername=" + odbcBraced(out->confSectionName);
  } else {
    o += ";Server=" + odbcBraced(host);
    if (portNum) o += kfmt::Sprintf(";Port=%d", portNum);
    o += ";TDS_Version=7.4";
    o += encrypt ? ";Encryption=require" : ";Encryption=off";
  }
  o += ";UID=" + odbcBraced(s["user id"]);
  o += ";PWD=" + odbcBraced(s["password"]);
  if (!s["database"].empty()) o += ";Database=" + odbcBraced(s["database"]);
  if (!s["app name"].empty()) o += ";APP=" + odbcBraced(s["app name"]);
  o += ";ClientCharset=UTF-8";
  return {};
}

namespace {

// The directory chosen by SetUpFreeTDSConf and whether this process has made it.
ksync::Mutex g_tdsMu;
char g_tdsDir[4096] GUARDED_BY(g_tdsMu) = {0};
bool g_tdsMade GUARDED_BY(g_tdsMu) = false;

// Makes the chosen directory unless made already. One that exists without this process having
// made it was not made by us: refused.
ktserr::Err makeFreeTDSDir() {
  ksync::MutexLock lock(g_tdsMu);
  if (g_tdsDir[0] == '\0' || g_tdsMade) return {};
  const char* path = std::getenv("FREETDSCONF");
  if (!path || std::strncmp(path, g_tdsDir, std::strlen(g_tdsDir)) != 0) return {};
  if (mkdir(g_tdsDir, 0700) != 0) {
    return ktserr::Errorf("cannot make a directory for freetds.conf: %s", std::strerror(errno));
  }
  g_tdsMade = true;
  return {};
}

}  // namespace

ktserr::Err WriteFreeTDSConf(const std::string& section) {
  const char* path = std::getenv("FREETDSCONF");
  if (!path || !*path) {
    if (section.empty()) return {};
    return ktserr::Plain("FREETDSCONF is not set: cannot verify the SQL Server certificate");
  }
  if (ktserr::Err err = makeFreeTDSDir()) return err;
  if (ktserr::Err err = ksys::WriteFileAtomically(path, section, 0600, true)) {
    return ktserr::Errorf("cannot write %s: %v", path, err);
  }
  return {};
}

ktserr::Err SetUpFreeTDSConf() {
  RemoveFreeTDSConf();
  const char* tmpdir = std::getenv("TMPDIR");
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    return ktserr::Plain("cannot choose a directory for freetds.conf: no random bytes");
  }
  std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tallimer-tds-";
  for (unsigned char b : random) {
    dir += "0123456789abcdef"[b >> 4];
    dir += "0123456789abcdef"[b & 15];
  }
  if (dir.size() + sizeof "/freetds.conf.tmp" > sizeof g_tdsDir) {
    return ktserr::Plain("cannot choose a directory for freetds.conf: TMPDIR is too long");
  }
  const std::string path = dir + "/freetds.conf";
  if (setenv("FREETDSCONF", path.c_str(), 1) != 0) {
    return ktserr::Errorf("cannot set FREETDSCONF: %s", std::strerror(errno));
  }
  ksync::MutexLock lock(g_tdsMu);
  std::memcpy(g_tdsDir, dir.c_str(), dir.size() + 1);
  g_tdsMade = false;
  return {};
}

void RemoveFreeTDSConf() {
  ksync::MutexLock lock(g_tdsMu);
  if (!g_tdsMade) return;
  unlink((std::string(g_tdsDir) + "/freetds.conf").c_str());
  rmdir(g_tdsDir);
  g_tdsMade = false;
}

}  // namespace db
