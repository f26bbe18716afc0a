#include "boundary.h"

#include <vector>

#include "fail.h"
#include "geometry.h"
#include "output.h"

namespace kavrel {
namespace {

// Some servers (MariaDB) answer a polygon text they cannot read with NULL
// instead of an error. Asks whether the variable `name` came out NULL, so
// that such a ring fails as loudly as on a server that refuses it.
std::optional<Error> nullRing(Connection& db, const std::string& name, const std::string& which) {
  auto [isNull, err] = db.queryFirstInt("SELECT " + quoteVariableName(name) + " IS NULL");
  if (err) {
    return err;
  }
  if (isNull.value_or(1) != 0) {
    return Error{"the server could not read the " + which +
                 " as a polygon (it needs at least four points, the last equal to the first, "
                 "each a longitude and a latitude)"};
  }
  return std::nullopt;
}

// One polygon of a placemark being built into a user variable: the
// placemark's own boundary variable, or for the second and later polygons
// of a MultiGeometry a part variable of its own.
struct Part {
  const kml::Placemark& placemark;
  const kml::Polygon& polygon;
  std::string variable;
  std::string label;  // "" for the placemark's polygon, "polygon 2 of " for a part
};

// Assigns the outer ring's polygon to the part's variable; false when the
// server refused it or made it NULL. The variable is then reset to NULL:
// otherwise it would still hold the polygon of an earlier placemark whose
// name maps to the same variable.
bool assignOuterRing(Connection& db, const Part& part) {
  AreaSql sql =
      createGeometryAreaSQL(part.variable, part.polygon.OuterBounary.LinearRing.Coordinates);
  logFile.print("%s - OB `%s`\n", part.placemark.Name.c_str(), sql.statement.c_str());
  auto [outcome, err] = db.execute(sql.statement, {std::string_view(sql.polygon)});
  if (!err) {
    err = nullRing(db, part.variable,
                   "outer ring of " + part.label + "placemark \"" + part.placemark.Name + "\"");
    if (!err) {
      return true;
    }
  }
  console("failed create area %s", err->message.c_str());
  auto [reset, resetErr] = db.execute("SET " + quoteVariableName(part.variable) + " = NULL");
  failOnFailure(resetErr);
  return false;
}

void subtractInnerRing(Connection& db, const Part& part, std::size_t index) {
  const kml::Placemark& placemark = part.placemark;
  const std::string tmpName = innerRingVariableName(index);
  AreaSql sql =
      createGeometryAreaSQL(tmpName, part.polygon.InnerBounary.LinearRing[index].Coordinates);
  logFile.print("%s:%s - IB `%s`\n", placemark.Name.c_str(), tmpName.c_str(),
                sql.statement.c_str());
  auto [created, createErr] = db.execute(sql.statement, {std::string_view(sql.polygon)});
  if (!createErr) {
    createErr = nullRing(db, tmpName,
                         "inner ring " + std::to_string(index + 1) + " of " + part.label +
                             "placemark \"" + placemark.Name + "\"");
  }
  if (createErr) {
    console("Failed to create inner boundary for %s. %s", part.variable.c_str(),
            createErr->message.c_str());
    exitWithFatalLine(*createErr);
  }

  const std::string boundary = quoteVariableName(part.variable);
  const std::string diffSQL =
      "SET " + boundary + " = ST_DIFFERENCE(" + boundary + ", " + quoteVariableName(tmpName) + ")";
  logFile.print("%s:%s - DIFF `%s`\n", placemark.Name.c_str(), tmpName.c_str(), diffSQL.c_str());
  auto [diffed, diffErr] = db.execute(diffSQL);
  if (diffErr) {
    console("Failed to create difference for %s from %s. %s", part.variable.c_str(),
            tmpName.c_str(), diffErr->message.c_str());
    exitWithFatalLine(*diffErr);
  }
  console("=");
}

// Builds one polygon, outer ring less inner rings, in the part's variable;
// false when its outer ring was refused.
bool buildPart(Connection& db, const Part& part) {
  bool built = assignOuterRing(db, part);
  for (std::size_t i = 0; i < part.polygon.InnerBounary.LinearRing.size(); ++i) {
    subtractInnerRing(db, part, i);
  }
  return built;
}

// Adds a part's polygon to the boundary. A boundary still NULL (its first
// polygon was refused) becomes the part itself.
void unite(Connection& db, const Part& part, const std::string& mainPolygon) {
  const std::string boundary = quoteVariableName(mainPolygon);
  const std::string unionSQL = "SET " + boundary + " = COALESCE(ST_UNION(" + boundary + ", " +
                               quoteVariableName(part.variable) + "), " +
                               quoteVariableName(part.variable) + ")";
  logFile.print("%s:%s - UNION `%s`\n", part.placemark.Name.c_str(), part.variable.c_str(),
                unionSQL.c_str());
  auto [united, err] = db.execute(unionSQL);
  if (err) {
    console("Failed to create union for %s from %s. %s", mainPolygon.c_str(), part.variable.c_str(),
            err->message.c_str());
    exitWithFatalLine(*err);
  }
}

void readBackBoundary(Connection& db, const kml::Placemark& placemark,
                      const std::string& mainPolygon) {
  console(" %s\n", placemark.Name.c_str());
  const std::string q = "SELECT ST_ASTEXT(" + quoteVariableName(mainPolygon) + ") AS result";
  console("Using outerboundary\n");
  logFile.print("%s - ASTEXT `%s`\n", placemark.Name.c_str(), q.c_str());
  auto [result, err] = db.queryText(q);
  failOnFailure(err);
  if (!result) {
    failOnFailure(Error{"the boundary of placemark \"" + placemark.Name +
                        "\" is empty (NULL): its outer ring was not accepted"});
  }
  logFile.print("%s - FIN `%s`\n", placemark.Name.c_str(), result->c_str());
}

// The polygons a placemark stands for with -multigeometry: its own polygon
// when it has one, then every polygon inside its MultiGeometry.
std::vector<const kml::Polygon*> polygonsOf(const kml::Placemark& placemark) {
  std::vector<const kml::Polygon*> polygons;
  const bool hasOwn = !placemark.Polygon.OuterBounary.LinearRing.Coordinates.empty() ||
                      !placemark.Polygon.InnerBounary.LinearRing.empty();
  if (hasOwn || placemark.MultiGeometry.Polygons.empty()) {
    polygons.push_back(&placemark.Polygon);
  }
  for (const kml::Polygon& polygon : placemark.MultiGeometry.Polygons) {
    polygons.push_back(&polygon);
  }
  return polygons;
}

}  // namespace

Result<std::string> buildBoundaryForPlacemark(Connection& db, const kml::Placemark& placemark,
                                              bool multiGeometry) {
  const std::string mainPolygon = boundaryVariableName(placemark.Name);
  const std::vector<const kml::Polygon*> polygons =
      multiGeometry ? polygonsOf(placemark) : std::vector<const kml::Polygon*>{&placemark.Polygon};
  bool readBack = polygons.size() > 1;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    readBack = readBack || !polygons[k]->InnerBounary.LinearRing.empty();
    if (k == 0) {
      buildPart(db, {placemark, *polygons[k], mainPolygon, ""});
      continue;
    }
    Part part{placemark, *polygons[k], partVariableName(k),
              "polygon " + std::to_string(k + 1) + " of "};
    if (buildPart(db, part)) {
      unite(db, part, mainPolygon);
    }
  }
  if (readBack) {
    readBackBoundary(db, placemark, mainPolygon);
  }
  return {mainPolygon, std::nullopt};
}

}  // namespace kavrel
