// The flat exported interface (the DBX* functions of kelpwire/dbx.h): thin
// entries that find the object behind a handle, check its kind, translate
// ordinals and buffers, call one operation, and turn every failure into a
// result code with the message kept where DBXBase_GetErrorMessage reads it.
// No exception leaves an export.
#pragma once

#include "Dbx/Common/DbxConnection.h"

namespace kw {

// The driver entry points that "GetDriverFunc" may name: the database part
// registers its entry at start-up (name compared exactly).
void RegisterDriverEntry(const char16_t* name, TDriverFactory factory);
void UnregisterDriverEntries();

// The framework version a "DriverPackageLoader" value names (110 when it
// names none, 0 when it is malformed).
int32_t FrameworkVersionFromPackage(UStringView packageLoader);

}  // namespace kw
