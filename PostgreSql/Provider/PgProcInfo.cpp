/*
 * Looks up one overload of a stored function or procedure in pg_proc and reads the answer into a
 * TPgProcInfo. BuildProcLookupSQL chooses the select list by server version and filters by one
 * schema, or by a schema list with its order, returning the Overload-th match by OID.
 * ReadProcLookupRow takes that row's text columns in the same order. It decodes array literals
 * with ParseArrayLiteral and the space-separated oidvector with SplitString.
 */
#include "PostgreSql/Provider/PgProcInfo.h"

#include "Common/Provider/CRSQLInfo.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgConsts.h"

namespace kw {

// Empty text gives no parts; otherwise n separators give n+1 parts, empty ones included. For
// example, "a  b" split on ' ' gives a, an empty part, and b.
std::vector<UString> SplitString(UStringView text, char16_t separator) {
  std::vector<UString> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(separator, start);
    if (p == UStringView::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// Reads a one-dimensional array literal such as {in,out} or {"a b",NULL}. Text not wrapped in
// braces gives an empty vector.
std::vector<UString> ParseArrayLiteral(UStringView text) {
  std::vector<UString> items;
  UStringView t = text;
  while (!t.empty() && t.front() <= u' ') t.remove_prefix(1);
  while (!t.empty() && t.back() <= u' ') t.remove_suffix(1);
  if (t.size() < 2 || t.front() != u'{' || t.back() != u'}') return items;
  t = t.substr(1, t.size() - 2);
  size_t i = 0;
  // Using <= lets an empty item after a trailing comma be read. Each pass ends with i just past a
  // comma or at size()+1.
  while (i <= t.size()) {
    UString item;
    bool quoted = false;
    while (i < t.size() && t[i] == u' ') ++i;
    if (i < t.size() && t[i] == u'"') {
      quoted = true;
      ++i;
      while (i < t.size() && t[i] != u'"') {
        // A backslash keeps the next character as it is, so \" inside quotes does not end the
        // item.
        if (t[i] == u'\\' && i + 1 < t.size()) ++i;
        item += t[i++];
      }
      if (i < t.size()) ++i;  // the closing quote
      while (i < t.size() && t[i] != u',') ++i;
    } else {
      while (i < t.size() && t[i] != u',') item += t[i++];
      item = TrimText(item);
    }
    // An unquoted NULL becomes an empty string, while a quoted "NULL" stays text.
    if (!quoted && item == u"NULL") item.clear();
    // For "{}" the loop runs once with nothing read, and this test stops that pass from adding an
    // item. "{""}" still yields one empty string.
    if (!(t.empty() && !quoted)) items.push_back(item);
    ++i;  // past the comma (or the end)
  }
  return items;
}

// Before 8.0, the mode and name columns are selected as null so the row keeps the same column
// positions for ReadProcLookupRow.
UString BuildProcLookupSQL(const TPgProcLookup& l, const TSQLInfo& info) {
  auto atLeast = [&](int32_t major, int32_t minor) {
    return l.MajorVersion > major || (l.MajorVersion == major && l.MinorVersion >= minor);
  };
  UString sql;
  if (atLeast(8, 0))
    sql = u"SELECT p.prorettype, p.proretset, p.proargtypes, p.proallargtypes, p.proargmodes, p.proargnames, n.nspname";
  else
    sql =
        u"SELECT p.prorettype, p.proretset, p.proargtypes, null as proallargtypes, null as proargmodes, null as "
        u"proargnames, n.nspname";
  // prokind = 'p' (a procedure rather than a function) exists from 11 on; older servers always
  // report false.
  sql += atLeast(11, 0) ? u", p.prokind = 'p'" : u", false";
  // The argument types as SQL names, for casts that pick this very overload.
  // Without a modifier the names keep no length: format_type(oid, NULL) gives
  // "character" and "bit", which a cast reads as char(1) and bit(1), cutting
  // the value; with -1 they are bpchar and "bit".
  if (atLeast(9, 4))
    sql +=
        u", ARRAY(SELECT pg_catalog.format_type(t.oid, -1) FROM "
        u"unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY AS t(oid, ord) ORDER BY t.ord)";
  else
    sql += u", null";
  sql += u", p.proname FROM pg_catalog.pg_proc p INNER JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE ";
  UString name = info.ToStringConst(l.Name);
  // With no schema given, SchemaListLiterals supplies the candidate schemas and SchemaOrderCase
  // ranks them. The first match therefore follows their order, then p.oid.
  if (l.Schema.empty() && !l.SchemaListLiterals.empty())
    sql += u"n.nspname IN (" + l.SchemaListLiterals + u") AND p.proname = " + name + u" ORDER BY CASE n.nspname " +
           l.SchemaOrderCase + u" END, p.oid";
  else
    sql += u"n.nspname = " + info.ToStringConst(l.Schema) + u" AND p.proname = " + name + u" ORDER BY p.oid";
  // Overload counts from 1 in that order, and values below 1 act as 1. For example, Overload 3
  // gives OFFSET 2 LIMIT 1.
  sql += u" OFFSET " + IntToStr(std::max(l.Overload, 1) - 1) + u" LIMIT 1";
  return sql;
}

// info is reset first, so nothing from an earlier lookup survives, and a missing column reads as
// empty.
void ReadProcLookupRow(const std::vector<UString>& row, TPgProcInfo& info) {
  auto col = [&](size_t i) { return i < row.size() ? row[i] : UString(); };
  info = TPgProcInfo();
  info.ReturnType = StrToOid(col(0));
  info.ReturnsSet = col(1) == u"t";
  UString all = col(3);
  std::vector<UString> types;
  // proallargtypes, an oid array that includes out arguments, is used when present. Otherwise
  // proargtypes, written as space-separated OIDs, gives only the input types.
  if (!all.empty()) {
    types = ParseArrayLiteral(all);
  } else {
    for (const UString& s : SplitString(col(2), u' '))
      if (!s.empty()) types.push_back(s);
  }
  for (const UString& s : types) info.ArgTypes.push_back(StrToOid(s));
  if (!col(4).empty()) info.ArgModes = ParseArrayLiteral(col(4));
  if (!col(5).empty()) {
    info.ArgNames = ParseArrayLiteral(col(5));
  } else {
    // The generated names p1, p2, ... match ArgTypes one to one.
    for (size_t i = 0; i < info.ArgTypes.size(); ++i) info.ArgNames.push_back(u"p" + IntToStr(int64_t(i) + 1));
  }
  info.Schema = col(6);
  info.IsProcedure = col(7) == u"t";
  if (!col(8).empty()) info.ArgTypeNames = ParseArrayLiteral(col(8));
  info.Name = col(9);
}

}  // namespace kw
