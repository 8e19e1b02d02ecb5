// The lumeral branch and the per-server key nodes.
#include "kzk/kzk.h"
#include "kzk/store.h"

namespace kzk {
namespace {

// Any error from Create is wrapped as ErrConfigWriteFailed naming the path, and the original error
// is kept inside it. The node is persistent and carries the store's one-entry ACL.
ktserr::Err CreateNode(const internal::Store& s, std::string_view path, std::string_view data) {
  ktserr::Err err = s.session->Create(path, data, s.acl, zk::kPersistent, nullptr);
  if (err) {
    return ktserr::New(ktserr::ErrConfigWriteFailed,
                       "Error while creating object " + std::string(path), err);
  }
  return {};
}

// The array lists each parent before its children: the lumeral node, its dataservers and
// datagateways children, then the serverkey node beneath lumeral. Nodes that already exist are
// skipped and keep their data. The first failure stops the walk and returns ErrCreateFailed.
ktserr::Err LumeralInitCheck(const internal::Store& s) {
  const std::string lumeral = internal::kLumeralNode;
  const std::string nodes[] = {lumeral, lumeral + "/dataservers", lumeral + "/datagateways",
                               internal::kServerKeyNode};
  for (const std::string& path : nodes) {
    bool exists = false;
    if (ktserr::Err err = s.session->Exists(path, &exists, nullptr)) {
      return ktserr::New(ktserr::ErrCreateFailed, "Error while creating root lumeral node", err);
    }
    if (exists) continue;
    if (ktserr::Err err = CreateNode(s, path, "")) {
      return ktserr::New(ktserr::ErrCreateFailed, "Error while creating root agent config object",
                         err);
    }
  }
  return {};
}

}  // namespace

ktserr::Err kzkCreateNode(std::string_view path, std::string_view data) {
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  return CreateNode(s, path, data);
}

ktserr::Err kzkLumeralInitCheck() {
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  return LumeralInitCheck(s);
}

// The uuid is appended as given, without any check. For example, "abc" becomes
// "/quillmere/kyr/config/lumeral/serverkey/abc".
std::string ServerKeyPath(std::string_view uuid) {
  return std::string(internal::kServerKeyNode) + "/" + std::string(uuid);
}

// Even a read runs LumeralInitCheck first, so calling it can create the lumeral branch.
ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists, std::string* data) {
  *exists = false;
  data->clear();
  internal::Store s;
  if (ktserr::Err err = internal::GetStore(&s)) return err;
  if (ktserr::Err err = LumeralInitCheck(s)) return err;
  std::string path = ServerKeyPath(uuid);
  bool found = false;
  if (ktserr::Err err = s.session->Exists(path, &found, nullptr)) {
    return ktserr::New(ktserr::ErrConfigWriteFailed,
                       "Error while checking object " + std::string(uuid), err);
  }
  // A missing key is not an error: the call succeeds with *exists false and *data empty.
  if (!found) return {};
  *exists = true;
  // *exists is already true at this point, so a failed Get returns its error with *exists still
  // set.
  return s.session->Get(path, data, nullptr);
}

}  // namespace kzk
