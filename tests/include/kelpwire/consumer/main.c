/* Links the installed library and asks it for its driver. */
#include <kelpwire/dbx.h>
#include <stdio.h>

int main(void) {
  DBXHandle driver = 0, connection = 0;
  if (getSQLDriverPostgreSQL(u"", u"", &driver) != DBXErrNone || !driver) return 1;
  if (DBXDriver_CreateConnection(driver, &connection) != DBXErrNone || !connection) return 2;
  if (DBXBase_Close(connection) != DBXErrNone || DBXBase_Close(driver) != DBXErrNone) return 3;
  puts("kelpwire found");
  return 0;
}
