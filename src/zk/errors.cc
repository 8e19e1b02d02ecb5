/*
 * Turns client result codes into text and errors. CodeText names each code, and Error::Text puts
 * "zk: " before it and any detail after it. MakeError wraps a code in a shared Error inside a
 * ktserr::Err. CodeOf goes the other way and recovers the code from an Err, including one wrapped
 * as the first cause of an ErrorT. Retriable marks the codes for lost connections, timeouts and
 * expired sessions.
 */
#include <memory>

#include "zk/zk.h"

namespace zk {

std::string CodeText(Code c) {
  switch (c) {
    case Code::kOk:
      return "ok";
    case Code::kSystemError:
      return "system error";
    case Code::kRuntimeInconsistency:
      return "runtime inconsistency";
    case Code::kDataInconsistency:
      return "data inconsistency";
    case Code::kConnectionLoss:
      return "connection loss";
    case Code::kMarshallingError:
      return "marshalling error";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kOperationTimeout:
      return "operation timeout";
    case Code::kBadArguments:
      return "bad arguments";
    case Code::kUnknownSession:
      return "unknown session";
    case Code::kNewConfigNoQuorum:
      return "no quorum for new config";
    case Code::kReconfigInProgress:
      return "reconfig in progress";
    case Code::kAPIError:
      return "api error";
    case Code::kNoNode:
      return "node does not exist";
    case Code::kNoAuth:
      return "not authenticated";
    case Code::kBadVersion:
      return "version conflict";
    case Code::kNoChildrenForEphemerals:
      return "ephemeral nodes may not have children";
    case Code::kNodeExists:
      return "node already exists";
    case Code::kNotEmpty:
      return "node has children";
    case Code::kSessionExpired:
      return "session has been expired by the server";
    case Code::kInvalidCallback:
      return "invalid callback";
    case Code::kInvalidACL:
      return "invalid ACL specified";
    case Code::kAuthFailed:
      return "client authentication failed";
    case Code::kSessionMoved:
      return "session moved to another server";
    case Code::kNotReadOnly:
      return "not a read-only call";
    case Code::kEphemeralOnLocalSession:
      return "ephemeral node on local session";
    case Code::kNoWatcher:
      return "no such watcher";
    case Code::kRequestTimeout:
      return "request timeout";
    case Code::kReconfigDisabled:
      return "reconfig disabled";
    case Code::kSessionClosedRequireSaslAuth:
      return "session closed: authentication required";
    case Code::kQuotaExceeded:
      return "quota exceeded";
    case Code::kThrottledOp:
      return "operation throttled";
    case Code::kClosed:
      return "session closed";
  }
  // A value outside the listed codes falls through the switch and is shown by its number, so a
  // code of 42 reads "unknown error 42".
  return "unknown error " + std::to_string(static_cast<int32_t>(c));
}

std::string Error::Text() const {
  std::string t = "zk: " + CodeText(code_);
  // An empty detail adds nothing, so MakeError(Code::kNoNode, "") reads "zk: node does not exist".
  if (!detail_.empty()) t += ": " + detail_;
  return t;
}

bool Error::Retriable() const {
  return code_ == Code::kConnectionLoss || code_ == Code::kOperationTimeout ||
         code_ == Code::kSessionExpired || code_ == Code::kRequestTimeout;
}

ktserr::Err MakeError(Code code, std::string detail) {
  return ktserr::Err(std::make_shared<Error>(code, std::move(detail)));
}

Code CodeOf(const ktserr::Err& err) {
  // A null Err counts as success.
  if (!err) return Code::kOk;
  if (const Error* e = err.As<Error>()) return e->code();
  // Only the first cause of a wrapped error is followed, recursively; a cause that yields kOk, as
  // a null one does, is not taken as success.
  if (const ktserr::ErrorT* t = err.As<ktserr::ErrorT>(); t && !t->Causes().empty()) {
    Code c = CodeOf(t->Causes().front());
    if (c != Code::kOk) return c;
  }
  // Any error that carries no zk code ends here, so a caller comparing codes still sees a failure.
  return Code::kSystemError;
}

ACL WorldACL(int32_t perms) { return ACL{perms, "world", "anyone"}; }

}  // namespace zk
