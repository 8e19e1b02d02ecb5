// Placeholder until the configuration store lands: every call fails with a clear error.
#include "kzk/kzk.h"

namespace kzk {
namespace {
ktserr::Err unbuilt() { return ktserr::Plain("the configuration store is not built yet"); }
}  // namespace

ktserr::Err InitKZK() { return unbuilt(); }
bool IsValidParamName(std::string_view, std::string*, std::string*) { return false; }
ktserr::Err GetConfigParam(std::string_view, std::string*) { return unbuilt(); }
ktserr::Err SetConfigParam(std::string_view, std::string_view) { return unbuilt(); }
ktserr::Err GetLogLevelW(std::string*, std::shared_ptr<LevelChannel>*) { return unbuilt(); }
ktserr::Err kzkLumeralInitCheck() { return unbuilt(); }
ktserr::Err kzkCreateNode(std::string_view, std::string_view) { return unbuilt(); }
ktserr::Err GetServerKeyConfig(std::string_view, bool*, std::string*) { return unbuilt(); }

}  // namespace kzk
