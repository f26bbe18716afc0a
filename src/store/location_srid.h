#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db.h"

namespace kavrel {

/// The access points' location column, as messages name it.
inline constexpr std::string_view kLocationColumn = "orvo_access_point.access_point_location";

/// How the statements that compare a boundary with the access points'
/// locations read the location column. Boundaries are built with SRID 0
/// and compared as flat geometry. MariaDB compares geometries whatever
/// their SRIDs, so there the column is read as it is. MySQL refuses to
/// compare geometries of different SRIDs: when the locations carry a
/// geographic SRID, the boundary's envelope takes that SRID for the box
/// test (which the spatial index serves on the bare column, and which keeps
/// every candidate) and the locations are read as SRID 0 for their
/// coordinates and for the exact test, so that both servers decide on the
/// same flat geometry. MySQL reads a stored geographic point with its first
/// coordinate as the longitude, so the flat X stays the longitude.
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

  /// The exact test as the WHERE condition of a statement over the whole
  /// table: with a geographic SRID the box test comes first, so that the
  /// spatial index finds the candidates instead of a scan of every row.
  /// Binds srid() for its one placeholder when `needsSrid()`.
  std::string inside(std::string_view boundary) const;

  /// The location's X and Y as flat coordinates; NULL for a location that
  /// is not a point (MySQL's ST_X refuses one, MariaDB's gives NULL), so
  /// that on both servers the caller hands such a location to contains().
  std::string x() const;
  std::string y() const;

 private:
  /// The location as an expression of SRID 0.
  std::string flatLocation() const;
  /// `function` (ST_X or ST_Y) of the flat location when it is a point.
  std::string pointCoordinate(std::string_view function) const;

  std::uint32_t srid_ = 0;
};

/// What a reference system is, for comparing flat polygons with it.
/// kGeographic is one whose longitudes are degrees from Greenwich, as a
/// map's are; kOtherGeographic counts them in another unit or from another
/// prime meridian.
enum class SrsKind { kCartesian, kGeographic, kOtherGeographic, kProjected, kUnknown };

/// The kind of a reference system from its definition as MySQL's catalogue
/// holds it (well-known text: GEOGCS[...] or PROJCS[...]); an empty or
/// unreadable definition is kUnknown.
SrsKind srsKindOf(std::string_view definition);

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
/// reading stops after 16); NULL locations have none. Valid on both servers.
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
