// The catalog query behind the key, default and not-null information of a
// result's columns: one row per column of the tables the SQL names.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

class TSQLInfo;

struct TPgFieldsInfoTable {
  UString Schema;  // normalised; empty: the current schema
  UString Name;    // normalised
};

// Columns of a catalog row, in the order of the query.
struct TPgFieldsInfoRow {
  UString Name;
  int32_t TableIndex = -1;
  bool NotNull = false;
  UString Default;
  bool IsKey = false;        // the column is a key column of the primary key
  bool IsIdentity = false;   // GENERATED ... AS IDENTITY
  bool IsGenerated = false;  // GENERATED ALWAYS AS (...) STORED
  int32_t TableOID = 0;
  int32_t AttNum = 0;
};

// With byOID the rows are later matched by table OID and attribute number
// (protocol 3.0 reports both for each column), so the schema is not asked.
UString BuildFieldsInfoSQL(const std::vector<TPgFieldsInfoTable>& tables, bool byOID, int32_t majorVersion,
                           int32_t minorVersion, const TSQLInfo& info);
TPgFieldsInfoRow ReadFieldsInfoRow(const std::vector<UString>& row);

}  // namespace kw
