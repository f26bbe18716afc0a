#include "support/server_wkb.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace kavrel::test {

std::string serverWkb(Connection& db, const std::string& wkt) {
  std::string wkb;
  static constexpr std::array kColumns{ColumnType::kBytes};
  auto err =
      db.queryRows("SELECT ST_AsBinary(ST_GeomFromText(?))",
                   std::array<Param, 1>{std::string_view(wkt)}, kColumns, [&wkb](const Row& row) {
                     wkb = std::string(row.bytes(0));
                     return std::optional<Error>();
                   });
  EXPECT_FALSE(err) << err->message;
  return wkb;
}

}  // namespace kavrel::test
