#include "boundary.h"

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

// Assigns the outer ring's polygon to `mainPolygon`. When the server
// rejects it, the variable is reset to NULL: otherwise it would still hold
// the polygon of an earlier placemark whose name maps to the same variable.
void assignOuterRing(Connection& db, const kml::Placemark& placemark,
                     const std::string& mainPolygon) {
  AreaSql sql = createGeometryAreaSQL(
      mainPolygon, placemark.Polygon.OuterBounary.LinearRing.Coordinates);
  logFile.print("%s - OB `%s`\n", placemark.Name.c_str(), sql.statement.c_str());
  auto [outcome, err] = db.execute(sql.statement, {std::string_view(sql.polygon)});
  if (!err) {
    err = nullRing(db, mainPolygon, "outer ring of placemark \"" + placemark.Name + "\"");
    if (!err) {
      return;
    }
  }
  console("failed create area %s", err->message.c_str());
  auto [reset, resetErr] = db.execute("SET " + quoteVariableName(mainPolygon) + " = NULL");
  failOnFailure(resetErr);
}

void subtractInnerRing(Connection& db, const kml::Placemark& placemark,
                       const std::string& mainPolygon, std::size_t index) {
  const std::string tmpName = innerRingVariableName(index);
  AreaSql sql = createGeometryAreaSQL(
      tmpName, placemark.Polygon.InnerBounary.LinearRing[index].Coordinates);
  logFile.print("%s:%s - IB `%s`\n", placemark.Name.c_str(), tmpName.c_str(),
                sql.statement.c_str());
  auto [created, createErr] = db.execute(sql.statement, {std::string_view(sql.polygon)});
  if (!createErr) {
    createErr = nullRing(db, tmpName,
                         "inner ring " + std::to_string(index + 1) + " of placemark \"" +
                             placemark.Name + "\"");
  }
  if (createErr) {
    console("Failed to create inner boundary for %s. %s", mainPolygon.c_str(),
            createErr->message.c_str());
    exitWithFatalLine(*createErr);
  }

  const std::string boundary = quoteVariableName(mainPolygon);
  const std::string diffSQL =
      "SET " + boundary + " = ST_DIFFERENCE(" + boundary + ", " + quoteVariableName(tmpName) + ")";
  logFile.print("%s:%s - DIFF `%s`\n", placemark.Name.c_str(), tmpName.c_str(),
                diffSQL.c_str());
  auto [diffed, diffErr] = db.execute(diffSQL);
  if (diffErr) {
    console("Failed to create difference for %s from %s. %s", mainPolygon.c_str(),
            tmpName.c_str(), diffErr->message.c_str());
    exitWithFatalLine(*diffErr);
  }
  console("=");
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

}  // namespace

Result<std::string> buildBoundaryForPlacemark(Connection& db, const kml::Placemark& placemark) {
  const std::string mainPolygon = boundaryVariableName(placemark.Name);
  assignOuterRing(db, placemark, mainPolygon);
  const auto& innerRings = placemark.Polygon.InnerBounary.LinearRing;
  if (innerRings.empty()) {
    return {mainPolygon, std::nullopt};
  }
  for (std::size_t i = 0; i < innerRings.size(); ++i) {
    subtractInnerRing(db, placemark, mainPolygon, i);
  }
  readBackBoundary(db, placemark, mainPolygon);
  return {mainPolygon, std::nullopt};
}

}  // namespace kavrel
