#include "report/report_collect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "apply/dry_run.h"
#include "server/batch.h"

namespace kavrel {
namespace {

// Reads well-known binary front to back.
class WkbReader {
 public:
  explicit WkbReader(std::string_view bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  bool atEnd() const { return at_ == bytes_.size(); }

  // The byte-order mark of a geometry; false for anything but 0 or 1.
  bool order() {
    if (!need(1)) {
      return false;
    }
    auto mark = static_cast<unsigned char>(bytes_[at_++]);
    if (mark > 1) {
      failed_ = true;
      return false;
    }
    little_ = mark == 1;
    return true;
  }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    if (!need(4)) {
      return 0;
    }
    std::memcpy(&value, bytes_.data() + at_, 4);
    at_ += 4;
    if (little_ != (std::endian::native == std::endian::little)) {
      value = __builtin_bswap32(value);
    }
    return value;
  }
  double f64() {
    std::uint64_t bits = 0;
    if (!need(8)) {
      return 0;
    }
    std::memcpy(&bits, bytes_.data() + at_, 8);
    at_ += 8;
    if (little_ != (std::endian::native == std::endian::little)) {
      bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<double>(bits);
  }

 private:
  bool need(std::size_t n) {
    if (failed_ || bytes_.size() - at_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool little_ = true;
  bool failed_ = false;
};

// The ordinates per point of a geometry type code (ISO and EWKB forms).
std::optional<std::pair<std::uint32_t, int>> typeAndDimensions(std::uint32_t code) {
  int dims = 2;
  if ((code & 0x80000000U) != 0) {
    ++dims;  // EWKB Z
  }
  if ((code & 0x40000000U) != 0) {
    ++dims;  // EWKB M
  }
  code &= 0x0FFFFFFFU;
  if (code >= 3000) {
    dims = 4;
    code -= 3000;
  } else if (code >= 1000) {
    dims = 3;
    code %= 1000;
  }
  return std::pair{code, dims};
}

bool readPolygon(WkbReader& in, int dims, std::vector<PolygonRings>& out) {
  std::uint32_t rings = in.u32();
  PolygonRings polygon;
  for (std::uint32_t r = 0; r < rings && !in.failed(); ++r) {
    std::uint32_t points = in.u32();
    if (points > (1U << 26)) {
      return false;
    }
    Ring ring;
    ring.reserve(points);
    for (std::uint32_t p = 0; p < points && !in.failed(); ++p) {
      double x = in.f64();
      double y = in.f64();
      for (int extra = 2; extra < dims; ++extra) {
        in.f64();
      }
      ring.push_back({x, y});
    }
    polygon.push_back(std::move(ring));
  }
  if (in.failed()) {
    return false;
  }
  out.push_back(std::move(polygon));
  return true;
}

// The smallest rectangle around every point of `placemarks` as polygon text.
std::optional<std::string> boundingBox(const std::vector<ReportPlacemark>& placemarks) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double minX = kInf;
  double minY = kInf;
  double maxX = -kInf;
  double maxY = -kInf;
  for (const ReportPlacemark& placemark : placemarks) {
    for (const PolygonRings& polygon : placemark.polygons) {
      for (const Ring& ring : polygon) {
        for (const Coordinate& c : ring) {
          minX = std::min(minX, c[0]);
          minY = std::min(minY, c[1]);
          maxX = std::max(maxX, c[0]);
          maxY = std::max(maxY, c[1]);
        }
      }
    }
  }
  if (!(minX <= maxX && minY <= maxY)) {
    return std::nullopt;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "POLYGON((%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g))", minX,
                minY, maxX, minY, maxX, maxY, minX, maxY, minX, minY);
  return std::string(text);
}

}  // namespace

Result<std::vector<PolygonRings>> polygonsFromWkb(std::string_view wkb) {
  WkbReader in(wkb);
  std::vector<PolygonRings> polygons;
  if (!in.order()) {
    return {{}, Error{"not well-known binary"}};
  }
  auto type = typeAndDimensions(in.u32());
  bool ok = false;
  if (type && type->first == 3) {
    ok = readPolygon(in, type->second, polygons);
  } else if (type && type->first == 6) {
    std::uint32_t parts = in.u32();
    ok = !in.failed();
    for (std::uint32_t i = 0; i < parts && ok; ++i) {
      auto part = in.order() ? typeAndDimensions(in.u32()) : std::nullopt;
      ok = part && part->first == 3 && readPolygon(in, part->second, polygons);
    }
  }
  if (!ok || in.failed() || !in.atEnd()) {
    return {{}, Error{"not a polygon or multipolygon in well-known binary"}};
  }
  return {std::move(polygons), std::nullopt};
}

void ReportCollector::placemarkApplied(const PlacemarkOutcome& outcome) {
  ReportPlacemark placemark;
  placemark.name = outcome.name;
  placemark.region = outcome.region;
  placemark.area = outcome.area;
  placemark.regionTag = outcome.tags.region;
  placemark.areaTag = outcome.tags.area;
  placemark.placemarkTag = outcome.tags.placemark;
  // A boundary that is no polygon (the empty collection left when a hole
  // covers its whole polygon) has nothing to draw: the placemark is listed
  // without a shape, its access points and counts still shown.
  if (!outcome.boundaryWkb.empty()) {
    placemark.polygons = polygonsFromWkb(outcome.boundaryWkb).value;
  }
  placemark.inside.assign(outcome.inside.begin(), outcome.inside.end());
  placemark.counts = outcome.counts;
  placemarks_.push_back(std::move(placemark));
}

Result<ReportData> ReportCollector::finish(Connection& db, const Ledger& ledger,
                                           const std::string& source, bool dryRun,
                                           const LocationSql& location,
                                           const AssignmentDelta* predicted) {
  ReportData data;
  data.source = source;
  data.dryRun = dryRun;
  data.tags = ledger.tags();
  std::vector<std::int64_t> runTags;
  for (const TouchedTag& tag : data.tags) {
    data.removed.push_back(ledger.removedOf(tag.id));
    data.added.push_back(ledger.addedOf(tag.id));
    runTags.push_back(tag.id);
  }
  std::optional<std::string> box = boundingBox(placemarks_);
  std::map<std::int64_t, std::size_t> byId;
  if (box) {
    static constexpr std::array kPoint{ColumnType::kInt, ColumnType::kDouble, ColumnType::kDouble};
    std::vector<Param> params{std::string_view(*box)};
    if (location.needsSrid()) {
      params.emplace_back(std::int64_t{location.srid()});
    }
    auto err = db.queryRows(
        "SELECT ap.access_point_id, " + location.x() + ", " + location.y() +
            " FROM orvo_access_point AS ap WHERE " + location.boxIntersects("ST_GeomFromText(?)"),
        params, kPoint, [&](const Row& row) -> std::optional<Error> {
          if (row.isNull(1) || row.isNull(2)) {
            return std::nullopt;
          }
          byId[row.integer(0)] = data.accessPoints.size();
          data.accessPoints.push_back({row.integer(0), row.real(1), row.real(2), {}, false});
          return std::nullopt;
        });
    if (err) {
      return {{}, err};
    }
  }
  // This run's tags on those access points.
  static constexpr std::array kPair{ColumnType::kInt, ColumnType::kInt};
  std::vector<Assignment> pairs;
  auto tagsErr = forEachBatch(runTags, kIdsPerStatement, [&](std::span<const std::int64_t> batch) {
    std::vector<Param> params(batch.begin(), batch.end());
    return db.queryRows(
        "SELECT access_point_id, tag_id FROM orvo_tag_access_point WHERE tag_id IN (" +
            placeholders(batch.size()) + ")",
        params, kPair, [&](const Row& row) -> std::optional<Error> {
          pairs.push_back({row.integer(1), row.integer(0)});
          return std::nullopt;
        });
  });
  if (tagsErr) {
    return {{}, tagsErr};
  }
  if (predicted != nullptr) {
    pairs = predicted->applied(pairs);
  }
  for (const Assignment& pair : pairs) {
    auto it = byId.find(pair.accessPoint);
    if (it != byId.end()) {
      data.accessPoints[it->second].tags.push_back(pair.tagId);
    }
  }
  // In the order of the tags' ids as a real run gives them: a dry run's new
  // tags (-1, -2, ...) after the existing ones, in the order it met them.
  auto idOrder = [](std::int64_t a, std::int64_t b) {
    return std::pair(isNewTag(a), isNewTag(a) ? -a : a) <
           std::pair(isNewTag(b), isNewTag(b) ? -b : b);
  };
  for (ReportAccessPoint& point : data.accessPoints) {
    std::sort(point.tags.begin(), point.tags.end(), idOrder);
  }
  // An access point the run put inside a placemark must carry its tag.
  for (const ReportPlacemark& placemark : placemarks_) {
    for (std::int64_t id : placemark.inside) {
      auto it = byId.find(id);
      if (it == byId.end()) {
        continue;
      }
      ReportAccessPoint& point = data.accessPoints[it->second];
      if (!std::binary_search(point.tags.begin(), point.tags.end(), placemark.placemarkTag,
                              idOrder)) {
        point.missingTag = true;
      }
    }
  }
  data.placemarks = std::move(placemarks_);
  return {std::move(data), std::nullopt};
}

}  // namespace kavrel
