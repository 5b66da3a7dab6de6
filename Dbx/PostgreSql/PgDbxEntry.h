// The library's entry module: the exported getSQLDriverPostgreSQL, the
// driver entry that DBXLoader_GetDriver binds, and the library's start-up
// and shutdown when it is loaded and unloaded.
#pragma once

namespace kw {

void DbxPostgreSqlInit();
void DbxPostgreSqlFinal();

}  // namespace kw
