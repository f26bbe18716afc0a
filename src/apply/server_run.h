#pragma once

#include "apply/run_mode.h"

namespace kavrel {

/// A run that writes: tags are found or created on the server, and each
/// placemark's removals and assignments are one transaction, tried again
/// after a deadlock. On a cluster it takes the lock's row.
class ServerRun final : public RunMode {
 public:
  std::optional<Error> openSession(Connection& /*db*/) override { return std::nullopt; }
  Result<std::optional<ClusterRunLock>> lockCluster(Connection& db, const ClusterInfo& cluster,
                                                    bool breakLock, int leaseSeconds,
                                                    RunOutput& out) override;
  std::optional<Error> begin(Connection& /*db*/) override { return std::nullopt; }
  Result<std::int64_t> tagFor(RunContext& run, std::string_view name) override;
  std::optional<Error> changePlacemark(RunContext& run, const PlacemarkStep& step) override;
  std::optional<Error> countAfter(Connection& db, Ledger& ledger) override {
    return ledger.countAfter(db);
  }
  const AssignmentDelta* predicted() const override { return nullptr; }
  void finish(RunOutput& /*out*/, const Ledger& /*ledger*/) override {}
};

}  // namespace kavrel
