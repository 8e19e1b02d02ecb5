// SQL Server connections through unixODBC and the FreeTDS ODBC driver. Internal to the store.
#pragma once

#include <memory>
#include <string>

#include "db/conn.h"

namespace db {

// Opens connections with the ODBC connection text (see MapToFreeTDS); loginTimeoutSeconds limits
// connecting and logging in (0: no limit).
std::unique_ptr<Connector> NewODBCConnector(std::string odbc, int loginTimeoutSeconds);

// Whether an ODBC failure with this state and native error is connection-class.
bool ODBCRetriable(const std::string& sqlstate, int native);

}  // namespace db
