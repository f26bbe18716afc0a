#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db.h"

namespace kavrel {

/// How long a run waits for another run on the same database to finish
/// before it gives up.
inline constexpr int kRunLockWaitSeconds = 5;

/// The name of the server-wide lock that one run holds on schema `schema`:
/// "kavrel:" and the schema's name, or, when that would pass the 64
/// characters a lock name may have, "kavrel:" and a hash of the name.
std::string runLockName(std::string_view schema);

/// Takes the run's lock on the connection's current schema, waiting up to
/// `waitSeconds`; the server releases it when the connection ends. A lock
/// that another session holds all that time is an error saying that another
/// run is applying a map to this database.
std::optional<Error> takeRunLock(Connection& db, int waitSeconds = kRunLockWaitSeconds);

}  // namespace kavrel
