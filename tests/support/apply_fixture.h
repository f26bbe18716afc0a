#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel::test {

/// A KML document around `body`, with the XML declaration and the KML
/// namespace as map tools write them.
std::string kmlDoc(const std::string& body);

/// A group element (`element` "Folder" or "Document") named `name`.
std::string group(const std::string& element, const std::string& name, const std::string& body);

/// A Folder named `name`.
std::string folder(const std::string& name, const std::string& body);

/// A placemark whose outer ring is the square [x0, x1] x [y0, y1], written
/// one tuple per line as map tools do, with optional square holes
/// {x0, y0, x1, y1}.
std::string placemark(const std::string& name, double x0, double y0, double x1, double y1,
                      const std::vector<std::array<double, 4>>& holes = {});

/// The shared KML corpus: `kml` in the folder KAVREL_SHARED_CORPUS names, or
/// in the shared corpus folder beside the project when it is unset or empty.
std::string sharedCorpus();

/// What a dry run showed, for comparison with the real run after it: its
/// output, its run log and, when it wrote a report, the report's GeoJSON.
struct DryRunSeen {
  ToolRun run;
  std::string log;
  std::optional<std::string> geojson = std::nullopt;
};

/// A fresh test database, a working directory with a TMPDIR of its own, and
/// the built program run on a KML file against that database.
class ApplyFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  /// The run's TMPDIR, where its run log goes.
  std::string tmp() const { return dir.file("tmp"); }
  /// Writes `kml` as doc.kml, clears TMPDIR and runs the program with the
  /// test server's login and `extra` options after the connection options.
  /// A real run is preceded by a dry run of the same file and options
  /// (unless `previewEachRun` is off): the dry run must leave the three
  /// tables as they were (and a report file named in the options as it
  /// was); when the real run succeeds, the dry run's lines, summary and
  /// report must be what the real run then did (see expectDryRunPredicted),
  /// and when it fails, the dry run must have failed in the same region,
  /// area or placemark or said that its outcome cannot be predicted (see
  /// expectDryRunFailedAlike).
  ToolRun apply(const std::string& kml, const std::vector<std::string>& extra = {});
  /// The same as `user` with `password`.
  ToolRun applyAs(const std::string& user, const std::string& password, const std::string& kml,
                  const std::vector<std::string>& extra = {});
  /// The connection options for `user` and `password`, then `extra`.
  std::vector<std::string> toolArgs(const std::string& user, const std::string& password,
                                    const std::vector<std::string>& extra = {}) const;
  /// The test server's login, then `extra`.
  std::vector<std::string> toolArgs(const std::vector<std::string>& extra = {}) const;
  /// The last run's log.
  std::string runLog() const;
  /// Access points on the grid points (x, y) for x, y in [0, n).
  std::vector<std::int64_t> grid(int n);

  /// Every row of the three tables, auto-increment counters aside.
  std::string tables();

  /// Off for a test whose real runs a dry run before them would disturb.
  bool previewEachRun = true;
  /// The dry run the last real run of apply() was compared with.
  DryRunSeen lastPreview;
  /// The real run, as `user`, of the doc.kml that `dry` ran on, compared
  /// with `dry` (see expectDryRunPredicted and expectDryRunFailedAlike).
  ToolRun realRunAfter(const DryRunSeen& dry, const std::string& user, const std::string& password,
                       const std::vector<std::string>& extra = {});
  /// Removes the run logs of earlier runs.
  void clearRunLogs();

  TestDb t;
  TempDir dir;

 private:
  ToolRun runOnce(const std::string& user, const std::string& password,
                  const std::vector<std::string>& extra);
};

/// Checks a dry run against the real run of the same file that followed
/// it: the same console lines, run-log lines and standard error, except
/// that a tag the dry run shows as "(new)" is one the real run created
/// (an id above `lastTagIdBefore`), that the dry run's "cannot be
/// predicted" lines are its own, and the dry run ends with its summary
/// and its last line; each summary row's "before" is `countsBefore` (tag id
/// -> assignments, before the real run) and its "after" is what `countNow`
/// reads for the tag after the real run.
void expectDryRunPredicted(const DryRunSeen& dry, const ToolRun& real, const std::string& realLog,
                           std::int64_t lastTagIdBefore,
                           const std::map<std::int64_t, std::int64_t>& countsBefore,
                           const std::map<std::int64_t, std::int64_t>& countsAfter);

/// Checks a dry run against the real run that followed it and failed: the
/// dry run said that the outcome of the region, area or placemark the real
/// run failed in cannot be predicted, or it failed too, with the same exit
/// status, the same console lines up to that region, area or placemark and
/// none after it.
void expectDryRunFailedAlike(const DryRunSeen& dry, const ToolRun& real,
                             std::int64_t lastTagIdBefore);

/// The report `realGeojson` of a real run with the ids of the tags it
/// created shown as a dry run shows them: the k-th of `createdIds` (in the
/// order the run created them) as -k.
std::string newTagIdsShownNew(const std::string& realGeojson,
                              const std::vector<std::int64_t>& createdIds);

}  // namespace kavrel::test
