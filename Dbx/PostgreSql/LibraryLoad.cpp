// Built into the shared library only (not into the test archive, whose test
// main starts and stops the library itself): the process-wide tables are
// built when the library is loaded and freed when it is unloaded. Module
// state lives behind plain pointers, so the order against static
// destructors does not matter.
#include "Platform/LibInit.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { kw::LibraryInitialize(); }
__attribute__((destructor)) void LibraryUnloaded() { kw::LibraryFinalize(); }

}  // namespace
