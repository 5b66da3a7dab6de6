// The package's entries: the framework's package loader calls them after
// opening and before closing the library.
#pragma once

extern "C" {
// Runs the modules' initialisations in order (the reader, the read-only
// metadata factory, the two writers, the writer's registration, the driver).
void DBXPackageInitialize();
// Runs their finalisations in reverse order.
void DBXPackageFinalize();
}
