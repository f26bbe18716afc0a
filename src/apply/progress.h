#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "apply/run_observer.h"
#include "base/output.h"

namespace kavrel {

/// Placemarks done of the total, shown as the status line on a terminal:
/// "kavrel: 12 of 300 placemarks, 0:42 elapsed, about 9:58 left".
class Progress final : public RunObserver {
 public:
  Progress(StatusLine& line, std::size_t total);
  void tagTouched(std::int64_t /*id*/, const std::string& /*name*/, TagKind /*kind*/) override {}
  void placemarkApplied(const PlacemarkOutcome& /*outcome*/) override { placemarkDone(); }
  /// Shows the line with no placemark done yet.
  void start();
  /// One more placemark done.
  void placemarkDone();
  /// Removes the line: the run is over.
  void finish();

  /// The line's text after `done` of `total` placemarks in `elapsed`.
  static std::string text(std::size_t done, std::size_t total, std::chrono::seconds elapsed);

 private:
  StatusLine& line_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kavrel
