#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "server/db.h"

namespace kavrel {

/// What the storage engines of the run's tables allow: only a
/// transactional engine (InnoDB) can roll back a placemark's changes.
struct TableEngines {
  /// The tables the run writes whose engine cannot roll back, each as
  /// "orvo_tag_access_point (MyISAM)", in name order.
  std::vector<std::string> nonTransactional;
};

/// Reads the engines of the three tables (information_schema.TABLES and
/// ENGINES) in the connection's schema. A view or a table the login cannot
/// see is not judged.
Result<TableEngines> readTableEngines(Connection& db);

/// The tables the run writes whose rows Group Replication refuses at
/// COMMIT: not InnoDB, or without a primary key (a unique key whose columns
/// are all NOT NULL counts as one), each as "orvo_tag (MyISAM)" or
/// "orvo_tag_access_point (no primary key)", in name order. A view or a table
/// the login cannot see is not judged.
Result<std::vector<std::string>> readTablesUnfitForGroup(Connection& db);

/// The notice (with its line feed) that the run gives on standard error
/// before it changes anything, when placemarks are not atomic on tables that
/// cannot roll back (a dry run, which writes nothing, gives it too: it is
/// true of the real run it previews); "" otherwise.
std::string nonTransactionalNotice(const TableEngines& engines);

/// Reads the tables' storage engines and judges them: they decide whether
/// a placemark can roll back, and the run says so on `out` when it cannot.
std::optional<Error> checkTableEngines(Connection& db, RunOutput& out);

}  // namespace kavrel
