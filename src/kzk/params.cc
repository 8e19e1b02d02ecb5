// The named configuration parameters: the table, name lookup, reads and writes.
#include <array>

#include "kzk/kzk.h"
#include "kzk/store.h"

namespace kzk {
namespace {

// ConfParamT: one row of the parameter table.
struct ConfParamT {
  const char* name;  // canonical, lower case; the last component of the node path
  const char* defVal;
};

// Lookup is a linear scan, so the order of rows only changes search order. Each default becomes
// the node's data the first time that node is created.
constexpr std::array<ConfParamT, 26> kParams = {{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"kyrkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

// One error is used for every name that is not in the table.
ktserr::Err InvalidName() { return ktserr::Plain("Invalid config parameter"); }

// For example, "loglevel" maps to "/quillmere/kyr/config/loglevel", the same path as
// kLogLevelNode.
std::string NodePath(const std::string& canonical) {
  return std::string(internal::kConfigNode) + "/" + canonical;
}

// Makes sure the parameter's node exists; an existing node is never changed.
ktserr::Err initConfigParam(const internal::Store& s, const std::string& name,
                            const std::string& defVal) {
  return internal::initzNode(s, NodePath(name), defVal);
}

}  // namespace

// Matching is exact after folding case. "LogLevel" yields canonical "loglevel" with default
// "error", while "log_level" matches nothing.
bool IsValidParamName(std::string_view name, std::string* canonical, std::string* defVal) {
  // ASCII capitals only: every table name is ASCII.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const ConfParamT& row : kParams) {
    if (lower == row.name) {
      *canonical = row.name;
      *defVal = row.defVal;
      return true;
    }
  }
  // Both outputs are cleared on a miss, so a caller never sees another row's values.
  canonical->clear();
  defVal->clear();
  return false;
}

// The store is fetched before the name is checked, so even an invalid name can run InitKZK.
ktserr::Err GetConfigParam(std::string_view name, std::string* value) {
  value->clear();
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  std::string canonical, defVal;
  if (!IsValidParamName(name, &canonical, &defVal)) return InvalidName();
  // A missing node is first created with its default. The first read of "throttleduration"
  // therefore creates that node with "60" and returns "60".
  if (ktserr::Err err = initConfigParam(s, canonical, defVal)) return err;
  std::string data;
  if (ktserr::Err err = s.session->Get(NodePath(canonical), &data, nullptr)) return err;
  *value = std::move(data);
  return {};
}

ktserr::Err SetConfigParam(std::string_view name, std::string_view value) {
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  std::string canonical, defVal;
  if (!IsValidParamName(name, &canonical, &defVal)) return InvalidName();
  if (ktserr::Err err = initConfigParam(s, canonical, defVal)) return err;
  std::string path = NodePath(canonical);
  bool exists = false;
  zk::Stat stat;
  // The Exists call is made only to read the node's current version from stat.
  if (ktserr::Err err = s.session->Exists(path, &exists, &stat)) return err;
  // This branch is reached when the node vanished between initConfigParam and Exists.
  if (!exists) return zk::MakeError(zk::Code::kNoNode, path);
  // The version read just above is passed to Set together with the new value.
  return s.session->Set(path, value, stat.version, nullptr);
}

}  // namespace kzk
