/*
 * Reads, stores and describes a wrapped data key in one of three places: a configuration
 * parameter, a server's server-key node, or a file. KeyPlaceFromArgs turns the command-line
 * options into a KeyPlace. ReadWrappedKey and StoreWrappedKey switch on its kind to the parameter
 * calls, the server-key node calls or the file system. ReadServiceWrappedKey instead asks kcrypt
 * where the key was found and converts that with FromService. Describe supplies the wording that
 * the error messages here are built from.
 */
#include "key_place.h"

#include <sys/stat.h>

#include <cerrno>

#include "crypt/crypt.h"
#include "ksys/files.h"
#include "kzk/kzk.h"

namespace ctl {
namespace {

// Returns everything before the last '/': "a/b/key" gives "a/b", and a bare "key" gives an empty
// string, which StoreWrappedKey still hands to MakeDirs.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Maps kcrypt's place kind onto KeyPlace's. kFile, and any value outside the three cases, falls
// out of the switch to the file case.
KeyPlace FromService(const kcrypt::WrappedKeyPlace& p) {
  switch (p.kind) {
    case kcrypt::WrappedKeyPlace::kServerKeyNode:
      return {KeyPlace::kServerKey, p.name};
    case kcrypt::WrappedKeyPlace::kParam:
      return {KeyPlace::kParam, p.name};
    case kcrypt::WrappedKeyPlace::kFile:
      break;
  }
  return {KeyPlace::kFile, p.name};
}

}  // namespace

std::string KeyPlace::Describe() const {
  switch (kind) {
    case kParam:
      return "parameter " + name;
    case kServerKey:
      return "server-key node of UUID " + name;
    case kFile:
      return "file " + name;
  }
  // Reached only when kind holds a value outside the enum; the bare name is returned then.
  return name;
}

ktserr::Err KeyPlaceFromArgs(const Args& args, KeyPlace* place, bool* given) {
  *given = false;
  // Counts how many place options were given, so that exactly one can be required. With none,
  // *place is left untouched and no error is returned.
  int named = 0;
  for (const char* opt : {"param", "uuid", "file"}) {
    if (args.Has(opt)) ++named;
  }
  if (named == 0) return {};
  if (named > 1) return ktserr::Plain("name only one of --param, --uuid and --file");
  *given = true;
  if (args.Has("param")) {
    std::string canonical, defVal;
    // The place keeps the canonical name that IsValidParamName yields, not the text that was
    // typed.
    if (!kzk::IsValidParamName(args.Value("param"), &canonical, &defVal)) {
      return ktserr::Plain("unknown parameter \"" + args.Value("param") + "\"");
    }
    *place = {KeyPlace::kParam, canonical};
  } else if (args.Has("uuid")) {
    const std::string uuid = args.Value("uuid");
    // An empty UUID or one containing '/' is refused, so the UUID stays a single non-empty name.
    if (uuid.empty() || uuid.find('/') != std::string::npos) {
      return ktserr::Plain("a UUID is a non-empty name without '/'");
    }
    *place = {KeyPlace::kServerKey, uuid};
  } else {
    if (args.Value("file").empty()) return ktserr::Plain("--file needs a path");
    *place = {KeyPlace::kFile, args.Value("file")};
  }
  return {};
}

ktserr::Err ReadWrappedKey(const KeyPlace& place, std::string* wrapped, bool* found) {
  wrapped->clear();
  *found = false;
  switch (place.kind) {
    case KeyPlace::kParam:
      if (ktserr::Err err = kzk::GetConfigParam(place.name, wrapped)) return err;
      break;
    case KeyPlace::kServerKey: {
      bool exists = false;
      // exists is not used here. A missing node and an empty one both end as found == false below.
      if (ktserr::Err err = kzk::GetServerKeyConfig(place.name, &exists, wrapped)) return err;
      break;
    }
    case KeyPlace::kFile: {
      struct stat st;
      // A file that does not exist counts as holding nothing and is not an error. Any other stat
      // failure falls through to ReadInput, which reports it.
      if (::stat(place.name.c_str(), &st) != 0 && errno == ENOENT) return {};
      if (ktserr::Err err = ReadInput(place.name, wrapped)) return err;
      break;
    }
  }
  *found = !wrapped->empty();
  return {};
}

ktserr::Err ReadServiceWrappedKey(std::string* wrapped, KeyPlace* from) {
  const KeyPlace store = FromService(kcrypt::StoreKeyPlace());
  kcrypt::WrappedKeyPlace where;
  // where is filled even when the lookup fails, and its kind decides which message is returned
  // below.
  ktserr::Err err = kcrypt::FindWrappedKYRKey(wrapped, &where);
  *from = FromService(where);
  // On failure at the file stage, the error is rewritten to name both the store place and the file
  // that were tried. Other errors pass through unchanged.
  if (err && where.kind == kcrypt::WrappedKeyPlace::kFile) {
    return ktserr::Plain("no wrapped data key in the " + store.Describe() + " nor in the " +
                         from->Describe() + " (run wrap-key first): " + err.Text());
  }
  return err;
}

ktserr::Err StoreWrappedKey(const KeyPlace& place, std::string_view wrapped, bool force) {
  std::string old;
  bool found = false;
  switch (place.kind) {
    case KeyPlace::kParam:
      if (ktserr::Err err = ReadWrappedKey(place, &old, &found)) return err;
      // An existing parameter value is overwritten only with force, because the old data key would
      // be lost.
      if (found && !force) {
        return ktserr::Plain("the " + place.Describe() +
                             " holds a wrapped key already; replacing it makes every credential "
                             "sealed under the old key unreadable (--force replaces it)");
      }
      return kzk::SetConfigParam(place.name, wrapped);
    case KeyPlace::kServerKey: {
      bool exists = false;
      if (ktserr::Err err = kzk::GetServerKeyConfig(place.name, &exists, &old)) return err;
      // An existing node is refused even with force; only a node that is not there yet is created.
      if (exists) {
        return ktserr::Plain("the " + place.Describe() +
                             " exists already; remove the node first to replace it");
      }
      return kzk::kzkCreateNode(kzk::ServerKeyPath(place.name), wrapped);
    }
    case KeyPlace::kFile:
      // Parent directories are created first. WriteOutputFile then writes with mode 0600, and
      // force decides whether an existing file is overwritten.
      if (ktserr::Err err = ksys::MakeDirs(DirOf(place.name))) return err;
      return WriteOutputFile(place.name, wrapped, 0600, force);
  }
  return {};
}

}  // namespace ctl
