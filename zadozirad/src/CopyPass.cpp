// One pass of the work engine.

#include <stdexcept>

#include "zadozirad/src/SC_ZadozIradImpl.h"

// The work engine is not part of this build yet; a run that gets this far fails
// as an internal error rather than reporting a copy that did not happen.
int runCopyPass() {
    throw std::runtime_error("the work engine is not available in this build");
}
