#pragma once

#include <string>

#include "server/db.h"

namespace kavrel::test {

/// Well-known binary as the server writes it for `wkt` (ST_AsBinary of
/// ST_GeomFromText); a failure is a test failure and gives "".
std::string serverWkb(Connection& db, const std::string& wkt);

}  // namespace kavrel::test
