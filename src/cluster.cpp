#include "cluster.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "cluster_lock.h"

namespace kavrel {
namespace {

bool contains(std::string_view text, std::string_view part) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

Result<GaleraState> readGaleraState(Connection& db) {
  GaleraState state;
  static constexpr std::array<ColumnType, 2> kColumns{ColumnType::kBytes, ColumnType::kBytes};
  std::optional<Error> err = db.queryRows(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME IN ('WSREP_READY', 'WSREP_CLUSTER_STATUS', 'WSREP_CLUSTER_SIZE', "
      "'WSREP_LOCAL_STATE_COMMENT')",
      {}, kColumns, [&state](const Row& row) -> std::optional<Error> {
        const std::string name(row.bytes(0));
        const std::string value(row.bytes(1));
        if (contains(name, "WSREP_READY")) {
          state.ready = contains(value, "ON");
        } else if (contains(name, "WSREP_CLUSTER_STATUS")) {
          state.clusterStatus = value;
        } else if (contains(name, "WSREP_CLUSTER_SIZE")) {
          state.clusterSize = std::strtoll(value.c_str(), nullptr, 10);
        } else {
          state.localState = value;
        }
        return std::nullopt;
      });
  return {state, err};
}

Result<ClusterInfo> detectGalera(Connection& db) {
  auto [on, onErr] = db.queryFirstInt("SELECT @@wsrep_on AND @@wsrep_provider <> 'none'");
  if (onErr || on.value_or(0) == 0) {
    // A MariaDB built without wsrep has neither variable: a single server.
    return {{}, std::nullopt};
  }
  auto [state, err] = readGaleraState(db);
  if (err) {
    return {{}, err};
  }
  if (auto refusal = galeraRefusal(state)) {
    return {{}, refusal};
  }
  return {{ClusterKind::kGalera, state.clusterSize}, std::nullopt};
}

Result<ClusterInfo> detectGroupReplication(Connection& db) {
  auto [state, err] = db.queryText(
      "SELECT MEMBER_STATE FROM performance_schema.replication_group_members "
      "WHERE MEMBER_ID = @@server_uuid");
  if (err) {
    // No such table, no row (not a member), or no right to
    // read it: a server that takes part in no group.
    return {{}, std::nullopt};
  }
  if (!state || state->empty() || *state == "OFFLINE") {
    return {{}, std::nullopt};
  }
  if (*state != "ONLINE") {
    return {{},
            Error{"this server is a Group Replication member in state " + *state +
                  ", not ONLINE; nothing was changed. Run against an online member of the group."}};
  }
  auto [members, countErr] = db.queryFirstInt(
      "SELECT COUNT(*) FROM performance_schema.replication_group_members "
      "WHERE MEMBER_STATE = 'ONLINE'");
  if (countErr) {
    return {{}, countErr};
  }
  return {{ClusterKind::kGroupReplication, members.value_or(1)}, std::nullopt};
}

// The limits a Galera node puts on one transaction's write set, as text
// for a message.
std::string writeSetLimits(Connection& db) {
  auto [rows, rowsErr] = db.queryFirstInt("SELECT @@wsrep_max_ws_rows");
  auto [size, sizeErr] = db.queryFirstInt("SELECT @@wsrep_max_ws_size");
  if (rowsErr || sizeErr) {
    return "wsrep_max_ws_rows and wsrep_max_ws_size";
  }
  return "wsrep_max_ws_rows = " + std::to_string(rows.value_or(0)) +
         ", wsrep_max_ws_size = " + std::to_string(size.value_or(0)) + " bytes";
}

// The end of the message of a run that lost its connection: on a cluster,
// its lock row is left behind with nobody to delete it.
std::string leftLock(bool onCluster) {
  if (!onCluster) {
    return ".";
  }
  return "; this run's lock on the cluster stays until its lease of " +
         std::to_string(kRunLockLeaseSeconds / 60) +
         " minutes has passed: give -break-run-lock to run again at once.";
}

}  // namespace

std::optional<Error> galeraRefusal(const GaleraState& state) {
  if (state.clusterStatus != "Primary") {
    return Error{"this cluster node is not part of the primary component (wsrep_cluster_status " +
                 (state.clusterStatus.empty() ? std::string("unknown") : state.clusterStatus) +
                 "); nothing was changed. Run against a node of the primary component."};
  }
  if (!state.ready) {
    return Error{"this cluster node is not ready for writes (wsrep_ready OFF, state " +
                 (state.localState.empty() ? std::string("unknown") : state.localState) +
                 "); nothing was changed. Run against a synced node."};
  }
  return std::nullopt;
}

Result<ClusterInfo> detectCluster(Connection& db) {
  // MariaDB is asked about Galera only, MySQL about Group Replication only.
  if (db.isMariaDb()) {
    return detectGalera(db);
  }
  return detectGroupReplication(db);
}

std::optional<Error> readCommittedClusterState(Connection& db, const ClusterInfo& info) {
  if (info.kind != ClusterKind::kGalera) {
    return std::nullopt;
  }
  // 1: reads wait for the node to catch up with the cluster.
  return db.run("SET SESSION wsrep_sync_wait = 1");
}

std::optional<Error> explainClusterFailure(Connection& db, const Error& err,
                                           std::string_view placemark, bool committing,
                                           bool onCluster) {
  const std::string pm(placemark);
  if (!onCluster && !committing) {
    return std::nullopt;
  }
  if (err.kind() == ErrorKind::kLostConnection) {
    if (committing) {
      return Error{"the connection was lost during the COMMIT of placemark " + pm +
                       ": its outcome is unknown (" + err.message +
                       "). Running the file again is safe: it applies every placemark afresh" +
                       leftLock(onCluster),
                   err.code};
    }
    if (!onCluster) {
      return std::nullopt;
    }
    return Error{"the connection was lost during placemark " + pm + ", before its COMMIT (" +
                     err.message +
                     "): the placemark was not written. Running the file again is safe; if the "
                     "server is down, run it against another node of the cluster" +
                     leftLock(onCluster),
                 err.code};
  }
  // A node cut off from the primary component takes no statements or cannot
  // replicate the commit; a write set over a limit is refused at COMMIT too.
  if (!onCluster ||
      (err.kind() != ErrorKind::kCommitRefused && err.kind() != ErrorKind::kNotReady)) {
    return std::nullopt;
  }
  if (contains(err.message, "max_ws_rows") || contains(err.message, "max_ws_size") ||
      contains(err.message, "too long")) {
    return Error{"placemark " + pm +
                     " was not written: its changes are larger than one cluster transaction may "
                     "be (" +
                     writeSetLimits(db) + "; " + err.message +
                     "). Raise the limit or split the placemark.",
                 err.code};
  }
  auto [state, stateErr] = readGaleraState(db);
  if (!stateErr && !galeraRefusal(state) && err.kind() == ErrorKind::kCommitRefused) {
    return Error{"placemark " + pm +
                     " was not written: the cluster refused its changes at COMMIT (" +
                     writeSetLimits(db) + "; " + err.message + ").",
                 err.code};
  }
  return Error{"this node lost the cluster's primary component (" + err.message + "): placemark " +
                   pm + " was not written. Run the file again against a healthy node.",
               err.code};
}

}  // namespace kavrel
