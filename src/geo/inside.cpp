#include "geo/inside.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "geo/geometry.h"
#include "geo/polygon_index.h"
#include "server/batch.h"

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

// How long one statement that asks the server's ST_Contains should take.
// Its cost per access point grows with the boundary's size (more than half
// a second for 20,000 vertices on MariaDB), so a fixed batch of a boundary
// the client cannot index could pass read-timeout: the batches start small
// for a large boundary, grow while they take less than this and shrink when
// they take more, so every statement ends far within the limit.
constexpr auto kServerBatchTarget = std::chrono::seconds(1);

// The first batch holds about this many access points times the boundary's
// vertices: a few tenths of a second on MariaDB.
constexpr std::size_t kFirstBatchWork = 65536;

// The size of the first batch for a boundary of `wkbBytes` bytes of
// well-known binary (16 bytes a vertex), a power of two.
std::size_t firstBatchSize(std::size_t wkbBytes) {
  const std::size_t vertices = std::max<std::size_t>(1, wkbBytes / 16);
  return std::bit_floor(std::clamp<std::size_t>(kFirstBatchWork / vertices, 1, kIdsPerStatement));
}

// The access points among `ids` that the server's ST_Contains puts inside.
std::optional<Error> decideByServer(Connection& db, const LocationSql& location,
                                    const std::string& boundary, std::size_t wkbBytes,
                                    std::span<const std::int64_t> ids,
                                    std::vector<std::int64_t>& inside) {
  std::size_t size = firstBatchSize(wkbBytes);
  for (std::size_t at = 0; at < ids.size();) {
    const auto batch = ids.subspan(at, std::min(size, ids.size() - at));
    std::vector<Param> params(batch.begin(), batch.end());
    const auto start = std::chrono::steady_clock::now();
    auto [found, err] = db.queryInts(
        "SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE ap.access_point_id IN (" +
            placeholders(batch.size()) + ") AND " + location.contains(boundary),
        params);
    if (err) {
      return err;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    inside.insert(inside.end(), found.begin(), found.end());
    at += batch.size();
    if (took > kServerBatchTarget) {
      size = std::max<std::size_t>(1, size / 2);
    } else if (took < kServerBatchTarget / 2) {
      size = std::min(kIdsPerStatement, size * 2);
    }
  }
  return std::nullopt;
}

// Every access point inside, decided by the server alone: the spatial index
// finds those in the boundary's bounding box, then the server decides them
// in batches.
Result<std::vector<std::int64_t>> insideByServer(Connection& db, const LocationSql& location,
                                                 const std::string& boundary,
                                                 std::size_t wkbBytes) {
  auto [candidates, err] =
      db.queryInts("SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE " +
                       location.boxIntersects(boundary),
                   sridParams(location));
  if (err) {
    return {{}, err};
  }
  std::vector<std::int64_t> inside;
  if (auto decideErr = decideByServer(db, location, boundary, wkbBytes, candidates, inside)) {
    return {{}, decideErr};
  }
  return {std::move(inside), std::nullopt};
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
    auto [ids, err] = insideByServer(db, location, boundary, set.wkb.size());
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
  if (auto err = decideByServer(db, location, boundary, set.wkb.size(), band, set.ids)) {
    return {{}, err};
  }
  sortUnique(set.ids);
  return {std::move(set), std::nullopt};
}

}  // namespace kavrel
