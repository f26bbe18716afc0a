#include "inside.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "batch.h"
#include "geometry.h"
#include "polygon_index.h"

namespace kavrel {
namespace {

// The boundary as the server holds it, in well-known binary; nullopt when
// the variable is NULL or unset.
Result<std::optional<std::string>> readBoundary(Connection& db, const std::string& boundary) {
  std::optional<std::string> wkb;
  static constexpr std::array kColumns{ColumnType::kBytes};
  auto err = db.queryRows("SELECT ST_AsBinary(" + boundary + ")", {}, kColumns,
                          [&wkb](const Row& row) -> std::optional<Error> {
                            if (!row.isNull(0)) {
                              wkb = std::string(row.bytes(0));
                            }
                            return std::nullopt;
                          });
  if (err) {
    return {std::nullopt, err};
  }
  return {std::move(wkb), std::nullopt};
}

// The SRID the location's box test binds, when it binds one.
std::vector<Param> sridParams(const LocationSql& location) {
  std::vector<Param> params;
  if (location.needsSrid()) {
    params.emplace_back(std::int64_t{location.srid()});
  }
  return params;
}

// Every access point inside, decided by the server alone.
Result<std::vector<std::int64_t>> insideByServer(Connection& db, const LocationSql& location,
                                                 const std::string& boundary) {
  return db.queryInts(
      "SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE " + location.inside(boundary),
      sridParams(location));
}

// The access points among `ids` that the server's ST_Contains puts inside.
std::optional<Error> bandByServer(Connection& db, const LocationSql& location,
                                  const std::string& boundary, const std::vector<std::int64_t>& ids,
                                  std::vector<std::int64_t>& inside) {
  return forEachBatch(ids, kIdsPerStatement, [&](std::span<const std::int64_t> batch) {
    std::vector<Param> params(batch.begin(), batch.end());
    auto [found, err] = db.queryInts(
        "SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE ap.access_point_id IN (" +
            placeholders(batch.size()) + ") AND " + location.contains(boundary),
        params);
    if (err) {
      return err;
    }
    inside.insert(inside.end(), found.begin(), found.end());
    return std::optional<Error>();
  });
}

// Fetches the access points in the boundary's bounding box (the spatial
// index finds them) and sorts each into `set.ids` or, when it lies within
// the band around an edge, into `band`.
std::optional<Error> classifyCandidates(Connection& db, const LocationSql& location,
                                        const std::string& boundary, const PolygonIndex& polygon,
                                        InsideSet& set, std::vector<std::int64_t>& band) {
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kDouble, ColumnType::kDouble};
  const std::vector<Param> params = sridParams(location);
  auto onRow = [&](const Row& row) -> std::optional<Error> {
    ++set.candidates;
    std::int64_t id = row.integer(0);
    // A location that is not a point has no X or Y: the server judges it.
    if (row.isNull(1) || row.isNull(2)) {
      band.push_back(id);
      return std::nullopt;
    }
    switch (polygon.classify(row.real(1), row.real(2))) {
      case PolygonIndex::Side::kInside:
        set.ids.push_back(id);
        break;
      case PolygonIndex::Side::kBand:
        band.push_back(id);
        break;
      case PolygonIndex::Side::kOutside:
        break;
    }
    return std::nullopt;
  };
  const std::string sql = "SELECT ap.access_point_id, " + location.x() + ", " + location.y() +
                          " FROM orvo_access_point AS ap WHERE " + location.boxIntersects(boundary);
  return db.queryRows(sql, params, kColumns, onRow);
}

void sortUnique(std::vector<std::int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

Result<InsideSet> accessPointsInside(Connection& db, std::string_view boundaryName,
                                     const InsideOptions& options) {
  const LocationSql& location = options.location;
  const std::string boundary = quoteVariableName(boundaryName);
  InsideSet set;
  auto [wkb, readErr] = readBoundary(db, boundary);
  if (readErr) {
    return {{}, readErr};
  }
  if (!wkb) {
    return {std::move(set), std::nullopt};
  }
  set.wkb = std::move(*wkb);
  auto [polygon, polygonErr] = PolygonIndex::fromWkb(set.wkb, options.edgeGridBudgetBytes);
  if (polygonErr) {
    // The client cannot read what the server holds, or cannot index it
    // within its memory budget: the server decides.
    auto [ids, err] = insideByServer(db, location, boundary);
    if (err) {
      return {{}, err};
    }
    set.ids = std::move(ids);
    set.serverDecided = true;
    sortUnique(set.ids);
    return {std::move(set), std::nullopt};
  }
  std::vector<std::int64_t> band;
  if (auto err = classifyCandidates(db, location, boundary, polygon, set, band)) {
    return {{}, err};
  }
  set.band = band.size();
  if (auto err = bandByServer(db, location, boundary, band, set.ids)) {
    return {{}, err};
  }
  sortUnique(set.ids);
  return {std::move(set), std::nullopt};
}

}  // namespace kavrel
