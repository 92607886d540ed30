// One pass of the work engine.

#include "zadozirad/src/FileList.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"

int runCopyPass() {
    FileList list;  // destroyed before the next pass is made
    return list.run();
}
