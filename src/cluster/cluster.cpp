#include "cluster/cluster.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "store/table_engines.h"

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

// This server's row of the group's member table, when it has one.
struct GroupMember {
  std::string state;  ///< MEMBER_STATE: ONLINE, RECOVERING, OFFLINE, ERROR, UNREACHABLE
  std::string role;   ///< MEMBER_ROLE: PRIMARY or SECONDARY
};

Result<std::optional<GroupMember>> readGroupMember(Connection& db) {
  static constexpr std::array<ColumnType, 2> kColumns{ColumnType::kBytes, ColumnType::kBytes};
  std::optional<GroupMember> member;
  std::optional<Error> err = db.queryRows(
      "SELECT MEMBER_STATE, MEMBER_ROLE FROM performance_schema.replication_group_members "
      "WHERE MEMBER_ID = @@server_uuid",
      {}, kColumns, [&member](const Row& row) -> std::optional<Error> {
        member = GroupMember{std::string(row.bytes(0)), std::string(row.bytes(1))};
        return std::nullopt;
      });
  return {member, err};
}

// `text` as a quoted string literal of the server.
std::string quotedLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote is doubled, a backslash escaped.
    if (c == '\'' || c == '\\') {
      out += c;
    }
    out += c;
  }
  return out + "'";
}

// The GRANT that lets this login read the member table, naming the login as
// the server knows it (CURRENT_USER() gives user@host).
std::string memberTableGrant(Connection& db) {
  auto [account, err] = db.queryText("SELECT CURRENT_USER()");
  std::string who = "<this login>";
  if (!err && account) {
    const std::size_t at = account->rfind('@');
    who = at == std::string::npos ? quotedLiteral(*account)
                                  : quotedLiteral(account->substr(0, at)) + "@" +
                                        quotedLiteral(account->substr(at + 1));
  }
  return "GRANT SELECT ON performance_schema.replication_group_members TO " + who + ";";
}

// The member table could not be read (`tableErr`, most often a login without
// the right to read it). The group's name is readable by every login: when
// the plugin is absent (no such variable) or names no group, the server
// takes part in no group; otherwise the run cannot tell whether this member
// is online or which member takes writes, and refuses.
Result<ClusterInfo> detectWithoutMemberTable(Connection& db, const Error& tableErr) {
  auto [group, err] = db.queryText("SELECT @@global.group_replication_group_name");
  if (err && err->kind() == ErrorKind::kUnknownVariable) {
    return {{}, std::nullopt};
  }
  if (err) {
    return {{}, err};
  }
  if (!group || group->empty()) {
    return {{}, std::nullopt};
  }
  return {{},
          Error{"this server runs Group Replication (group " + *group +
                    "), but this login may not read performance_schema.replication_group_members "
                    "(" +
                    tableErr.message +
                    "), so the run cannot tell whether it is an online member that takes "
                    "writes; nothing was changed. Ask a DBA to run: " +
                    memberTableGrant(db),
                tableErr.code}};
}

// A SECONDARY of a single-primary group takes no writes: names the primary.
Error secondaryRefusal(Connection& db) {
  static constexpr std::array<ColumnType, 2> kColumns{ColumnType::kBytes, ColumnType::kInt};
  std::string primary;
  std::optional<Error> err = db.queryRows(
      "SELECT MEMBER_HOST, MEMBER_PORT FROM performance_schema.replication_group_members "
      "WHERE MEMBER_ROLE = 'PRIMARY' AND MEMBER_STATE = 'ONLINE'",
      {}, kColumns, [&primary](const Row& row) -> std::optional<Error> {
        primary = std::string(row.bytes(0)) + ":" + std::to_string(row.integer(1));
        return std::nullopt;
      });
  const std::string where = err || primary.empty() ? std::string("its primary (none is online now)")
                                                   : "the primary, " + primary;
  return Error{
      "this server is a SECONDARY member of a single-primary Group Replication group and "
      "takes no writes; nothing was changed. Run against " +
      where + "."};
}

