// SQL Server connections through unixODBC and the FreeTDS ODBC driver. Internal to the store.
#pragma once

#include <memory>
#include <string>

#include "db/conn.h"

namespace db {

// Opens connections with the ODBC connection text (see MapToFreeTDS); loginTimeoutSeconds limits
// connecting and logging in (0: no limit), queryTimeoutSeconds every statement (the driver
// cancels it and reports HYT00).
std::unique_ptr<Connector> NewODBCConnector(std::string odbc, int loginTimeoutSeconds,
                                            int queryTimeoutSeconds);

}  // namespace db
