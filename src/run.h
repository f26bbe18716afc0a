#pragma once

namespace kavrel {

/// The whole program: reads the options, applies the KML file to the
/// database and returns the exit status of a normal end (0). Fatal failures
/// and option errors end the process from inside.
int runMain(int argc, char** argv);

}  // namespace kavrel