Result<ClusterInfo> detectGroupReplication(Connection& db) {
  auto [member, err] = readGroupMember(db);
  if (err) {
    return detectWithoutMemberTable(db, *err);
  }
  // No row: not a member. OFFLINE: the plugin is loaded but not started.
  if (!member || member->state.empty() || member->state == "OFFLINE") {
    return {{}, std::nullopt};
  }
  if (member->state != "ONLINE") {
    return {{},
            Error{"this server is a Group Replication member in state " + member->state +
                  ", not ONLINE; nothing was changed. Run against an online member of the group."}};
  }
  if (member->role == "SECONDARY") {
    return {{}, secondaryRefusal(db)};
  }
  auto [unfit, unfitErr] = readTablesUnfitForGroup(db);
  if (unfitErr) {
    return {{}, unfitErr};
  }
  if (!unfit.empty()) {
    std::string tables;
    for (const std::string& table : unfit) {
      tables += (tables.empty() ? "" : ", ") + table;
    }
    return {{},
            Error{"this server is a Group Replication member, and the group refuses at COMMIT the "
                  "rows of tables that are not InnoDB or have no primary key: " +
                  tables +
                  "; nothing was changed. Convert them (ALTER TABLE ... ENGINE=InnoDB, "
                  "ADD PRIMARY KEY) before running against the group."}};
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

// Why a group member did not commit placemark `pm`: it is no longer an
// online member, or the group refused the transaction (another member's
// write to the same rows certified first, or it is larger than the group
// takes). Group Replication has none of Galera's status variables.
std::optional<Error> groupFailure(Connection& db, const Error& err, const std::string& pm,
                                  bool committing) {
  auto [member, memberErr] = readGroupMember(db);
  if (!memberErr && (!member || member->state != "ONLINE")) {
    return Error{
        "this server is no longer an online member of its Group Replication group "
        "(state " +
            (member ? member->state : std::string("none")) + "; " + err.message + "): placemark " +
            pm + " was not written. Run the file again against an online member.",
        err.code};
  }
  if (!committing && err.kind() != ErrorKind::kCommitRefused) {
    return std::nullopt;
  }
  auto [limit, limitErr] = db.queryFirstInt("SELECT @@group_replication_transaction_size_limit");
  const std::string limitText =
      limitErr ? std::string("group_replication_transaction_size_limit")
               : "group_replication_transaction_size_limit = " + std::to_string(limit.value_or(0)) +
                     " bytes";
  return Error{"placemark " + pm + " was not written: the group refused its changes at COMMIT (" +
                   err.message +
                   "): another member committed a change to the same rows first, or the "
                   "transaction is larger than the group takes (" +
                   limitText + "). Run the file again.",
               err.code};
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
  switch (info.kind) {
    case ClusterKind::kGalera:
      // 1: reads wait for the node to catch up with the cluster.
      return db.run("SET SESSION wsrep_sync_wait = 1");
    case ClusterKind::kGroupReplication:
      // Each transaction waits until the member has applied every
      // transaction the group committed before it began.
      return db.run("SET SESSION group_replication_consistency = 'BEFORE'");
    case ClusterKind::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<Error> explainClusterFailure(Connection& db, const Error& err,
                                           std::string_view placemark, bool committing,
                                           ClusterKind cluster) {
  const std::string pm(placemark);
  if (cluster == ClusterKind::kNone || err.kind() == ErrorKind::kLostConnection) {
    return std::nullopt;
  }
  if (cluster == ClusterKind::kGroupReplication) {
    return groupFailure(db, err, pm, committing);
  }
  // A node cut off from the primary component takes no statements or cannot
  // replicate the commit; a write set over a limit is refused at COMMIT too.
  if (err.kind() != ErrorKind::kCommitRefused && err.kind() != ErrorKind::kNotReady) {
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
