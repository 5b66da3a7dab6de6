#include "Platform/LibInit.h"

#include <mutex>

namespace kw {

// Each module that owns process-wide state declares its pair here and adds
// one row to the table below, in dependency order (lower subsystems first).
struct ModuleInit {
  const char* name;
  void (*init)();
  void (*final)();
};

// --- module entry points (defined in their modules) ---
// subsystem 1: common runtime
void CLREncodingInit();
void CLREncodingFinal();
void CRParserInit();
void CRParserFinal();
// subsystem 2: transport
void SslModuleInitialize();
void SslModuleFinalize();
// subsystem 3: data-access core
void SQLInfoInit();
void SQLInfoFinal();
void MemTableInit();
void MemTableFinal();
// subsystem 4: protocol client
void PgParserInit();
void PgParserFinal();
void PgSaslPrepInit();
void PgSaslPrepFinal();
// subsystem 5: provider
void PgSQLInfoInit();
void PgSQLInfoFinal();
// subsystem 6: monitor client
void TraceletFinalize();  // Tracelet/TraceletClient: stops the sender, frees the client
// subsystem 7: driver interface
void DbxObjectInit();
void DbxObjectFinal();
void DriverOptionsInit();
void DriverOptionsFinal();
void DbxTraceInit();
void DbxTraceFinal();
void DbxPostgreSqlInit();
void DbxPostgreSqlFinal();

static const ModuleInit kModules[] = {
    // subsystem 1: common runtime
    {"CLREncoding", CLREncodingInit, CLREncodingFinal},
    {"CRParser", CRParserInit, CRParserFinal},
    // subsystem 2: transport
    {"CRSsl", SslModuleInitialize, SslModuleFinalize},
    // subsystem 3: data-access core
    {"CRSQLInfo", SQLInfoInit, SQLInfoFinal},
    {"MemTable", MemTableInit, MemTableFinal},
    // subsystem 4: protocol client
    {"PgParser", PgParserInit, PgParserFinal},
    {"PgSaslPrep", PgSaslPrepInit, PgSaslPrepFinal},
    // subsystem 5: provider
    {"PgSQLInfo", PgSQLInfoInit, PgSQLInfoFinal},
    // subsystem 6: monitor client
    // Nothing at load; at unload it runs after the driver interface's entry
    // (reverse order), which has queued the finish message by then.
    {"Tracelet", nullptr, TraceletFinalize},
    // subsystem 7: driver interface
    {"DbxObject", DbxObjectInit, DbxObjectFinal},
    {"DriverOptions", DriverOptionsInit, DriverOptionsFinal},
    {"DbxTrace", DbxTraceInit, DbxTraceFinal},
    {"DbxPostgreSql", DbxPostgreSqlInit, DbxPostgreSqlFinal},
};

static std::mutex g_initLock;
static int g_initCount = 0;

void LibraryInitialize() {
  std::lock_guard<std::mutex> guard(g_initLock);
  if (g_initCount++ > 0) return;
  for (const auto& m : kModules)
    if (m.init) m.init();
}

void LibraryFinalize() {
  std::lock_guard<std::mutex> guard(g_initLock);
  if (g_initCount == 0 || --g_initCount > 0) return;
  for (auto it = std::rbegin(kModules); it != std::rend(kModules); ++it)
    if (it->final) it->final();
}

bool LibraryInitialized() {
  std::lock_guard<std::mutex> guard(g_initLock);
  return g_initCount > 0;
}

}  // namespace kw
