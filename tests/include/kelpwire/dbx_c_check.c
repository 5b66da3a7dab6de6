/* The public header compiles as strict C11 (the build fails otherwise). */
#include "kelpwire/dbx.h"

typedef void (*kw_any_fn)(void);

/* Every name of the export list is declared with a prototype. */
#define KW_POINTER(name) (kw_any_fn) & name,
static const kw_any_fn kw_exports[] = {KELPWIRE_DBX_EXPORTS(KW_POINTER)};
#undef KW_POINTER
DBX_STATIC_ASSERT(sizeof kw_exports / sizeof kw_exports[0] == KELPWIRE_DBX_EXPORT_COUNT, "export count");

int kw_dbx_c_check(void);
int kw_dbx_c_check(void) {
  TBcd bcd = {0, 0, {0}};
  TSQLTimeStamp ts = {2024, 2, 29, 13, 5, 7, 5};
  DBXTraceCallback cb = 0;
  (void)cb;
  return bcd.Precision + ts.Day + (int)sizeof(TSQLTimeStampOffset) + (kw_exports[0] != 0);
}
