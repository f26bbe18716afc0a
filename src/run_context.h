#pragma once

#include <cstddef>

#include "db.h"
#include "location_srid.h"
#include "tag.h"

namespace kavrel {

class Ledger;
class Progress;
class ReportCollector;

/// How this run applies the map, from the operator options.
struct RunOptions {
  /// Everything in one transaction that is rolled back at the end; each
  /// placemark is a savepoint inside it.
  bool dryRun = false;
  /// Placemarks whose polygons stand inside MultiGeometry are applied too.
  bool multiGeometry = false;
};

/// What the walk carries from group to group: the one connection, the
/// options, and where it accounts for its work. The ledger, the progress
/// and the report are optional.
struct RunContext {
  Connection& db;
  RunOptions options{};
  /// How statements read the access points' locations on this server.
  LocationSql location{};
  /// How the removals' deletes reach assignment rows, from the table's keys.
  PairLookup pairLookup = PairLookup::kServerChooses;
  Ledger* ledger = nullptr;
  Progress* progress = nullptr;
  /// Gathers the applied placemarks for -report.
  ReportCollector* report = nullptr;
};

}  // namespace kavrel
