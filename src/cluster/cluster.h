#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db.h"

namespace kavrel {

/// What kind of replication the server the run talks to takes part in.
enum class ClusterKind {
  kNone,              ///< a single server (or a replica fed by one)
  kGalera,            ///< a node of a multi-primary Galera cluster
  kGroupReplication,  ///< a member of a MySQL Group Replication group
};

/// What the start of a run learned about the server's cluster.
struct ClusterInfo {
  ClusterKind kind = ClusterKind::kNone;
  /// Nodes in the primary component (Galera) or online members (Group
  /// Replication); 1 on a single server.
  std::int64_t size = 1;

  bool isCluster() const { return kind != ClusterKind::kNone; }
};

/// The status values that decide whether a Galera node may take writes.
struct GaleraState {
  bool ready = false;         ///< wsrep_ready
  std::string clusterStatus;  ///< wsrep_cluster_status: "Primary" when writable
  std::int64_t clusterSize = 0;
  std::string localState;  ///< wsrep_local_state_comment, e.g. "Synced"
};

/// Why a Galera node in `state` must not be written to, or nullopt when it
/// is ready and in the primary component.
std::optional<Error> galeraRefusal(const GaleraState& state);

/// Asks the server whether it is a cluster node. MariaDB is asked only
/// about wsrep (a provider loaded and wsrep_on), MySQL only about Group
/// Replication, so neither sees the other's statements. A node that is not
/// ready or not in the primary component (an offline or recovering group
/// member) is an error that says so; nothing has been changed then.
/// On MySQL, a server is a single one when it has no row in the group's
/// member table or its row says OFFLINE. When the table cannot be read,
/// the group's name decides: no plugin or no group name is a single server,
/// otherwise an error gives the GRANT the login lacks. A SECONDARY of a
/// single-primary group is refused, naming the primary, and so is a group
/// whose written tables are not InnoDB or have no primary key.
Result<ClusterInfo> detectCluster(Connection& db);

/// Makes every later read on this connection wait until the node has
/// applied what the cluster committed before it, so that a node lagging
/// behind cannot hide a tag that another node has just created: on Galera
/// wsrep_sync_wait = 1, on Group Replication group_replication_consistency =
/// 'BEFORE'. Does nothing on a single server.
std::optional<Error> readCommittedClusterState(Connection& db, const ClusterInfo& info);

/// What the run log and the console say about a database error `err` that
/// ended placemark `placemark`'s transaction on a cluster: the cause in the
/// cluster's terms (lost primary component, write-set limit, the group's
/// refusal) with what to do; nullopt when there is nothing to add, off a
/// cluster (`cluster` kNone), and for a lost connection (which is no
/// cluster's matter: the placemark says where it stood). `committing` says
/// the error came from the COMMIT itself. Galera's status and write-set
/// limits are read on Galera only; a Group Replication member is asked for
/// its own state and its group's transaction size limit.
std::optional<Error> explainClusterFailure(Connection& db, const Error& err,
                                           std::string_view placemark, bool committing,
                                           ClusterKind cluster);

}  // namespace kavrel
