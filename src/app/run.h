#pragma once

namespace kavrel {

/// The whole program: reads the options, applies the KML file to the
/// database and returns the exit status (0 at a normal end). Every failure,
/// also an exception that no step expected, ends the run through the same
/// fatal lines and release of the run lock.
int runMain(int argc, char** argv);

}  // namespace kavrel
