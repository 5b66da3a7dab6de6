// What the catalog says about one stored function or procedure, how to ask
// it, and the small text routines that read its answer.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

class TSQLInfo;

struct TPgProcInfo {
  int32_t ReturnType = 0;
  bool ReturnsSet = false;
  bool IsProcedure = false;  // prokind 'p' (servers from 11): called with CALL
  std::vector<int32_t> ArgTypes;
  std::vector<UString> ArgModes;      // "i", "o", "b", "v", "t"
  std::vector<UString> ArgNames;      // as the server lists them
  std::vector<UString> ArgTypeNames;  // SQL type names (empty when unknown)
  UString Schema;
  UString Name;
};

// The parts of text between separators (the last part runs to the end); an
// empty text gives none.
std::vector<UString> SplitString(UStringView text, char16_t separator);
// The elements of a one-dimensional array literal ("{a,\"b c\",NULL}"):
// quoted elements lose their quotes and escapes; an unquoted NULL is empty.
std::vector<UString> ParseArrayLiteral(UStringView text);

struct TPgProcLookup {
  UString Schema;        // normalised; empty: look along the search path
  UString Name;          // normalised
  int32_t Overload = 1;  // 1 = the first in catalog order
  int32_t MajorVersion = 0, MinorVersion = 0;
  UString SchemaListLiterals;  // for the search path: "'a','b'"
  UString SchemaOrderCase;     // "WHEN 'a' THEN 0 ..."
};

// The one query that finds the function: every name goes in as a literal
// of the session (info.ToStringConst), overloads in a fixed order.
UString BuildProcLookupSQL(const TPgProcLookup& lookup, const TSQLInfo& info);
// Fills info from the query's row (columns in the order of the query; an
// absent value is empty). Types that are not numbers raise.
void ReadProcLookupRow(const std::vector<UString>& row, TPgProcInfo& info);

}  // namespace kw
