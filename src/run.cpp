#include "run.h"

namespace kavrel {

int runMain(int /*argc*/, char** /*argv*/) {
  return 0;
}

}  // namespace kavrel
