// Test main: starts the library's tables before the tests and frees them
// after, as loading and unloading the library would.
#include <gtest/gtest.h>

#include "Platform/LibInit.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kw::LibraryInitialize();
  int rc = RUN_ALL_TESTS();
  kw::LibraryFinalize();
  return rc;
}
