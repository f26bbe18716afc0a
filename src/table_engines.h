#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "error.h"

namespace kavrel {

/// What the storage engines of the run's tables allow: only a
/// transactional engine (InnoDB) can roll back a placemark's changes or a
/// dry run.
struct TableEngines {
  /// The tables the run writes whose engine cannot roll back, each as
  /// "orvo_tag_access_point (MyISAM)", in name order.
  std::vector<std::string> nonTransactional;
  /// The tables the run writes that have triggers the login can see, in
  /// name order.
  std::vector<std::string> withTriggers;
};

/// Reads the engines of the three tables (information_schema.TABLES and
/// ENGINES) and the triggers on the two the run writes (orvo_tag,
/// orvo_tag_access_point) in the connection's schema. A view or a table the
/// login cannot see is not judged. Triggers on a table are visible only to
/// a login with the TRIGGER privilege on it.
Result<TableEngines> readTableEngines(Connection& db);

/// What the run does about `engines` before it changes anything. A dry run
/// on a table that cannot roll back is refused: the error names the table.
/// A real run on one says once on standard error that placemarks are not
/// atomic there; a dry run on tables with triggers says that rows the
/// triggers write to tables that cannot roll back stay. Otherwise silent.
std::optional<Error> judgeTableEngines(const TableEngines& engines, bool dryRun);

/// The error for the warnings a dry run's ROLLBACK raised (a table that
/// could not be rolled back), or nullopt when it raised none.
std::optional<Error> checkRollbackWarnings(Connection& db);

}  // namespace kavrel
