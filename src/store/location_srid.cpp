#include "store/location_srid.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <utility>

namespace kavrel {
namespace {

constexpr std::string_view kColumn = kLocationColumn;
constexpr std::string_view kLocation = "ap.access_point_location";

/// How many distinct SRIDs of the values are read: one is the normal case,
/// and any second one already refuses the run.
constexpr int kMostValueSrids = 16;

std::string sridList(const std::vector<std::uint32_t>& srids) {
  std::string text;
  for (std::uint32_t srid : srids) {
    text += (text.empty() ? "" : ", ") + std::to_string(srid);
  }
  return text;
}

// The fields of a well-known-text element's contents, split at the commas
// that stand outside quotes and nested brackets, each without blanks at
// its ends.
std::vector<std::string_view> wktFields(std::string_view contents) {
  std::vector<std::string_view> fields;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  auto add = [&](std::size_t end) {
    std::string_view field = contents.substr(start, end - start);
    const std::size_t first = field.find_first_not_of(" \t\r\n");
    const std::size_t last = field.find_last_not_of(" \t\r\n");
    fields.push_back(first == std::string_view::npos ? std::string_view{}
                                                     : field.substr(first, last - first + 1));
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const char c = contents[i];
    if (c == '"') {
      quoted = !quoted;  // a doubled quote inside a name toggles twice
    } else if (!quoted && (c == '[' || c == '(')) {
      ++depth;
    } else if (!quoted && (c == ']' || c == ')')) {
      --depth;
    } else if (!quoted && depth == 0 && c == ',') {
      add(i);
      start = i + 1;
    }
  }
  add(contents.size());
  return fields;
}

// The contents of the element's brackets when `element` is KEYWORD[...]
// (or KEYWORD(...)), without the brackets; nullopt otherwise.
std::optional<std::string_view> wktContents(std::string_view element, std::string_view keyword) {
  if (element.size() < keyword.size() + 2 || element.substr(0, keyword.size()) != keyword) {
    return std::nullopt;
  }
  const char open = element[keyword.size()];
  const char close = element.back();
  if (!((open == '[' && close == ']') || (open == '(' && close == ')'))) {
    return std::nullopt;
  }
  return element.substr(keyword.size() + 1, element.size() - keyword.size() - 2);
}

// The number of the child KEYWORD["name", number, ...] of a GEOGCS's
// contents; nullopt when it has none or the field is not a number.
std::optional<double> wktChildNumber(const std::vector<std::string_view>& children,
                                     std::string_view keyword) {
  for (std::string_view child : children) {
    auto contents = wktContents(child, keyword);
    if (!contents) {
      continue;
    }
    const std::vector<std::string_view> fields = wktFields(*contents);
    if (fields.size() < 2) {
      return std::nullopt;
    }
    double value = 0;
    const std::string_view text = fields[1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

// The kind of one SRID from its definition in MySQL's catalogue of
// reference systems; no definition means the server does not know it.
Result<SrsKind> srsKind(Connection& db, std::uint32_t srid) {
  if (srid == 0) {
    return {SrsKind::kCartesian, std::nullopt};
  }
  auto [definition, err] = db.queryText(
      "SELECT (SELECT DEFINITION FROM information_schema.ST_SPATIAL_REFERENCE_SYSTEMS "
      "WHERE SRS_ID = ?)",
      {static_cast<std::int64_t>(srid)});
  if (err) {
    return {SrsKind::kUnknown, err};
  }
  if (!definition) {
    return {SrsKind::kUnknown, std::nullopt};
  }
  return {srsKindOf(*definition), std::nullopt};
}

// The column's SRID attribute, as MySQL's information schema shows it.
Result<std::optional<std::uint32_t>> declaredSrid(Connection& db) {
  std::optional<std::uint32_t> declared;
  bool found = false;
  static constexpr std::array kColumns{ColumnType::kInt};
  auto err = db.queryRows(
      "SELECT SRS_ID FROM information_schema.ST_GEOMETRY_COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_access_point' "
      "AND COLUMN_NAME = 'access_point_location'",
      {}, kColumns, [&](const Row& row) -> std::optional<Error> {
        found = true;
        if (!row.isNull(0)) {
          declared = static_cast<std::uint32_t>(row.integer(0));
        }
        return std::nullopt;
      });
  if (err) {
    return {std::nullopt, err};
  }
  if (!found) {
    return {std::nullopt, makeError("the database has no geometry column " + std::string(kColumn))};
  }
  return {declared, std::nullopt};
}

}  // namespace

SrsKind srsKindOf(std::string_view definition) {
  const std::size_t first = definition.find_first_not_of(" \t\r\n");
  const std::size_t last = definition.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return SrsKind::kUnknown;
  }
  definition = definition.substr(first, last - first + 1);
  if (wktContents(definition, "PROJCS")) {
    return SrsKind::kProjected;
  }
  auto contents = wktContents(definition, "GEOGCS");
  if (!contents) {
    return SrsKind::kUnknown;
  }
  const std::vector<std::string_view> children = wktFields(*contents);
  const std::optional<double> primeMeridian = wktChildNumber(children, "PRIMEM");
  const std::optional<double> radiansPerUnit = wktChildNumber(children, "UNIT");
  constexpr double kRadiansPerDegree = std::numbers::pi / 180;
  const bool greenwich = primeMeridian && *primeMeridian == 0;
  const bool degrees =
      radiansPerUnit && std::abs(*radiansPerUnit - kRadiansPerDegree) <= 1e-9 * kRadiansPerDegree;
  return greenwich && degrees ? SrsKind::kGeographic : SrsKind::kOtherGeographic;
}

LocationSql::LocationSql(ServerFlavour flavour, std::uint32_t srid)
    : srid_(flavour == ServerFlavour::kMySql ? srid : 0) {}

std::string LocationSql::flatLocation() const {
  if (srid_ == 0) {
    return std::string(kLocation);
  }
  return "ST_SRID(" + std::string(kLocation) + ", 0)";
}

std::string LocationSql::boxIntersects(std::string_view boundary) const {
  if (srid_ == 0) {
    return "MBRIntersects(" + std::string(boundary) + ", " + std::string(kLocation) + ")";
  }
  // The envelope, not the boundary: a rectangle costs the server the same
  // for any boundary, and its box in the geographic SRID holds the flat one.
  return "MBRIntersects(ST_SRID(ST_Envelope(" + std::string(boundary) + "), ?), " +
         std::string(kLocation) + ")";
}

std::string LocationSql::contains(std::string_view boundary) const {
  return "ST_Contains(" + std::string(boundary) + ", " + flatLocation() + ")";
}

std::string LocationSql::inside(std::string_view boundary) const {
  if (srid_ == 0) {
    // The bare column: the spatial index serves ST_Contains itself.
    return contains(boundary);
  }
  return boxIntersects(boundary) + " AND " + contains(boundary);
}

std::string LocationSql::pointCoordinate(std::string_view function) const {
  return "IF(ST_GeometryType(" + std::string(kLocation) + ") = 'POINT', " + std::string(function) +
         "(" + flatLocation() + "), NULL)";
}

std::string LocationSql::x() const { return pointCoordinate("ST_X"); }

std::string LocationSql::y() const { return pointCoordinate("ST_Y"); }

Result<LocationSql> locationSqlFrom(ServerFlavour flavour, const LocationSrids& found) {
  if (flavour == ServerFlavour::kMariaDb || found.srids.empty()) {
    return {LocationSql(), std::nullopt};
  }
  const std::string where = "the access points' locations (" + std::string(kColumn) + ")";
  if (found.srids.size() > 1) {
    return {{},
            makeError(where + " carry different SRIDs (" + sridList(found.srids) +
                      "): a polygon can be compared with one of them only; give every location "
                      "the same SRID")};
  }
  const std::uint32_t srid = found.srids.front();
  const SrsKind kind = found.kinds.empty() ? SrsKind::kUnknown : found.kinds.front();
  switch (kind) {
    case SrsKind::kCartesian:
      return {LocationSql(), std::nullopt};
    case SrsKind::kGeographic:
      return {LocationSql(flavour, srid), std::nullopt};
    case SrsKind::kOtherGeographic:
      return {{},
              makeError(where + " have SRID " + std::to_string(srid) +
                        ", a geographic reference system whose longitudes are not degrees from "
                        "Greenwich: only SRID 0 and geographic SRIDs in degrees from Greenwich "
                        "(such as 4326) are supported")};
    case SrsKind::kProjected:
      return {{},
              makeError(where + " have SRID " + std::to_string(srid) +
                        ", a projected reference system: only SRID 0 and geographic SRIDs "
                        "(longitude and latitude, such as 4326) are supported")};
    case SrsKind::kUnknown:
      break;
  }
  return {{},
          makeError(where + " have SRID " + std::to_string(srid) +
                    ", which the server does not define as a geographic reference system: "
                    "only SRID 0 and geographic SRIDs (such as 4326) are supported")};
}

std::string missingSridNotice(ServerFlavour flavour, const LocationSrids& found) {
  if (flavour == ServerFlavour::kMariaDb || found.declared) {
    return "";
  }
  const std::string srid = found.srids.size() == 1 ? std::to_string(found.srids.front()) : "0";
  return "kavrel: the column " + std::string(kColumn) +
         " has no SRID attribute, so MySQL does not use its spatial index and every placemark "
         "reads the whole table. A DBA can declare it: ALTER TABLE orvo_access_point MODIFY "
         "access_point_location POINT NOT NULL SRID " +
         srid + " (every value must carry that SRID; the spatial index is then rebuilt).\n";
}

Result<std::vector<std::uint32_t>> locationValueSrids(Connection& db) {
  auto [values, err] = db.queryInts(
      "SELECT DISTINCT ST_SRID(access_point_location) FROM orvo_access_point "
      "WHERE access_point_location IS NOT NULL LIMIT " +
      std::to_string(kMostValueSrids));
  if (err) {
    return {{}, err};
  }
  std::vector<std::uint32_t> srids;
  srids.reserve(values.size());
  for (std::int64_t value : values) {
    srids.push_back(static_cast<std::uint32_t>(value));
  }
  std::sort(srids.begin(), srids.end());
  return {std::move(srids), std::nullopt};
}

Result<LocationSrids> readLocationSrids(Connection& db) {
  LocationSrids found;
  auto [declared, declaredErr] = declaredSrid(db);
  if (declaredErr) {
    return {{}, declaredErr};
  }
  found.declared = declared;
  if (declared) {
    found.srids = {*declared};
  } else {
    auto [values, valuesErr] = locationValueSrids(db);
    if (valuesErr) {
      return {{}, valuesErr};
    }
    found.srids = std::move(values);
  }
  for (std::uint32_t srid : found.srids) {
    auto [kind, kindErr] = srsKind(db, srid);
    if (kindErr) {
      return {{}, kindErr};
    }
    found.kinds.push_back(kind);
  }
  return {std::move(found), std::nullopt};
}

Result<LocationSql> locationSqlFor(Connection& db, std::string& notice) {
  notice.clear();
  const ServerFlavour flavour = db.flavour();
  if (flavour == ServerFlavour::kMariaDb) {
    return {LocationSql(), std::nullopt};
  }
  auto [found, err] = readLocationSrids(db);
  if (err) {
    return {{}, err};
  }
  notice = missingSridNotice(flavour, found);
  return locationSqlFrom(flavour, found);
}

}  // namespace kavrel
