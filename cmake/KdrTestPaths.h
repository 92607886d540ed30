// Where this test build's checkout and build folders are. They come from one object
// file (cmake/KdrTestPaths.cpp), not from every test's compile line, so that compiled
// test objects do not depend on where the checkout lives and the compiler cache serves
// every clone.
#pragma once

const char* kdrSourceDir();
const char* kdrBinaryDir();
// The Python 3 of this build (Python3_EXECUTABLE), one every user can run.
const char* kdrPython();

#define KDR_SOURCE_DIR kdrSourceDir()
#define KDR_BINARY_DIR kdrBinaryDir()
#define KDR_PYTHON kdrPython()
