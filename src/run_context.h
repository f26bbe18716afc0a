#pragma once

#include <cstddef>

#include "db.h"

namespace kavrel {

class Ledger;
class Progress;

/// How this run applies the map, from the operator options.
struct RunOptions {
  /// Everything in one transaction that is rolled back at the end; each
  /// placemark is a savepoint inside it.
  bool dryRun = false;
  /// Placemarks whose polygons stand inside MultiGeometry are applied too.
  bool multiGeometry = false;
};

/// What the walk carries from group to group: the one connection, the
/// options, and where it accounts for its work. The ledger and the progress
/// are optional.
struct RunContext {
  Connection& db;
  RunOptions options{};
  Ledger* ledger = nullptr;
  Progress* progress = nullptr;
};

}  // namespace kavrel
