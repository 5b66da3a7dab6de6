// Ordered start-up and shutdown of the library's process-wide tables.
// Every module that builds tables at load gets one entry in LibInit.cpp, in
// dependency order; shutdown runs the entries in reverse.
#pragma once

namespace kw {

// Runs every module's initialisation once; later calls only count.
void LibraryInitialize();
// Undoes LibraryInitialize when the count returns to zero.
void LibraryFinalize();
bool LibraryInitialized();

}  // namespace kw
