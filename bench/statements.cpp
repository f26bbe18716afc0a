// Prints the removal and the assignment statement exactly as kavrel sends
// them, for the boundary variable named by the first argument, one per line,
// so that bench/run times and explains the program's own statement texts.
#include <cstdio>

#include "tag.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: statements VARIABLE\n");
    return 2;
  }
  std::printf("%s\n", kavrel::createTagRemovalLocksInGeometryAreaWithTagSQL(argv[1], "").statement.c_str());
  std::printf("%s\n", kavrel::createTagLocksInGeometryAreaSQL(0, argv[1]).statement.c_str());
  return 0;
}
