/*
 * Builds one catalog query that lists, for every table given, its non-dropped user columns. Each
 * row carries not-null, the default expression, primary-key membership, identity and generated
 * markers, the table OID and the attribute number. ReadFieldsInfoRow then turns each text row of
 * the answer into a TPgFieldsInfoRow. The query's idx column is the table's position in the input
 * vector, so a row is matched back to its table by that index, or by OID and attnum when byOID.
 * ReadFieldsInfoRow expects the columns in exactly the order the select writes them.
 */
#include "PostgreSql/Provider/PgFieldsInfo.h"

#include "Common/Provider/CRSQLInfo.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgConsts.h"

namespace kw {

// Each table i adds a "when relname = ... then i" branch and one OR-ed condition. With byOID only
// the name is tested; otherwise the schema is tested too, using current_schema() when it is empty.
UString BuildFieldsInfoSQL(const std::vector<TPgFieldsInfoTable>& tables, bool byOID, int32_t major, int32_t minor,
                           const TSQLInfo& info) {
  // Version compare: atLeast(11, 0) holds for 11.x and 12.0 but not for 10.9.
  auto atLeast = [&](int32_t ma, int32_t mi) { return major > ma || (major == ma && minor >= mi); };
  UString cases, conditions;
  for (size_t i = 0; i < tables.size(); ++i) {
    UString name = info.ToStringConst(tables[i].Name);
    cases += u" when relname = " + name + u" then " + IntToStr(int64_t(i));
    if (i > 0) conditions += u" or ";
    if (byOID) {
      conditions += u"(pc.relname = " + name + u")";
    } else {
      conditions += u"((pc.relname = " + name + u")";
      conditions += tables[i].Schema.empty() ? UString(u" and (pn.nspname = current_schema()))")
                                             : u" and (pn.nspname = " + info.ToStringConst(tables[i].Schema) + u"))";
    }
  }
  // Only the primary key's key columns (not its INCLUDE columns) count as
  // key; the join gives at most one index row per column.
  UString keyColumns;
  // From 11 on, pi.indnkeyatts counts the key columns, so the slice [0:indnkeyatts - 1] leaves out
  // INCLUDE columns. Versions 8.1 to 10 test the whole indkey with any(), and older servers list
  // the first sixteen slots by hand.
  if (atLeast(11, 0))
    keyColumns = u"(pa.attnum = any((pi.indkey::int2[])[0:pi.indnkeyatts - 1]))";
  else if (atLeast(8, 1))
    keyColumns = u"(pa.attnum = any(pi.indkey))";
  else
    keyColumns =
        u"(pa.attnum in (pi.indkey[0], pi.indkey[1], pi.indkey[2], pi.indkey[3], pi.indkey[4], pi.indkey[5], "
        u"pi.indkey[6], pi.indkey[7], pi.indkey[8], pi.indkey[9], pi.indkey[10], pi.indkey[11], pi.indkey[12], "
        u"pi.indkey[13], pi.indkey[14], pi.indkey[15]))";
  UString sql = u"select pa.attname, case" + cases +
                u" end as idx, pa.attnotnull, pg_get_expr(pd.adbin, pd.adrelid) as adsrc, pi.indisprimary";
  // attidentity exists from 10 and attgenerated from 12. Older servers get an empty string in
  // their place, so the column order stays fixed and ReadFieldsInfoRow reads them as false.
  sql += atLeast(10, 0) ? u", pa.attidentity" : u", ''";
  sql += atLeast(12, 0) ? u", pa.attgenerated" : u", ''";
  sql += u", pc.oid, pa.attnum from pg_attribute pa join pg_catalog.pg_class pc on (pa.attrelid = pc.oid)";
  if (!byOID) sql += u" join pg_catalog.pg_namespace pn on (pc.relnamespace = pn.oid)";
  sql += u" left join pg_catalog.pg_attrdef pd on (pd.adnum = pa.attnum) and (pd.adrelid = pc.oid)";
  // This is a left join, so columns outside the primary key still appear, with indisprimary null.
  sql += u" left join pg_catalog.pg_index pi on (pi.indrelid = pc.oid) and pi.indisprimary and " + keyColumns;
  // attnum > 0 drops system columns, and the rows come grouped by table index in column order.
  sql += u" where (pa.attnum > 0) and not pa.attisdropped and (" + conditions + u") order by idx, pa.attnum";
  return sql;
}

// Missing trailing columns read as empty text, so a short row gives defaults instead of failing.
// An empty idx gives -1, and booleans are true only for the text "t".
TPgFieldsInfoRow ReadFieldsInfoRow(const std::vector<UString>& row) {
  auto col = [&](size_t i) { return i < row.size() ? row[i] : UString(); };
  TPgFieldsInfoRow r;
  r.Name = col(0);
  r.TableIndex = col(1).empty() ? -1 : StrToInt32(col(1));
  r.NotNull = col(2) == u"t";
  r.Default = col(3);
  r.IsKey = col(4) == u"t";
  // attidentity and attgenerated are empty when unset and one letter when set.
  r.IsIdentity = !col(5).empty();
  r.IsGenerated = !col(6).empty();
  // Kept as the 32-bit pattern the row description gives.
  r.TableOID = col(7).empty() ? 0 : StrToOid(col(7));
  r.AttNum = col(8).empty() ? 0 : StrToInt32(col(8));
  return r;
}

}  // namespace kw
