// One database engine the store runs on. Init chooses it once, from the configured address, and
// everything that differs between engines is asked of it after that: its dialect (statements,
// time text, transactions, outage codes), its connection settings and the checks of secure mode,
// and how to open its connections, whose Conn::BatchBinding says how a batch is bound. An engine
// is its <engine>_engine.cc with its dialect and its connections; engines.cc lists the engines.
// Internal to the store.
#pragma once

#include <memory>
#include <string_view>

#include "db/conn.h"
#include "db/connstr.h"
#include "db/dialect.h"
#include "db/store.h"

namespace db {

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's number (sqlDb::dbType()).
  virtual DatastoreType Type() const = 0;
  // Whether the configured database address names a server of this engine.
  virtual bool Names(std::string_view address) const = 0;
  virtual const Dialect& SQL() const = 0;
  // The connection settings for database (the server level when empty). extra is the
  // "dbconnparam" text; an engine without a settings text ignores it.
  virtual ConnSettings Settings(std::string_view address, std::string_view user,
                                std::string_view password, std::string_view database,
                                const SecureSettings& secure, std::string_view extra) const = 0;
  // In secure mode, for each of the settings: that they still ask for verified TLS (the extra
  // settings could turn it off). An error names the setting, never a value.
  virtual ktserr::Err CheckSecureSettings(const ConnSettings& settings) const = 0;
  // In secure mode, once before the first connection: that the TLS files this engine's client
  // reads are usable, so that a bad file fails start-up with its own message. Logs the step's
  // message on failure.
  virtual ktserr::Err CheckTLSFiles(const SecureSettings& secure) const = 0;
  // A connector on settings (made by Settings) whose connections keep limits; no connection is
  // made yet. Settings that name no server give a connector that cannot connect.
  virtual ktserr::Err OpenConnector(const ConnSettings& settings, const DBLimits& limits,
                                    std::unique_ptr<Connector>* out) const = 0;
  // Whether a statement's failure that this engine's driver reported means "try again"
  // (tryagain.h).
  virtual bool TryAgain(const DriverError& err) const = 0;
};

// Chooses the engine from the configured database address: MySQL/MariaDB for "host:port", SQL
// Server otherwise.
const Engine& EngineNamedBy(std::string_view address);
// Looks an engine up by its number (MySQL for a number no engine has).
const Engine& EngineNumbered(DatastoreType type);

// The engines, each in its own file.
const Engine& MySQLEngine();
const Engine& SQLServerEngine();

}  // namespace db
