#include "cmake/KdrTestPaths.h"

const char* kdrSourceDir() { return KDR_SOURCE_DIR_TEXT; }
const char* kdrBinaryDir() { return KDR_BINARY_DIR_TEXT; }
const char* kdrPython() { return KDR_PYTHON_TEXT; }
