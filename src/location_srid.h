#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"

namespace kavrel {

/// How the statements that compare a boundary with the access points'
/// locations read the location column. Boundaries are built with SRID 0
/// and compared as flat geometry. MariaDB compares geometries whatever
/// their SRIDs, so there the column is read as it is. MySQL refuses to
/// compare geometries of different SRIDs: when the locations carry a
/// geographic SRID, the boundary takes that SRID for the box test (which
/// the spatial index serves, and which keeps every candidate) and the
/// locations are read as SRID 0 for their coordinates and for the exact
/// test, so that both servers decide on the same flat geometry.
class LocationSql {
 public:
  /// The column read as it is: any MariaDB, and MySQL with SRID 0.
  LocationSql() = default;

  /// The statements for `flavour` and the locations' SRID. On MariaDB the
  /// SRID is ignored (its ST_SRID takes one argument only).
  LocationSql(ServerFlavour flavour, std::uint32_t srid);

  /// The SRID the statements convert to; 0 when they read the column as
  /// it is.
  std::uint32_t srid() const { return srid_; }

  /// The box test of `boundary` (an SQL expression of SRID 0) against the
  /// location, as a WHERE condition. When `needsSrid()`, the statement
  /// binds srid() for its one placeholder, in its place among the others.
  std::string boxIntersects(std::string_view boundary) const;
  bool needsSrid() const { return srid_ != 0; }

  /// The exact test of `boundary` (SRID 0) holding the location.
  std::string contains(std::string_view boundary) const;

  /// The location's X and Y as flat coordinates.
  std::string x() const;
  std::string y() const;

 private:
  /// The location as an expression of SRID 0.
  std::string flatLocation() const;

  std::uint32_t srid_ = 0;
};

/// What a reference system is, for comparing flat polygons with it.
enum class SrsKind { kCartesian, kGeographic, kProjected, kUnknown };

/// What the server says about the SRID of the access points' locations.
struct LocationSrids {
  /// The column's SRID attribute; nullopt when it has none.
  std::optional<std::uint32_t> declared;
  /// The declared SRID alone, or else the distinct SRIDs of the values
  /// (none for an empty table), ascending.
  std::vector<std::uint32_t> srids;
  /// The kind of each of `srids`, in the same order.
  std::vector<SrsKind> kinds;
};

/// The statements for the locations `found` describes. On MariaDB always
/// the plain ones. On MySQL: SRID 0 or no values read the column as it is;
/// one geographic SRID converts; different SRIDs, a projected SRID or one
/// the server does not define are an error that names the column and the
/// SRIDs.
Result<LocationSql> locationSqlFrom(ServerFlavour flavour, const LocationSrids& found);

/// The notice for standard error when MySQL will not use the column's
/// spatial index because the column has no SRID attribute; empty when it
/// does not apply (MariaDB, a declared SRID).
std::string missingSridNotice(ServerFlavour flavour, const LocationSrids& found);

/// The distinct SRIDs of the locations' values, ascending (at most a few:
/// reading stops after 16). Valid on both servers.
Result<std::vector<std::uint32_t>> locationValueSrids(Connection& db);

/// Reads, on a MySQL server, the column's SRID attribute, else the SRIDs
/// of its values, and what each SRID is. Uses MySQL's information schema:
/// not for MariaDB.
Result<LocationSrids> readLocationSrids(Connection& db);

/// The statements for this connection, read once at the start of a run:
/// on MariaDB the plain ones without a query; on MySQL from
/// readLocationSrids. `notice` receives missingSridNotice's text.
Result<LocationSql> locationSqlFor(Connection& db, std::string& notice);

}  // namespace kavrel
