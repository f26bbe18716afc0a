#pragma once

#include <optional>

#include "apply/dry_run.h"
#include "apply/run_mode.h"

namespace kavrel {

/// A dry run: the session refuses writes, every statement it sends is a
/// read, and what a run would write is held on the client (DryRun). It
/// takes no cluster lock (the lock is a row it would write), and ends with
/// the summary of what the run would leave.
class DryRunMode final : public RunMode {
 public:
  std::optional<Error> openSession(Connection& db) override { return refuseWrites(db); }
  Result<std::optional<ClusterRunLock>> lockCluster(Connection& db, const ClusterInfo& cluster,
                                                    bool breakLock, int leaseSeconds,
                                                    RunOutput& out) override;
  std::optional<Error> begin(Connection& db) override;
  Result<std::int64_t> tagFor(RunContext& run, std::string_view name) override;
  std::optional<Error> changePlacemark(RunContext& run, const PlacemarkStep& step) override;
  std::optional<Error> countAfter(Connection& db, Ledger& ledger) override;
  const AssignmentDelta* predicted() const override;
  void finish(RunOutput& out, const Ledger& ledger) override;

 private:
  /// The account, from begin on.
  std::optional<DryRun> account_;
};

}  // namespace kavrel
