// The engines the store knows, in the order they are asked whether an address names them. A new
// engine is its files and one entry here.
#include <span>

#include "db/engine.h"

namespace db {
namespace {

std::span<const Engine* const> Engines() {
  static const Engine* const kList[] = {&MySQLEngine(), &SQLServerEngine()};
  return kList;
}

}  // namespace

const Engine& EngineNamedBy(std::string_view address) {
  for (const Engine* e : Engines()) {
    if (e->Names(address)) return *e;
  }
  return *Engines().back();
}

const Engine& EngineNumbered(DatastoreType type) {
  for (const Engine* e : Engines()) {
    if (e->Type() == type) return *e;
  }
  return *Engines().front();
}

bool IsOutage(const ktserr::Err& err) {
  const auto* d = err.As<DriverError>();
  return d && d->ReportedBy().SQL().Outage(*d);
}

}  // namespace db
