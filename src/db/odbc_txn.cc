/*
 * Holds the T-SQL texts that nest this store's transaction one level under the driver's, and
 * RecheckTransaction, which reads @@TRANCOUNT after a failed parameter array and, below 2, rolls
 * back the orphan transaction and clears the outcomes after the first failed row.
 */
#include "db/odbc_txn.h"

#include <cstdlib>
#include <string>

namespace db {

const char* const kOwnTransactionBegin = "SET IMPLICIT_TRANSACTIONS ON BEGIN TRANSACTION";
const char* const kOwnTransactionCommit =
    "IF @@TRANCOUNT = 2 COMMIT TRANSACTION ELSE RAISERROR('the transaction was ended by the "
    "server before its COMMIT', 16, 1)";
const char* const kOwnTransactionEnd =
    "SET IMPLICIT_TRANSACTIONS OFF IF @@TRANCOUNT = 0 BEGIN TRANSACTION";
const char* const kTransactionLevelQuery = "SELECT @@TRANCOUNT";
const char* const kEndOrphanTransaction = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

ktserr::Err RecheckTransaction(Conn& c, std::vector<RowOutcome>* outcomes) {
  std::vector<std::string> row;
  bool found = false;
  if (ktserr::Err e = c.QueryRow(kTransactionLevelQuery, {}, &row, &found)) {
    c.Discard();
    return e;
  }
  // A missing row or a non-numeric text reads as level 0, so the orphan path runs.
  if (found && !row.empty() && std::strtol(row[0].c_str(), nullptr, 10) >= 2) return {};
  if (ktserr::Err e = c.Exec(kEndOrphanTransaction)) {
    c.Discard();
    return e;
  }
  bool after = false;
  for (RowOutcome& o : *outcomes) {
    if (after) {
      o = RowOutcome{};
    } else if (o.err) {
      after = true;
    }
  }
  return {};
}

}  // namespace db
