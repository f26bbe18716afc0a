#include "apply/boundary.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/text.h"
#include "geo/geometry.h"
#include "geo/holes.h"

namespace kavrel {
namespace {

// The bytes a prepared statement's execution carries besides its one text
// value: packet header, statement id, flags, parameter types and the
// value's length.
constexpr std::uint64_t kExecuteOverhead = 64;

std::string unreadableRing(const std::string& which) {
  return "the server could not read the " + which +
         " as a polygon (it needs at least four points, the last equal to the first, each a "
         "longitude and a latitude)";
}

// Some servers (MariaDB) answer a polygon text they cannot read with NULL
// instead of an error. Asks whether the variable `name` came out NULL, so
// that such a ring fails as loudly as on a server that refuses it.
std::optional<Error> nullRing(Connection& db, const std::string& name, const std::string& which) {
  auto [isNull, err] = db.queryFirstInt("SELECT " + quoteVariableName(name) + " IS NULL");
  if (err) {
    return err;
  }
  if (isNull.value_or(1) != 0) {
    return Error{unreadableRing(which)};
  }
  return std::nullopt;
}

// Why the ring `which` is not sent: it cannot be a ring, or its statement
// would be larger than the server takes. Nothing when it can be sent.
std::optional<Error> refusedOnClient(const AreaSql& sql, const std::string& which,
                                     std::uint64_t maxPacketBytes) {
  if (!sql.fault.empty()) {
    return Error{"the " + which + " " + sql.fault};
  }
  if (maxPacketBytes != 0 && sql.polygon.size() + kExecuteOverhead > maxPacketBytes) {
    return Error{"the " + which + " is " + std::to_string(sql.polygon.size()) +
                 " bytes of polygon text, more than the server takes in one statement "
                 "(max_allowed_packet = " +
                 std::to_string(maxPacketBytes) + " bytes)"};
  }
  return std::nullopt;
}

// Assigns a ring's polygon to `variable`, unless the client refuses it;
// then asks whether the server read it. A server that refuses the text
// (MySQL) and one that makes it NULL (MariaDB) give the same message.
std::optional<Error> assignRing(Connection& db, const AreaSql& sql, const std::string& variable,
                                const std::string& which, std::uint64_t maxPacketBytes) {
  if (auto refused = refusedOnClient(sql, which, maxPacketBytes)) {
    return refused;
  }
  auto [outcome, err] = db.execute(sql.statement, {std::string_view(sql.polygon)});
  if (err && err->kind() == ErrorKind::kInvalidGeometry) {
    return Error{unreadableRing(which), err->code};
  }
  if (err) {
    return err;
  }
  return nullRing(db, variable, which);
}

// One polygon of a placemark being built into a user variable: the
// placemark's own boundary variable, or for the second and later polygons
// of a MultiGeometry a part variable of its own.
struct Part {
  const kml::Placemark& placemark;
  const kml::Polygon& polygon;
  std::string variable;
  std::string label;  // "" for the placemark's polygon, "polygon 2 of " for a part
  const BoundaryOptions& options;
};

// Whether the part stands for the placemark's own Polygon element and the
// map gave it none: then the placemark held something else.
bool lacksPolygon(const Part& part) {
  return &part.polygon == &part.placemark.Polygon &&
         part.polygon.InnerBoundary.LinearRing.empty() &&
         part.polygon.OuterBoundary.LinearRing.Coordinates.empty() &&
         std::find(part.placemark.Geometries.begin(), part.placemark.Geometries.end(), "Polygon") ==
             part.placemark.Geometries.end();
}

// What a placemark without a Polygon element of its own holds instead.
std::string whatItHolds(const Part& part) {
  const kml::Placemark& pm = part.placemark;
  const std::string subject = "placemark \"" + pm.Name + "\" ";
  if (pm.PolygonInside == "MultiGeometry" && !part.options.multiGeometry) {
    return subject +
           "holds its polygon inside MultiGeometry, which is applied only with -multigeometry";
  }
  if (!pm.PolygonInside.empty() && pm.PolygonInside != "MultiGeometry") {
    return subject + "holds its polygon inside " + pm.PolygonInside +
           ", an element that is not read (a Polygon is applied only directly inside the "
           "Placemark)";
  }
  std::string others;
  for (const std::string& name : pm.Geometries) {
    others += (others.empty() ? "" : ", ") + name;
  }
  return subject + "holds no polygon" + (others.empty() ? "" : ", only " + others);
}

// MySQL refuses the difference or union of polygons whose rings cross
// themselves or each other (3037, 3040), where MariaDB computes a result and
// goes on. Such a refusal is the placemark's shape at fault, not the run's.
bool refusesShape(const Connection& db, const Error& err) {
  return !db.isMariaDb() && err.kind() == ErrorKind::kInvalidGeometry;
}

std::string uncomputableBoundary(const kml::Placemark& placemark, const Error& err) {
  return "the server could not compute the boundary of placemark \"" + placemark.Name +
         "\": its rings cross themselves or each other (" + err.message + ")";
}

// Failures of the server's geometry statements print their own console
// text before the run ends; the fatal line then adds none.
Error shownOnConsole(Error err) {
  err.consoleShown = true;
  return err;
}

// Assigns the outer ring's polygon to the part's variable; false when it
// was refused (by the client or the server) or made NULL. The variable is
// then reset to NULL: otherwise it would still hold the polygon of an
// earlier placemark whose name maps to the same variable.
Result<bool> assignOuterRing(Connection& db, RunOutput& out, const Part& part) {
  AreaSql sql =
      createGeometryAreaSQL(part.variable, part.polygon.OuterBoundary.LinearRing.Coordinates);
  out.log("%s - OB `%s`\n", shownName(part.placemark.Name).c_str(),
          shownName(sql.statement).c_str());
  std::optional<Error> err;
  if (lacksPolygon(part)) {
    err = Error{whatItHolds(part)};
  } else {
    err = assignRing(db, sql, part.variable,
                     "outer ring of " + part.label + "placemark \"" + part.placemark.Name + "\"",
                     part.options.maxPacketBytes);
  }
  if (!err) {
    return {true, std::nullopt};
  }
  out.console("failed create area %s", shownName(err->message).c_str());
  auto [reset, resetErr] = db.execute("SET " + quoteVariableName(part.variable) + " = NULL");
  return {false, resetErr};
}

// How building a part ended, when no error ended the run.
enum class PartOutcome {
  kBuilt,
  kOuterRefused,  // its outer ring was refused: the part is left out
  kShapeRefused,  // the server refused to compute with its rings (the error says how): the
                  // placemark gets no boundary
};

Result<PartOutcome> subtractInnerRing(Connection& db, RunOutput& out, const Part& part,
                                      std::size_t index) {
  const kml::Placemark& placemark = part.placemark;
  const std::string tmpName = innerRingVariableName(index);
  AreaSql sql =
      createGeometryAreaSQL(tmpName, part.polygon.InnerBoundary.LinearRing[index].Coordinates);
  out.log("%s:%s - IB `%s`\n", shownName(placemark.Name).c_str(), tmpName.c_str(),
          sql.statement.c_str());
  const std::string which = "inner ring " + std::to_string(index + 1) + " of " + part.label +
                            "placemark \"" + placemark.Name + "\"";
  if (auto createErr = assignRing(db, sql, tmpName, which, part.options.maxPacketBytes)) {
    out.console("Failed to create inner boundary for %s. %s", shownName(part.variable).c_str(),
                shownName(createErr->message).c_str());
    return {PartOutcome::kBuilt, shownOnConsole(*createErr)};
  }

  const std::string boundary = quoteVariableName(part.variable);
  const std::string diffSQL =
      "SET " + boundary + " = ST_DIFFERENCE(" + boundary + ", " + quoteVariableName(tmpName) + ")";
  out.log("%s:%s - DIFF `%s`\n", shownName(placemark.Name).c_str(), tmpName.c_str(),
          shownName(diffSQL).c_str());
  auto [diffed, diffErr] = db.execute(diffSQL);
  if (diffErr && refusesShape(db, *diffErr)) {
    return {PartOutcome::kShapeRefused, diffErr};
  }
  if (diffErr) {
    out.console("Failed to create difference for %s from %s. %s", shownName(part.variable).c_str(),
                tmpName.c_str(), shownName(diffErr->message).c_str());
    return {PartOutcome::kBuilt, shownOnConsole(*diffErr)};
  }
  out.console("=");
  return {PartOutcome::kBuilt, std::nullopt};
}

// The part's polygon as the server holds it, in well-known binary; empty
// for NULL.
Result<std::string> serverPolygon(Connection& db, const std::string& variable) {
  static constexpr ColumnType kColumns[] = {ColumnType::kBytes};
  std::string wkb;
  auto err = db.queryRows("SELECT ST_AsBinary(" + quoteVariableName(variable) + ")", {}, kColumns,
                          [&wkb](const Row& row) -> std::optional<Error> {
                            wkb.assign(row.bytes(0));
                            return std::nullopt;
                          });
  return {std::move(wkb), err};
}

// The rings a part was made from, as the server was given them.
MapPolygon ringsOf(const Part& part) {
  MapPolygon rings;
  rings.outer =
      createGeometryAreaSQL(part.variable, part.polygon.OuterBoundary.LinearRing.Coordinates)
          .polygon;
  rings.inner.reserve(part.polygon.InnerBoundary.LinearRing.size());
  for (const kml::LinearRing& ring : part.polygon.InnerBoundary.LinearRing) {
    rings.inner.push_back(createGeometryAreaSQL(part.variable, ring.Coordinates).polygon);
  }
  return rings;
}

// The polygons a boundary was built from: the rings of each part whose
// outer ring was accepted, and each part's number (counted from 1).
struct BuiltParts {
  std::vector<MapPolygon> rings;
  std::vector<std::size_t> numbers;
  bool holes = false;
};

// "1, 2" for the inner rings of the one polygon; "1 of polygon 2, ..."
// when the boundary is made of several.
std::string listOf(const std::vector<RingNumber>& lost, const BuiltParts& built,
                   bool severalPolygons) {
  std::string out;
  for (const RingNumber& ring : lost) {
    out += (out.empty() ? "" : ", ") + std::to_string(ring.ring);
    if (severalPolygons) {
      out += " of polygon " + std::to_string(built.numbers[ring.polygon - 1]);
    }
  }
  return out;
}

// The holes the server dropped that could not be put back, said on the
// console and in the run log once the boundary is read back: the boundary
// covers them, so their access points are tagged with the placemark.
void sayHolesLost(RunOutput& out, const kml::Placemark& placemark, const std::string& rings) {
  const std::string name = shownName(placemark.Name);
  out.console(
      "The server dropped inner ring %s of placemark \"%s\" and it could not be put back: the "
      "access points inside it are tagged with the placemark\n",
      rings.c_str(), name.c_str());
  out.log(
      "%s - HOLES LOST (the server dropped inner ring %s of placemark \"%s\" and it could not be "
      "put back: the access points inside it are tagged)\n",
      name.c_str(), rings.c_str(), name.c_str());
}

// The server's difference and union drop holes below a few billionths of
// a square degree. When the boundary lost one, it is set again, computed on
// the client from the rings with every hole kept, or, when some ring is not
// a valid polygon, as the server made it with the lost rings put back.
// Lost rings that cannot be put back are listed in `lostForGood` ("2, 3").
std::optional<Error> keepLostHoles(Connection& db, RunOutput& out, const kml::Placemark& placemark,
                                   const std::string& variable, const BuiltParts& built,
                                   const BoundaryOptions& options, bool severalPolygons,
                                   std::string& lostForGood) {
  if (!built.holes) {
    return std::nullopt;
  }
  auto [wkb, readErr] = serverPolygon(db, variable);
  if (readErr) {
    return readErr;
  }
  const HoleRepair repair = findLostHoles(wkb, built.rings);
  lostForGood = listOf(repair.unrestored, built, severalPolygons);
  if (repair.lost.empty()) {
    return std::nullopt;
  }
  const std::string& name = placemark.Name;
  const std::string sql = "SET " + quoteVariableName(variable) + " = ST_GEOMFROMWKB(UNHEX(?))";
  out.log(repair.ringsPutBack
              ? "%s - HOLES `%s` (the server dropped inner ring %s of placemark \"%s\"; the "
                "boundary is set again as the server made it with those rings put back)\n"
              : "%s - HOLES `%s` (the server dropped inner ring %s of placemark \"%s\"; the "
                "boundary is set again from its rings with every hole kept)\n",
          shownName(name).c_str(), shownName(sql).c_str(),
          listOf(repair.lost, built, severalPolygons).c_str(), shownName(name).c_str());
  const std::uint64_t limit = options.maxPacketBytes;
  if (limit != 0 && repair.wkbHex.size() + kExecuteOverhead > limit) {
    return Error{"the boundary of placemark \"" + name + "\" with its holes kept is " +
                 std::to_string(repair.wkbHex.size()) +
                 " bytes, more than the server takes in one statement "
                 "(max_allowed_packet = " +
                 std::to_string(limit) + " bytes)"};
  }
  auto [set, err] = db.execute(sql, {std::string_view(repair.wkbHex)});
  return err;
}

// Builds one polygon, outer ring less inner rings, in the part's variable.
Result<PartOutcome> buildPart(Connection& db, RunOutput& out, const Part& part) {
  auto [built, err] = assignOuterRing(db, out, part);
  if (err) {
    return {PartOutcome::kBuilt, err};
  }
  for (std::size_t i = 0; i < part.polygon.InnerBoundary.LinearRing.size(); ++i) {
    auto [outcome, innerErr] = subtractInnerRing(db, out, part, i);
    if (innerErr || outcome == PartOutcome::kShapeRefused) {
      return {outcome, innerErr};
    }
  }
  return {built ? PartOutcome::kBuilt : PartOutcome::kOuterRefused, std::nullopt};
}

// Adds a part's polygon to the boundary. A boundary still NULL (its first
// polygon was refused) becomes the part itself.
Result<PartOutcome> unite(Connection& db, RunOutput& out, const Part& part,
                          const std::string& mainPolygon) {
  const std::string boundary = quoteVariableName(mainPolygon);
  const std::string unionSQL = "SET " + boundary + " = COALESCE(ST_UNION(" + boundary + ", " +
                               quoteVariableName(part.variable) + "), " +
                               quoteVariableName(part.variable) + ")";
  out.log("%s:%s - UNION `%s`\n", shownName(part.placemark.Name).c_str(),
          shownName(part.variable).c_str(), shownName(unionSQL).c_str());
  auto [united, err] = db.execute(unionSQL);
  if (err && refusesShape(db, *err)) {
    return {PartOutcome::kShapeRefused, err};
  }
  if (err) {
    out.console("Failed to create union for %s from %s. %s", shownName(mainPolygon).c_str(),
                part.variable.c_str(), shownName(err->message).c_str());
    return {PartOutcome::kBuilt, shownOnConsole(*err)};
  }
  return {PartOutcome::kBuilt, std::nullopt};
}

// A boundary the server would not compute fails as a refused outer ring
// does: the console says why, naming the placemark, and the boundary is
// left NULL, so that the placemark touches no access point and the run
// goes on, as it does on a server that computes some result.
std::optional<Error> dropBoundary(Connection& db, RunOutput& out, const kml::Placemark& placemark,
                                  const std::string& mainPolygon, const Error& refusal) {
  out.console("failed create area %s", shownName(uncomputableBoundary(placemark, refusal)).c_str());
  return db.execute("SET " + quoteVariableName(mainPolygon) + " = NULL").err;
}

std::optional<Error> readBackBoundary(Connection& db, RunOutput& out,
                                      const kml::Placemark& placemark,
                                      const std::string& mainPolygon) {
  out.console(" %s\n", shownName(placemark.Name).c_str());
  const std::string q = "SELECT ST_ASTEXT(" + quoteVariableName(mainPolygon) + ") AS result";
  out.console("Using outerboundary\n");
  out.log("%s - ASTEXT `%s`\n", shownName(placemark.Name).c_str(), shownName(q).c_str());
  auto [result, err] = db.queryText(q);
  if (err) {
    return err;
  }
  if (!result) {
    return Error{"the boundary of placemark \"" + placemark.Name +
                 "\" is empty (NULL): its outer ring was not accepted"};
  }
  out.log("%s - FIN `%s`\n", shownName(placemark.Name).c_str(), result->c_str());
  return std::nullopt;
}

// The polygons a placemark stands for with -multigeometry: its own polygon
// when it has one, then every polygon inside its MultiGeometry.
std::vector<const kml::Polygon*> polygonsOf(const kml::Placemark& placemark) {
  std::vector<const kml::Polygon*> polygons;
  const bool hasOwn = !placemark.Polygon.OuterBoundary.LinearRing.Coordinates.empty() ||
                      !placemark.Polygon.InnerBoundary.LinearRing.empty();
  if (hasOwn || placemark.MultiGeometry.Polygons.empty()) {
    polygons.push_back(&placemark.Polygon);
  }
  for (const kml::Polygon& polygon : placemark.MultiGeometry.Polygons) {
    polygons.push_back(&polygon);
  }
  return polygons;
}

}  // namespace

Result<std::string> buildBoundaryForPlacemark(Connection& db, RunOutput& out,
                                              const kml::Placemark& placemark,
                                              const BoundaryOptions& options) {
  const std::string mainPolygon = boundaryVariableName(placemark.Name);
  const std::vector<const kml::Polygon*> polygons =
      options.multiGeometry ? polygonsOf(placemark)
                            : std::vector<const kml::Polygon*>{&placemark.Polygon};
  bool readBack = polygons.size() > 1;
  BuiltParts built;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    readBack = readBack || !polygons[k]->InnerBoundary.LinearRing.empty();
    Part part{placemark, *polygons[k], k == 0 ? mainPolygon : partVariableName(k),
              k == 0 ? "" : "polygon " + std::to_string(k + 1) + " of ", options};
    Result<PartOutcome> step = buildPart(db, out, part);
    if (!step.err && step.value == PartOutcome::kBuilt && k > 0) {
      step = unite(db, out, part, mainPolygon);
    }
    if (step.value == PartOutcome::kShapeRefused) {
      return {mainPolygon, dropBoundary(db, out, placemark, mainPolygon, *step.err)};
    }
    if (step.err) {
      return {"", step.err};
    }
    if (step.value == PartOutcome::kOuterRefused) {
      continue;
    }
    built.rings.push_back(ringsOf(part));
    built.numbers.push_back(k + 1);
    built.holes = built.holes || !part.polygon.InnerBoundary.LinearRing.empty();
  }
  std::string lostForGood;
  if (auto err = keepLostHoles(db, out, placemark, mainPolygon, built, options, polygons.size() > 1,
                               lostForGood)) {
    return {"", err};
  }
  if (readBack) {
    if (auto err = readBackBoundary(db, out, placemark, mainPolygon)) {
      return {"", err};
    }
  }
  if (!lostForGood.empty()) {
    sayHolesLost(out, placemark, lostForGood);
  }
  return {mainPolygon, std::nullopt};
}

Result<std::uint64_t> readPacketLimit(Connection& db) {
  auto [limit, err] = db.queryFirstInt("SELECT @@max_allowed_packet");
  if (err) {
    return {0, err};
  }
  return {limit && *limit > 0 ? static_cast<std::uint64_t>(*limit) : 0, std::nullopt};
}

}  // namespace kavrel
