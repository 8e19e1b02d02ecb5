// How a transaction of this store on SQL Server is kept apart from what runs after the server
// ended it. Internal to the store.
//
// FreeTDS 1.3 turns autocommit off with BEGIN TRANSACTION, not SET IMPLICIT_TRANSACTIONS ON
// (src/odbc/odbc.c, change_autocommit; src/tds/query.c, tds_submit_begin_tran; FreeTDS issue 50
// for the change in 0.95). When the server ends the transaction itself (a deadlock victim, an
// error that aborts the transaction), whatever runs next on the session runs on its own: the rows
// of a parameter array after the row that ended it (FreeTDS sends all rows in one request and
// goes on past a failing row) would each be committed at once, and the rerun would insert them a
// second time. So the session runs with implicit transactions while a transaction of ours is
// open, and ours is opened one level deep (@@TRANCOUNT 2): rows that run after the server ended it
// open a transaction of their own (@@TRANCOUNT 1) that nothing commits, and the level tells the
// two apart where XACT_STATE() cannot.
#pragma once

#include <vector>

#include "db/conn.h"

namespace db {

// Sent after autocommit is turned off: implicit transactions, and the second level.
extern const char* const kOwnTransactionBegin;
// Sent before SQLEndTran(SQL_COMMIT): leaves the level the driver commits, or fails when the
// transaction is no longer ours (then nothing may be committed).
extern const char* const kOwnTransactionCommit;
// Sent before autocommit is turned back on: no implicit transactions, and a transaction open for
// the ROLLBACK that FreeTDS sends then (it keeps manual-commit mode when that ROLLBACK fails).
extern const char* const kOwnTransactionEnd;
// One row and column: the session's @@TRANCOUNT.
extern const char* const kTransactionLevelQuery;
// Rolls back what rows run after the end opened.
extern const char* const kEndOrphanTransaction;

// After a parameter array inside a transaction opened as above where a row or the execution
// failed: when the transaction is no longer ours, rolls back what the later rows opened and
// forgets the outcomes of the rows after the first failed one (they ran outside the transaction,
// and an error of theirs may be owed to its end). The caller's next question about the
// transaction (XACT_STATE()) then answers "ended". An error when the server could not be asked or
// the rollback failed; the connection is then discarded.
ktserr::Err RecheckTransaction(Conn& c, std::vector<RowOutcome>* outcomes);

}  // namespace db
