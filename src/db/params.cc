// Reading the database access parameters.
#include "db/params.h"

#include <cstdlib>

#include "crypt/crypt.h"
#include "crypt/source.h"
#include "klog/klog.h"

namespace db {
namespace {

// An unset variable reads as an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads one parameter, logging a failure with the step's message.
ktserr::Err ReadLogged(std::string_view name, klog::Fmt message, std::string* value) {
  ktserr::Err err = kcrypt::CurrentSource().GetConfigParam(name, value);
  if (err) klog::LogFields{klog::kKyrconfig, klog::kRead, err}.Errorf(message, err);
  return err;
}

}  // namespace

// Either all three values come from environment variables, or the URI and user come from
// configuration and the password from GetEncryptedFromZK.
ktserr::Err GetDBCreds(DBCreds* out) {
  *out = DBCreds();
  kcrypt::Source& src = kcrypt::CurrentSource();
  const klog::LogFields log{klog::kDatabase, klog::kInit, {}};

  // A failed read of "dburi" counts as an empty value: the environment is then used.
  std::string uri;
  if (src.GetConfigParam("dburi", &uri) || uri.empty()) {
    out->user = Env("DB_USER");
    out->password = Env("DB_PASS");
    out->uri = Env("DB_URI");
    log.Debugf("Read DB info from env");
    return {};
  }

  out->uri = std::move(uri);
  ktserr::Err err = src.GetConfigParam("dbuser", &out->user);
  // The password is read only once the user was read; either failure ends in the same fixed error.
  if (!err) err = kcrypt::GetEncryptedFromZK("DB_CRED", &out->password);
  log.Debugf("Read DB info from ZK");
  if (err) {
    // Callers get the fixed error without its cause; the cause rides along as the log status.
    ktserr::Err failed = ktserr::New(ktserr::ErrInitDBFailed, "Failed to get DB details");
    klog::LogFields{klog::kEncrypt, klog::kCrypt, err}.Error(failed);
    return failed;
  }
  return {};
}

// Stops at the first parameter that cannot be read and returns its error, already logged; fields
// read before it stay set.
ktserr::Err GetDBSecureInfo(DBSecureInfo* out) {
  *out = DBSecureInfo();
  if (ktserr::Err err =
          ReadLogged("dbsecure", "Error obtaining Db secure flag: %v", &out->secure)) {
    return err;
  }
  struct Path {
    std::string_view param;
    const char* message;
    std::string* value;
  };
  const Path paths[] = {
      {"dbclientca", "Error obtaining Db client CA: %v", &out->ca},
      {"dbclientcert", "Error obtaining Db client cert: %v", &out->cert},
      {"dbclientkey", "Error obtaining Db client key: %v", &out->key},
  };
  // Each path goes through fixPath, which may also write the corrected value back to the
  // configuration.
  for (const Path& p : paths) {
    std::string raw;
    if (ktserr::Err err = ReadLogged(p.param, p.message, &raw)) return err;
    *p.value = fixPath(raw, p.param);
  }
  return {};
}

// Emptied first; a failed read is logged here and its error returned as well.
ktserr::Err GetDBConnParam(std::string* out) {
  out->clear();
  ktserr::Err err = kcrypt::CurrentSource().GetConfigParam("dbconnparam", out);
  if (err) {
    klog::LogFields{klog::kDatabase, klog::kRead, err}.Errorf(
        "Error obtaining extra DB connection settings: %v", err);
  }
  return err;
}

// Returns value unchanged when it lacks the marker; otherwise replaces each placeholder, e.g.
// "/opt/kyr_prefixes/letc_kyr/ca.pem" becomes "/opt/kyr/ca.pem", and stores the result under
// parameter.
std::string fixPath(std::string_view value, std::string_view parameter) {
  static constexpr std::string_view kMarker = "kyr_prefixes";
  static constexpr std::string_view kPlaceholder = "kyr_prefixes/letc_kyr";
  static constexpr std::string_view kReplacement = "kyr";
  if (value.find(kMarker) == std::string_view::npos) return std::string(value);

  std::string fixed;
  size_t from = 0;
  // from moves past each match, so matches never overlap, and the tail after the last one is
  // appended below.
  for (size_t at; (at = value.find(kPlaceholder, from)) != std::string_view::npos;) {
    fixed.append(value.substr(from, at - from)).append(kReplacement);
    from = at + kPlaceholder.size();
  }
  fixed.append(value.substr(from));

  // A value holding the marker but no placeholder is written back unchanged; a failed write is
  // only logged and the fixed text is still returned.
  if (ktserr::Err err = kcrypt::CurrentSource().SetConfigParam(parameter, fixed)) {
    klog::LogFields{klog::kKyrconfig, klog::kRead, err}.Errorf("Error setting %v in zk : %v",
                                                               parameter, err);
  }
  return fixed;
}

}  // namespace db
