#include "cluster/run_lock.h"

#include <cstddef>

#include "base/text.h"

namespace kavrel {
namespace {

// The server counts a lock name's length in characters; counting UTF-8
// lead bytes gives the same number.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

constexpr std::size_t kMaxLockName = 64;

}  // namespace

std::string runLockName(std::string_view schema) {
  std::string name = "kavrel:";
  if (characters(name) + characters(schema) <= kMaxLockName) {
    return name.append(schema);
  }
  return name + "#" + toLowerHex(fnv1a64(schema), 16);
}

std::optional<Error> takeRunLock(Connection& db, int waitSeconds) {
  auto [schema, schemaErr] = db.queryText("SELECT DATABASE()");
  if (schemaErr) {
    return schemaErr;
  }
  const std::string name = runLockName(schema.value_or(""));
  auto [got, err] = db.queryFirstInt("SELECT GET_LOCK(?, ?)",
                                     {std::string_view(name), std::int64_t{waitSeconds}});
  if (err) {
    return err;
  }
  if (got.value_or(0) != 1) {
    return Error{"another run is applying a map to this database (schema \"" + schema.value_or("") +
                 "\", lock \"" + name + "\"); nothing was changed. " +
                 "Try again when it has finished."};
  }
  return std::nullopt;
}

}  // namespace kavrel
