// Where this test build's checkout and build folders are. They come from one object
// file (cmake/KdrTestPaths.cpp), not from every test's compile line, so that compiled
// test objects do not depend on where the checkout lives and the compiler cache serves
// every clone.
#pragma once

const char* kdrSourceDir();
const char* kdrBinaryDir();

#define KDR_SOURCE_DIR kdrSourceDir()
#define KDR_BINARY_DIR kdrBinaryDir()
