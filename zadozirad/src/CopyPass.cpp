// One pass of the work engine.

#include <stdexcept>

#include "zadozirad/src/SC_ZadozIradImpl.h"

#if __has_include("zadozirad/src/FileList.h")
#include "zadozirad/src/FileList.h"

int runCopyPass() {
    FileList list;  // destroyed before the next pass is made
    return list.run();
}

#else

// Without the work engine in the build, a run that gets this far fails as an internal
// error rather than reporting a copy that did not happen.
int runCopyPass() {
    throw std::runtime_error("the work engine is not available in this build");
}

#endif
