#include "run_lock.h"

#include <cstdint>
#include <cstdio>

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

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

constexpr std::size_t kMaxLockName = 64;

}  // namespace

std::string runLockName(std::string_view schema) {
  std::string name = "kavrel:";
  if (characters(name) + characters(schema) <= kMaxLockName) {
    return name.append(schema);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(schema)));
  return name + "#" + hex;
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
