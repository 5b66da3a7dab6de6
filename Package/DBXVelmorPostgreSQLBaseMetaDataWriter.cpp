/*
 * Writes the PostgreSQL script that alters a table, working from the framework's table row and
 * column rows. MakeSqlAlterTable first tries an in-place ALTER TABLE. If an alteration it needs is
 * unsupported, it cuts the buffer back and rebuilds the table: it creates a work table, copies the
 * rows, carries identity sequences over, drops the old table and renames. Both paths drop and
 * recreate the dependent constraints, indexes and owned sequences that GetTableObjects reads from
 * the catalog, rewriting their definitions through a small tokenizer that maps old column names to
 * new. Server column details are fetched at most once per change and cleared when
 * MakeSqlAlterTable returns.
 */
#include "Package/DBXVelmorPostgreSQLBaseMetaDataWriter.h"

#include <algorithm>

#include "Framework/DBXSqlText.h"
#include "Package/PgIdentifiers.h"

namespace fenwrap {

namespace C = dbxfw::TDBXColumnsIndex;
namespace T = dbxfw::TDBXTablesIndex;
namespace Op = dbxfw::TDBXAlterTableOperation;
using dbxfw::TDBXRowState;

namespace {

// ---- a small reader of the definitions the server prints ----

struct Token {
  // Space covers blanks and comments, Plain unquoted words, Quoted double-quoted names, and
  // Literal strings and numbers. Begin and End are offsets into the text that was tokenized.
  enum Kind { Space, Plain, Quoted, Literal, Symbol } TokenKind;
  size_t Begin, End;
};

using dbxfw::IsSqlIdentChar;
using dbxfw::IsSqlIdentStart;

std::vector<Token> Tokenize(UStringView s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = i;
    char16_t c = s[i];
    Token::Kind kind = Token::Symbol;
    if (c <= u' ') {
      while (i < s.size() && s[i] <= u' ') ++i;
      kind = Token::Space;
    } else if (size_t e = dbxfw::SkipQuotedOrComment(s, i); e != i) {
      i = e;
      // The first character sets the kind: a double quote starts a quoted name, "-" or "/" a
      // comment (treated as blank), and anything else skipped this way is a string.
      kind = c == u'"' ? Token::Quoted : (c == u'-' || c == u'/') ? Token::Space : Token::Literal;
    } else if (IsSqlIdentStart(c)) {
      while (i < s.size() && IsSqlIdentChar(s[i])) ++i;
      kind = Token::Plain;
    } else if (c >= u'0' && c <= u'9') {
      while (i < s.size() && (IsSqlIdentChar(s[i]) || s[i] == u'.')) ++i;
      kind = Token::Literal;
    } else if (c == u':' && i + 1 < s.size() && s[i + 1] == u':') {
      i += 2;
    } else {
      ++i;
    }
    tokens.push_back({kind, b, i});
  }
  return tokens;
}

UStringView Text(UStringView s, const Token& t) { return s.substr(t.Begin, t.End - t.Begin); }

bool IsWord(UStringView s, const Token& t, UStringView word) {
  return t.TokenKind == Token::Plain && Text(s, t) == word;
}

// The name an identifier token stands for: a quoted one without its quotes;
// a plain one as the server prints names, in lower case (an upper-case plain
// word is a keyword, never a name).
bool IdentifierName(UStringView s, const Token& t, UString& name) {
  UStringView text = Text(s, t);
  if (t.TokenKind == Token::Quoted) {
    name.clear();
    // The loop stops before the closing quote. A doubled quote adds one quote and skips its twin,
    // so "a""b" gives a"b.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      name += text[i];
      if (text[i] == u'"') ++i;
    }
    return true;
  }
  if (t.TokenKind != Token::Plain) return false;
  for (char16_t c : text)
    if (c >= u'A' && c <= u'Z') return false;
  name = UString(text);
  return true;
}

// Returns the index of the first token at or after i that is not a blank or comment, or
// tokens.size() if there is none.
size_t NextSolid(const std::vector<Token>& tokens, size_t i) {
  while (i < tokens.size() && tokens[i].TokenKind == Token::Space) ++i;
  return i;
}

// Compares the nearest non-blank token before i with text; gives false at the start.
bool PrevIs(UStringView s, const std::vector<Token>& tokens, size_t i, UStringView text) {
  while (i > 0) {
    --i;
    if (tokens[i].TokenKind != Token::Space) return Text(s, tokens[i]) == text;
  }
  return false;
}

// The end (token index) of a qualified name starting at `i`.
size_t QualifiedNameEnd(UStringView s, const std::vector<Token>& tokens, size_t i) {
  // Only the token right after a name is checked for ".". For "s.t (x)" it stops at the blank
  // after t and returns that blank's index.
  while (i < tokens.size() && (tokens[i].TokenKind == Token::Plain || tokens[i].TokenKind == Token::Quoted)) {
    ++i;
    if (i < tokens.size() && Text(s, tokens[i]) == u".")
      ++i;
    else
      break;
  }
  return i;
}

// The kind's numeric value sets the order; GetTableObjects casts the query's numbers into it: 1
// foreign key, 2 other constraint, 3 index, 4 sequence.
int32_t ObjectOrder(const TDBXPgTableObject& o) { return static_cast<int32_t>(o.ObjectKind); }

}  // namespace

bool TDBXVelmorPostgreSQLBaseMetaDataWriter::IdentifierNeedsQuotes(UStringView name) {
  return PgIdentifierNeedsQuotes(name);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlAlter(UString& buffer, UStringView collection, const TDBXRow& item,
                                                          const TDBXTable* parts) {
  // Only table alterations are handled here; other collections go to the base writer. Without
  // column rows, an empty table in the Columns layout stands in, so the table row alone can be
  // altered.
  if (dbxfw::SameTextAscii(collection, dbxfw::TDBXMetaDataCollectionName::Tables)) {
    TDBXTable none(UString(dbxfw::TDBXMetaDataCollectionName::Columns),
                   dbxfw::CollectionColumns(dbxfw::TDBXMetaDataCollectionName::Columns));
    MakeSqlAlterTable(buffer, item, parts ? *parts : none);
  } else {
    TDBXBaseMetaDataWriter::MakeSqlAlter(buffer, collection, item, parts);
  }
}

TDBXVelmorPostgreSQLBaseMetaDataWriter::TColumnMap TDBXVelmorPostgreSQLBaseMetaDataWriter::ComputeColumnMap(
    const TDBXTable& columns) {
  TColumnMap map;
  // Maps each read, non-deleted column's original name to its current name. Inserted and dropped
  // columns have no entry, so an object using a dropped column is not recreated.
  for (auto& r : columns.Rows())
    if (r.Original && r.State != TDBXRowState::Deleted)
      map[r.OriginalValue(C::ColumnName).AsString()] = r.Value(C::ColumnName).AsString();
  return map;
}

namespace {

// The catalog is not compared; the table counts as renamed when its schema or name differs from
// what was read.
bool TableRenamed(const TDBXRow& t) {
  return !t.Value(T::SchemaName).Equals(t.OriginalValue(T::SchemaName)) ||
         !t.Value(T::TableName).Equals(t.OriginalValue(T::TableName));
}

// A row holding the table's original values, or its current ones when none were read, so the table
// can be addressed by its old name.
TDBXRow OriginalTable(const TDBXRow& t) {
  TDBXRow r;
  r.Values = t.Original ? *t.Original : t.Values;
  return r;
}

// The type name is compared ignoring ASCII case; precision and scale are compared through Equals,
// so 10 and "10" match.
bool TypeChanged(const TDBXRow& r) {
  return !dbxfw::SameTextAscii(r.Value(C::TypeName).AsString(), r.OriginalValue(C::TypeName).AsString()) ||
         !r.Value(C::Precision).Equals(r.OriginalValue(C::Precision)) ||
         !r.Value(C::Scale).Equals(r.OriginalValue(C::Scale));
}

// The oid of the table :SCHEMA_NAME.:TABLE_NAME (no schema: the current one).
constexpr UStringView kTableOid =
    u"SELECT c.oid FROM pg_class c INNER JOIN pg_namespace n ON n.oid = c.relnamespace "
    u"WHERE c.relname = :TABLE_NAME AND (n.nspname = :SCHEMA_NAME OR "
    u"(COALESCE(:SCHEMA_NAME, '') = '' AND n.nspname = current_schema()))";

bool ColumnDropped(const std::vector<UString>& dropped, const TDBXPgTableObject& o) {
  for (auto& c : o.Columns)
    if (std::find(dropped.begin(), dropped.end(), c) != dropped.end()) return true;
  return false;
}

}  // namespace

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlAlterTable(UString& buffer, const TDBXRow& given,
                                                               const TDBXTable& columns) {
  // A table given no schema stays in its own.
  TDBXRow table = given;
  // The bounds test keeps a short row from being written past its end.
  if (table.Value(T::SchemaName).AsString().empty() && T::SchemaName < table.Values.size())
    table.Values[T::SchemaName] = table.OriginalValue(T::SchemaName);
  TColumnMap columnMap = ComputeColumnMap(columns);
  std::vector<UString> dropped;
  for (auto& r : columns.Rows())
    if (r.State == TDBXRowState::Deleted && r.Original) dropped.push_back(r.OriginalValue(C::ColumnName).AsString());

  // A type change keeps what the model does not carry (collation,
  // generation); a rebuild keeps all of it. What the server told holds
  // while this change is written.
  struct Forget {
    TDBXVelmorPostgreSQLBaseMetaDataWriter& W;
    // Also runs when an exception leaves the method, so a later change never sees this table's
    // server columns, column map or work schema.
    ~Forget() {
      W.FServerColumns.clear();
      W.FColumnMap.clear();
      W.FWorkSchema = TDBXValue();
    }
  } forget{*this};
  bool asked = false;
  // Queries the server's column details at most once per call, by the table's original schema and
  // name.
  auto askServer = [&] {
    if (!asked)
      FServerColumns = GetServerColumns(table.OriginalValue(T::SchemaName), table.OriginalValue(T::TableName));
    asked = true;
  };
  // An in-place type change needs them for the collation it keeps and to tell a generation
  // expression from a default.
  for (auto& r : columns.Rows())
    if (r.Original && r.State == TDBXRowState::Modified && TypeChanged(r)) askServer();

  // Everything written from here is undone by cutting the buffer back to mark.
  size_t mark = buffer.size();
  if (GetAlterTableSupport() != 0) {
    // Only what uses a dropped column has to go; PostgreSQL keeps the rest
    // through renames, defaults and nullability, and rebuilds it on type
    // changes.
    std::vector<TDBXPgTableObject> affected;
    // Owned sequences are never dropped here.
    if (!dropped.empty())
      for (auto& o : GetTableObjects(table.OriginalValue(T::SchemaName), table.OriginalValue(T::TableName)))
        if (o.ObjectKind != TDBXPgTableObject::Sequence && ColumnDropped(dropped, o)) affected.push_back(o);
    // Objects using a dropped column go first. Since the column map has no entry for that column,
    // CreateConstraints then writes them only as a comment.
    DropAllConstraints(buffer, affected);
    buffer += u'\n';
    if (MakeSqlFullAlterTable(buffer, table, columns)) {
      buffer += u'\n';
      CreateConstraints(buffer, table, affected, columnMap);
      return;
    }
    // MakeSqlFullAlterTable already cut its own part; this also removes the drops written above
    // before the rebuild.
    buffer.resize(mark);
  }
  askServer();
  auto objects = GetTableObjects(table.OriginalValue(T::SchemaName), table.OriginalValue(T::TableName));
  DropAllConstraints(buffer, objects);
  buffer += u'\n';
  // Kept for MakeSqlColumnDefinition, which maps generated expressions while the new table is
  // written.
  FColumnMap = columnMap;
  MakeSqlTableReplacement(buffer, table, columns, objects);
  buffer += u'\n';
  CreateConstraints(buffer, table, objects, columnMap);
}

// The serial names are shorthands for creating a column, not types that ALTER COLUMN TYPE takes,
// so they become their integer types.
UString TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlAlterDataType(const TDBXRow& column) {
  UString type =
      MakeSqlDataType(column.Value(C::TypeName).AsString(), column.Value(C::Precision), column.Value(C::Scale));
  UString lower = dbxfw::AsciiLower(type);
  if (lower == u"serial" || lower == u"serial4") return u"integer";
  if (lower == u"bigserial" || lower == u"serial8") return u"bigint";
  if (lower == u"smallserial" || lower == u"serial2") return u"smallint";
  return type;
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlDefaultValue(const TDBXRow& column) {
  UString def = column.Value(C::DefaultValue).AsString();
  const TDBXPgColumn* server = ServerColumn(column);
  // Only a default left as read on a column whose type changed is cast. Example: a text default
  // kept on a column turned integer. An edited default, a generation expression or an unchanged
  // type keeps the text as written.
  if (def.empty() || (server && server->Generated) || !TypeChanged(column) ||
      def != column.OriginalValue(C::DefaultValue).AsString())
    return def;
  return MakeSqlTypeCast(def, MakeSqlAlterDataType(column));
}

bool TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlFullAlterTable(UString& buffer, const TDBXRow& table,
                                                                   const TDBXTable& columns) {
  // Everything goes after mark; fail cuts the buffer back so the caller can rebuild without half
  // an ALTER TABLE left behind.
  size_t mark = buffer.size();
  TDBXRow original = OriginalTable(table);
  MakeSqlAlterTablePrefix(buffer, original);
  // Collects what must follow this ALTER TABLE: column renames, late adds and the table rename.
  UString external;
  std::vector<std::pair<UString, UString>> renames;  // old, new
  // first stays true until a clause is written. separator starts the first clause on a new line
  // and puts a comma before each later one.
  bool first = true;
  auto separator = [&] {
    buffer += first ? u"\n  " : u",\n  ";
    first = false;
  };
  auto fail = [&] {
    buffer.resize(mark);
    return false;
  };

  // Positions: only the order of the columns counts, not their numbers.
  std::vector<const TDBXRow*> kept;
  // lastKept is the highest current ordinal among kept columns. An added column at or below it
  // must be placed; one beyond it is simply appended.
  int64_t lastKept = 0;
  for (auto& r : columns.Rows())
    if (r.Original && r.State != TDBXRowState::Deleted && r.State != TDBXRowState::Inserted) {
      kept.push_back(&r);
      lastKept = std::max(lastKept, r.Value(C::Ordinal).AsInt64(0));
    }
  auto byOriginal = kept, byCurrent = kept;
  std::stable_sort(byOriginal.begin(), byOriginal.end(), [](auto* a, auto* b) {
    return a->OriginalValue(C::Ordinal).AsInt64(0) < b->OriginalValue(C::Ordinal).AsInt64(0);
  });
  std::stable_sort(byCurrent.begin(), byCurrent.end(),
                   [](auto* a, auto* b) { return a->Value(C::Ordinal).AsInt64(0) < b->Value(C::Ordinal).AsInt64(0); });
  // Example: kept columns a and b, read at ordinals 1 and 2 and now given 2 and 1, sort
  // differently, so a position change must be supported or the in-place path fails. Stable sorts
  // keep equal ordinals in row order on both sides.
  if (byOriginal != byCurrent && !SupportedTableAlteration(Op::ChangeColumnPosition)) return fail();

  for (auto& r : columns.Rows()) {
    if (r.State != TDBXRowState::Deleted || !r.Original) continue;
    if (!SupportedTableAlteration(Op::DropColumn)) return fail();
    separator();
    buffer += u"DROP " + MakeSqlIdentifier(r.OriginalValue(C::ColumnName).AsString());
  }
  // A column added under a name that a renamed column gives up is added
  // once the renames are done, in an ALTER TABLE of its own.
  auto renamedAway = [&](const UString& name) {
    for (auto* p : kept)
      if (p->OriginalValue(C::ColumnName).AsString() == name && p->Value(C::ColumnName).AsString() != name) return true;
    return false;
  };
  UString lateAdds;
  for (auto& r : columns.Rows()) {
    // Takes inserted rows and rows never read; a deleted one among these is skipped, as there is
    // nothing to drop or add.
    if (r.State != TDBXRowState::Inserted && r.Original) continue;
    if (r.State == TDBXRowState::Deleted) continue;
    if (!SupportedTableAlteration(Op::AddColumn)) return fail();
    int64_t ordinal = r.Value(C::Ordinal).AsInt64(0);
    // With three kept columns, ordinal 2 is a placement, while 0 or 4 just appends.
    bool positioned = ordinal > 0 && ordinal <= lastKept;
    if (positioned && !SupportedTableAlteration(Op::AddColumnWithPosition)) return fail();
    UString clause = u"ADD ";
    MakeSqlColumnDefinition(clause, r);
    if (positioned) clause += u" POSITION " + dbxfw::IntToStr(ordinal);
    // Example: renaming id to old_id and adding a new id. Adding id in this statement would clash
    // with the column still named id, so the add waits.
    if (renamedAway(r.Value(C::ColumnName).AsString())) {
      lateAdds += (lateAdds.empty() ? u"\n  " : u",\n  ") + clause;
    } else {
      separator();
      buffer += clause;
    }
  }
  UString autoInc = GetSqlAutoIncrementKeyword();
  for (auto* p : kept) {
    const TDBXRow& r = *p;
    if (r.State != TDBXRowState::Modified) continue;
    UString alter = u"ALTER COLUMN " + MakeSqlIdentifier(r.OriginalValue(C::ColumnName).AsString());
    UString oldDefault = r.OriginalValue(C::DefaultValue).AsString();
    UString def = MakeSqlDefaultValue(r);
    // Compares the default as MakeSqlDefaultValue returns it, so a default cast after a type
    // change counts as changed.
    bool defaultChanged = def != oldDefault;
    bool typeNameChanged =
        !dbxfw::SameTextAscii(r.Value(C::TypeName).AsString(), r.OriginalValue(C::TypeName).AsString());
    if (TypeChanged(r)) {
      if (!SupportedTableAlteration(Op::ChangeColumnType)) return fail();
      UString type = MakeSqlAlterDataType(r);
      // The server would convert the old default to the new type only where
      // an assignment cast exists: it goes first and is set again after the
      // type, cast to it when the change leaves it (a generation expression
      // is no default and stays).
      const TDBXPgColumn* server = ServerColumn(r);
      if (!oldDefault.empty() && !(server && server->Generated)) {
        if (!SupportedTableAlteration(Op::DropDefaultValue)) return fail();
        separator();
        buffer += alter + u" DROP DEFAULT";
        // The default was dropped, so it is set again whenever there is one, even with the same
        // text.
        defaultChanged = !def.empty();
      }
      separator();
      buffer += alter + u" TYPE " + type + MakeSqlCollation(r, type);
      // An explicit cast converts wherever an implicit one would, and also
      // where there is none (text to integer).
      if (typeNameChanged)
        buffer += u" USING " + MakeSqlTypeCast(MakeSqlIdentifier(r.OriginalValue(C::ColumnName).AsString()), type);
    }
    if (defaultChanged) {
      if (!SupportedTableAlteration(def.empty() ? Op::DropDefaultValue : Op::ChangeDefaultValue)) return fail();
      separator();
      buffer += alter + (def.empty() ? UString(u" DROP DEFAULT") : u" SET  DEFAULT " + def);
    }
    // A null nullability counts as nullable, on both sides.
    bool nullable = r.Value(C::IsNullable).IsNull() || r.Value(C::IsNullable).AsBoolean();
    bool wasNullable = r.OriginalValue(C::IsNullable).IsNull() || r.OriginalValue(C::IsNullable).AsBoolean();
    if (nullable != wasNullable) {
      if (!SupportedTableAlteration(nullable ? Op::SetNullable : Op::DropNullable)) return fail();
      separator();
      buffer += alter + (nullable ? u" DROP NOT NULL" : u" SET NOT NULL");
    }
    bool autoIncrement = r.Value(C::IsAutoIncrement).AsBoolean();
    // Auto-increment changes are written only when the writer has a keyword for them.
    if (!autoInc.empty() && autoIncrement != r.OriginalValue(C::IsAutoIncrement).AsBoolean()) {
      if (!SupportedTableAlteration(autoIncrement ? Op::AddAutoIncrement : Op::DropAutoIncrement)) return fail();
      separator();
      buffer += alter + (autoIncrement ? u" " + autoInc : u" DROP " + autoInc);
    }
    UString newName = r.Value(C::ColumnName).AsString();
    if (newName != r.OriginalValue(C::ColumnName).AsString()) {
      if (!SupportedTableAlteration(Op::RenameColumn)) return fail();
      // Deferred, because every clause above still names the column by its old name.
      renames.push_back({r.OriginalValue(C::ColumnName).AsString(), newName});
    }
  }
  // Order within external: column renames, then late adds that need the freed names, then the
  // table rename.
  MakeSqlColumnRenames(external, table, columns, renames);
  if (!lateAdds.empty()) {
    MakeSqlAlterTablePrefix(external, original);
    external += lateAdds + u";\n";
  }
  if (TableRenamed(table)) {
    if (!SupportedTableAlteration(Op::RenameTable) && !SupportedTableAlteration(Op::RenameTableTo)) return fail();
    // After the column renames, which name the table by its old name.
    MakeSqlTableRename(external, table);
  }
  // Renames and moves alone need no ALTER TABLE of their own.
  if (first)
    buffer.resize(mark);
  else
    buffer += u";\n";
  // The deferred statements follow, so they run after this ALTER TABLE.
  buffer += external;
  return true;
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlColumnRename(UString& buffer, const TDBXRow& table,
                                                                 UStringView oldName, UStringView newName) {
  buffer += u"ALTER TABLE " +
            MakeSqlObjectName(table.OriginalValue(T::CatalogName), table.OriginalValue(T::SchemaName),
                              table.OriginalValue(T::TableName)) +
            u" \n  RENAME COLUMN " + MakeSqlIdentifier(oldName) + u" TO " + MakeSqlIdentifier(newName) + u";\n";
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlColumnRenames(
    UString& buffer, const TDBXRow& table, const TDBXTable& columns,
    const std::vector<std::pair<UString, UString>>& renames) {
  // A name another renamed column still has (a swap, a chain) is free only
  // once that one has moved on: then every rename goes through a work name.
  bool taken = false;
  // Example: with a→b and b→c, b is still a source, so every rename goes through a work name.
  // Comparing addresses tells a pair from the others.
  for (auto& [from, to] : renames)
    for (auto& other : renames) taken = taken || (&other.first != &from && other.first == to);
  if (!taken) {
    for (auto& [from, to] : renames) MakeSqlColumnRename(buffer, table, from, to);
    return;
  }
  // A work name may match no column's current or read name.
  auto inUse = [&](const UString& name) {
    for (auto& r : columns.Rows())
      if (r.Value(C::ColumnName).AsString() == name ||
          (r.Original && r.OriginalValue(C::ColumnName).AsString() == name))
        return true;
    return false;
  };
  std::vector<UString> work;
  int32_t n = 0;
  for (auto& [from, to] : renames) {
    UString name;
    // The counter keeps rising across renames. A swap a→b, b→a becomes a→TEMP_RENAME_1,
    // b→TEMP_RENAME_2, then TEMP_RENAME_1→b and TEMP_RENAME_2→a.
    do name = u"TEMP_RENAME_" + dbxfw::IntToStr(++n);
    while (inUse(name));
    MakeSqlColumnRename(buffer, table, from, name);
    work.push_back(std::move(name));
  }
  // The second pass starts only after every column has left its old name.
  for (size_t i = 0; i < renames.size(); ++i) MakeSqlColumnRename(buffer, table, work[i], renames[i].second);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlTableRename(UString& buffer, const TDBXRow& table) {
  TDBXValue schema = table.OriginalValue(T::SchemaName);
  const TDBXValue& name = table.OriginalValue(T::TableName);
  // The schema moves first, under the old name; the rename then addresses the table in its new
  // schema.
  if (!table.Value(T::SchemaName).Equals(schema)) {
    buffer += u"ALTER TABLE " + MakeSqlObjectName(TDBXValue(), schema, name) + u" SET SCHEMA " +
              MakeSqlIdentifier(table.Value(T::SchemaName).AsString()) + u";\n";
    schema = table.Value(T::SchemaName);
  }
  if (!table.Value(T::TableName).Equals(name))
    buffer += u"ALTER TABLE " + MakeSqlObjectName(TDBXValue(), schema, name) + u" RENAME TO " +
              MakeSqlIdentifier(table.Value(T::TableName).AsString()) + u";\n";
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::ReplaceParameter(
    UStringView sql, std::initializer_list<std::pair<UStringView, UString>> values) {
  UString marker = MetaDataReader() ? MetaDataReader()->GetSqlParameterMarker() : UString(u":");
  UString r;
  size_t i = 0;
  while (i < sql.size()) {
    const UString* value = nullptr;
    size_t end = i;
    // Whole names only (":TABLE_NAME" is no part of ":NEW_TABLE_NAME").
    if (!marker.empty() && sql.substr(i, marker.size()) == marker && (i == 0 || !IsSqlIdentChar(sql[i - 1])))
      for (auto& [name, v] : values) {
        // end is recomputed for each name tried and used only once a value is found.
        end = i + marker.size() + name.size();
        if (sql.substr(i + marker.size(), name.size()) == name && (end >= sql.size() || !IsSqlIdentChar(sql[end]))) {
          value = &v;
          break;
        }
      }
    if (!value) {
      r += sql[i++];
      continue;
    }
    r += *value;
    i = end;
    // An empty value also swallows the "." after it: in ":CATALOG_NAME.:SCHEMA_NAME", an empty
    // catalog leaves just the schema, with no leading dot.
    if (value->empty() && i < sql.size() && sql[i] == u'.') ++i;
  }
  return r;
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlTableRename(UString& buffer, const TDBXRow& table,
                                                                UStringView workName) {
  UString sql = GetSqlRenameTable();
  if (sql.empty()) return;
  // Every value is an identifier written the way the writer quotes names.
  auto ident = [&](const TDBXValue& v) { return v.AsString().empty() ? UString() : MakeSqlIdentifier(v.AsString()); };
  // The work table sits in the new schema, so SCHEMA_NAME gets the new schema and TABLE_NAME the
  // work name. The catalog is filled in only where catalogs are supported.
  buffer +=
      ReplaceParameter(sql, {{u"NEW_SCHEMA_NAME", ident(table.Value(T::SchemaName))},
                             {u"NEW_TABLE_NAME", ident(table.Value(T::TableName))},
                             {u"CATALOG_NAME", IsCatalogsSupported() ? ident(table.Value(T::CatalogName)) : UString()},
                             {u"SCHEMA_NAME", ident(table.Value(T::SchemaName))},
                             {u"TABLE_NAME", MakeSqlIdentifier(workName)}}) +
      u";\n";
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlDropTable(UString& buffer, const TDBXValue& schema,
                                                              const TDBXValue& name) {
  buffer += u"DROP TABLE " + MakeSqlObjectName(TDBXValue(), schema, name) + u";\n";
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlDropConstraint(UString& buffer, const TDBXPgTableObject& o) {
  // An index is dropped by name in its table's schema. Any other object is a constraint of its
  // owner table, which for a foreign key referencing this table is another table.
  if (o.ObjectKind == TDBXPgTableObject::Index)
    buffer += u"DROP INDEX " + MakeSqlObjectName(TDBXValue(), o.OwnerSchema, o.Name) + u";\n";
  else
    buffer += u"ALTER TABLE " + MakeSqlObjectName(TDBXValue(), o.OwnerSchema, o.OwnerTable) + u" DROP CONSTRAINT " +
              MakeSqlIdentifier(o.Name) + u";\n";
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::DropAllConstraints(UString& buffer,
                                                                const std::vector<TDBXPgTableObject>& objects) {
  // Foreign keys first (they need the keys they reference), then the
  // table's constraints, then its indexes.
  auto sorted = objects;
  // The stable sort keeps the query's name order within each kind.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return ObjectOrder(a) < ObjectOrder(b); });
  for (auto& o : sorted)
    if (o.ObjectKind != TDBXPgTableObject::Sequence) MakeSqlDropConstraint(buffer, o);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::CreateTempOutputTable(UString& buffer, const TDBXRow& table,
                                                                   UStringView workName, const TDBXTable& columns) {
  TDBXRow work;
  // The work row carries the new catalog and schema with the work name; the column rows give the
  // definition.
  work.Values = {table.Value(T::CatalogName), table.Value(T::SchemaName), UString(workName)};
  MakeSqlCreate(buffer, dbxfw::TDBXMetaDataCollectionName::Tables, work, &columns);
}

bool TDBXVelmorPostgreSQLBaseMetaDataWriter::CheckForAutoIncrement(const TDBXTable& columns) {
  // True when any column row, deleted or not, is marked auto-increment.
  return std::any_of(columns.Rows().begin(), columns.Rows().end(),
                     [](auto& r) { return r.Value(C::IsAutoIncrement).AsBoolean(); });
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::SetIdentityInsert(UString& buffer, const UString& objectName, bool on) {
  buffer += u"SET " + GetSqlAutoIncrementInserts() + u" " + objectName + (on ? u" ON;\n" : u" OFF;\n");
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::InsertValuesFromOldTable(UString& buffer, const TDBXRow& table,
                                                                      UStringView workName, const TDBXTable& columns) {
  std::vector<const TDBXRow*> old;
  for (auto& r : columns.Rows())
    if (r.Original && r.State != TDBXRowState::Deleted && r.State != TDBXRowState::Inserted) old.push_back(&r);
  // Sorted by the new ordinals so the list follows the new table's column order; names and values
  // are built side by side, so they stay paired.
  std::stable_sort(old.begin(), old.end(),
                   [](auto* a, auto* b) { return a->Value(C::Ordinal).AsInt64(0) < b->Value(C::Ordinal).AsInt64(0); });
  UString target = MakeSqlObjectName(TDBXValue(), table.Value(T::SchemaName), UString(workName));
  // The SET wrapper is written only when some column is auto-increment and the writer has a
  // statement for it.
  bool identity = CheckForAutoIncrement(columns) && !GetSqlAutoIncrementInserts().empty();
  if (identity) SetIdentityInsert(buffer, target, true);
  UString names, values;
  bool overriding = false;
  for (auto* r : old) {
    // The new table computes its generated columns itself.
    const TDBXPgColumn* server = ServerColumn(*r);
    if (server && server->Generated && !r->Value(C::DefaultValue).AsString().empty()) continue;
    // PostgreSQL rejects explicit values for a GENERATED ALWAYS identity column unless the INSERT
    // says OVERRIDING SYSTEM VALUE.
    overriding = overriding || (server && server->IdentityKind == TDBXPgColumn::Always);
    if (!names.empty()) {
      names += u",";
      values += u",";
    }
    names += MakeSqlIdentifier(r->Value(C::ColumnName).AsString());
    // Values are read from the old table under the column's original name and cast when the type
    // changed, for example a text column turned integer.
    UString source = MakeSqlIdentifier(r->OriginalValue(C::ColumnName).AsString());
    values += TypeChanged(*r) ? MakeSqlTypeCast(source, MakeSqlAlterDataType(*r)) : source;
  }
  buffer += u"INSERT INTO " + target + u"(" + names + u")" + (overriding ? u" OVERRIDING SYSTEM VALUE" : u"") +
            u"\n  SELECT " + values + u" FROM " +
            MakeSqlObjectName(TDBXValue(), table.OriginalValue(T::SchemaName), table.OriginalValue(T::TableName)) +
            u";\n";
  if (identity) SetIdentityInsert(buffer, target, false);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlTableReplacement(UString& buffer, const TDBXRow& table,
                                                                     const TDBXTable& columns,
                                                                     const std::vector<TDBXPgTableObject>& objects) {
  bool renamed = TableRenamed(table);
  UString newName = table.Value(T::TableName).AsString();
  // A renamed table is created straight under its new name, which is free while the old one
  // exists. Otherwise it is built as TEMP_<name> (orders becomes TEMP_orders) and renamed at the
  // end.
  UString workName = renamed ? newName : u"TEMP_" + newName;
  // Places the work identity sequences in the new schema.
  FWorkSchema = table.Value(T::SchemaName);
  CreateTempOutputTable(buffer, table, workName, columns);
  buffer += u'\n';
  InsertValuesFromOldTable(buffer, table, workName, columns);
  // Identity columns go on from the old sequences' state when the script
  // runs. A block, not a query: a query's open cursor would keep the old
  // sequence in use, which the old table's drop refuses.
  std::vector<const TDBXPgColumn*> identities;
  for (auto& r : columns.Rows())
    if (auto* c = r.State != TDBXRowState::Deleted ? ServerColumn(r) : nullptr;
        c && c->IdentityKind != TDBXPgColumn::NoIdentity)
      identities.push_back(c);
  UString block;
  for (auto* c : identities)
    block += u"PERFORM setval(CAST(" + dbxfw::QuotedSqlLiteral(WorkSequenceName(*c)) +
             u" AS regclass), last_value, is_called) FROM " +
             MakeSqlObjectName(TDBXValue(), c->SequenceSchema, c->SequenceName) + u"; ";
  // The block body is itself quoted as a literal, so the quotes inside it are doubled.
  if (!block.empty()) buffer += u"DO " + dbxfw::QuotedSqlLiteral(u"BEGIN " + block + u"END") + u";\n";
  buffer += u'\n';
  // Sequences the old table owns would go with it; the new columns' defaults
  // still use them.
  for (auto& o : objects)
    if (o.ObjectKind == TDBXPgTableObject::Sequence)
      buffer += u"ALTER SEQUENCE " + MakeSqlObjectName(TDBXValue(), o.OwnerSchema, o.Name) + u" OWNED BY NONE;\n";
  MakeSqlDropTable(buffer, table.OriginalValue(T::SchemaName), table.OriginalValue(T::TableName));
  // The old identity sequences went with the old table: their names are free.
  for (auto* c : identities)
    buffer += u"ALTER SEQUENCE " + WorkSequenceName(*c) + u" RENAME TO " + MakeSqlIdentifier(c->SequenceName) + u";\n";
  if (!renamed) MakeSqlTableRename(buffer, table, workName);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlComment(UString& buffer, UStringView text) {
  buffer += u"-- ";
  for (char16_t c : text)
    if (c != u'\n' && c != u'\r') buffer += c;
  buffer += u'\n';
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::MapColumnsInDefinition(UStringView s, const TColumnMap& columnMap) {
  auto tokens = Tokenize(s);
  UString r;
  UString name;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // After USING comes an index method such as btree, never a column.
    bool afterUsing = PrevIs(s, tokens, i, u"USING");
    auto it = (!afterUsing && IdentifierName(s, t, name)) ? columnMap.find(name) : columnMap.end();
    size_t next = NextSolid(tokens, i + 1);
    // A word before "(" is a function or type, one before "." a qualifier, and words after "." or
    // "::" are members or types; none of these is mapped.
    bool call = next < tokens.size() && (Text(s, tokens[next]) == u"(" || Text(s, tokens[next]) == u".");
    // With price mapped to cost, "CHECK ((price > 0))" becomes "CHECK ((cost > 0))". Unmapped or
    // unchanged names, and every other token, are copied as written.
    if (it != columnMap.end() && it->second != name && !call && !PrevIs(s, tokens, i, u".") &&
        !PrevIs(s, tokens, i, u"::"))
      r += MakeSqlIdentifier(it->second);
    else
      r += Text(s, t);
  }
  return r;
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::CreateConstraints(UString& buffer, const TDBXRow& table,
                                                               const std::vector<TDBXPgTableObject>& objects,
                                                               const TColumnMap& columnMap) {
  // Names the table as it will be once the script has run: current schema and name.
  UString newTable = MakeSqlObjectName(TDBXValue(), table.Value(T::SchemaName), table.Value(T::TableName));
  TColumnMap none;
  // Indexes first, then constraints, then the foreign keys that need them.
  auto sorted = objects;
  // Descending kind order, the reverse of DropAllConstraints, stable within each kind.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return ObjectOrder(a) > ObjectOrder(b); });
  for (auto& o : sorted) {
    // An object using a column the map lacks (dropped, or unknown to the model) cannot be
    // rewritten. It gets an SQL comment instead, except a sequence, which is simply skipped.
    auto missing = std::find_if(o.Columns.begin(), o.Columns.end(), [&](auto& c) { return !columnMap.count(c); });
    if (missing != o.Columns.end()) {
      if (o.ObjectKind != TDBXPgTableObject::Sequence)
        MakeSqlComment(buffer, dbxfw::FormatMessage(dbxfw::SCannotRecreateConstraint, {o.Name, *missing}));
      continue;
    }
    // own separates this table's objects from foreign keys of other tables that reference it.
    bool own = o.OwnerSchema == table.OriginalValue(T::SchemaName).AsString() &&
               o.OwnerTable == table.OriginalValue(T::TableName).AsString();
    UStringView def = o.Definition;
    auto tokens = Tokenize(def);
    switch (o.ObjectKind) {
      case TDBXPgTableObject::Sequence: {
        // A sequence with no owning column found is left as it is.
        if (o.Columns.empty()) break;
        // An owned sequence lives in its table's schema.
        UString sequence = MakeSqlObjectName(TDBXValue(), o.OwnerSchema, o.Name);
        UString schema = table.Value(T::SchemaName).AsString();
        if (!schema.empty() && schema != o.OwnerSchema) {
          buffer += u"ALTER SEQUENCE " + sequence + u" SET SCHEMA " + MakeSqlIdentifier(schema) + u";\n";
          sequence = MakeSqlObjectName(TDBXValue(), schema, o.Name);
        }
        buffer += u"ALTER SEQUENCE " + sequence + u" OWNED BY " + newTable + u"." +
                  MakeSqlIdentifier(columnMap.at(o.Columns.front())) + u";\n";
        break;
      }
      case TDBXPgTableObject::Index: {
        // CREATE [UNIQUE] INDEX name ON [ONLY] table USING ...: the table
        // takes its new name, the columns theirs.
        size_t on = 0;
        while (on < tokens.size() && !IsWord(def, tokens[on], u"ON")) ++on;
        size_t start = NextSolid(tokens, on + 1);
        if (start < tokens.size() && IsWord(def, tokens[start], u"ONLY")) start = NextSolid(tokens, start + 1);
        size_t end = QualifiedNameEnd(def, tokens, start);
        // With no ON or no table name after it, the definition is written unchanged.
        if (on >= tokens.size() || end == start) {
          buffer += UString(def) + u";\n";
          break;
        }
        size_t tail = end < tokens.size() ? tokens[end].Begin : def.size();
        // For "CREATE INDEX ix ON public.t USING btree (a)", the text before public.t is kept,
        // newTable replaces the name, and columns are mapped in " USING btree (a)".
        buffer += UString(def.substr(0, tokens[start].Begin)) + newTable +
                  MapColumnsInDefinition(def.substr(tail), columnMap) + u";\n";
        break;
      }
      case TDBXPgTableObject::Constraint:
        // pg_get_constraintdef prints the body without the name, such as "CHECK (...)", so the
        // name is added back.
        buffer += u"ALTER TABLE " + newTable + u" ADD CONSTRAINT " + MakeSqlIdentifier(o.Name) + u" " +
                  MapColumnsInDefinition(def, columnMap) + u";\n";
        break;
      case TDBXPgTableObject::ForeignKey: {
        size_t ref = 0;
        while (ref < tokens.size() && !IsWord(def, tokens[ref], u"REFERENCES")) ++ref;
        UString text;
        if (ref >= tokens.size()) {
          // Without REFERENCES, columns are mapped only in this table's own constraint.
          text = own ? MapColumnsInDefinition(def, columnMap) : UString(def);
        } else {
          UStringView head = def.substr(0, tokens[ref].End);
          // The head up to REFERENCES lists the owner's columns, mapped only when the owner is
          // this table.
          text = own ? MapColumnsInDefinition(head, columnMap) : UString(head);
          size_t start = NextSolid(tokens, ref + 1);
          size_t end = QualifiedNameEnd(def, tokens, start);
          size_t listEnd = end;
          // When the key references this table, the referenced name becomes newTable and the
          // column list after it is mapped, up to and including the first ")". The rest is copied.
          if (o.ReferencesTable && end > start) {
            // The referenced column list: up to its closing parenthesis.
            while (listEnd < tokens.size() && Text(def, tokens[listEnd]) != u")") ++listEnd;
            if (listEnd < tokens.size()) ++listEnd;
            size_t listBegin = end < tokens.size() ? tokens[end].Begin : def.size();
            size_t listStop = listEnd < tokens.size() ? tokens[listEnd].Begin : def.size();
            text += def.substr(tokens[ref].End, tokens[start].Begin - tokens[ref].End);
            text += newTable + MapColumnsInDefinition(def.substr(listBegin, listStop - listBegin), columnMap);
            text += def.substr(listStop);
          } else {
            // A key of this table that references another table keeps its target as written.
            text += def.substr(tokens[ref].End);
          }
        }
        // A foreign key of another table is added back to that table.
        UString owner = own ? newTable : MakeSqlObjectName(TDBXValue(), o.OwnerSchema, o.OwnerTable);
        buffer += u"ALTER TABLE " + owner + u" ADD CONSTRAINT " + MakeSqlIdentifier(o.Name) + u" " + text + u";\n";
        break;
      }
    }
  }
}

const TDBXPgColumn* TDBXVelmorPostgreSQLBaseMetaDataWriter::ServerColumn(const TDBXRow& column) const {
  // Inserted or never-read columns have no server details; others are found by their original
  // name.
  if (!column.Original || column.State == TDBXRowState::Inserted) return nullptr;
  auto it = FServerColumns.find(column.OriginalValue(C::ColumnName).AsString());
  return it == FServerColumns.end() ? nullptr : &it->second;
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlColumnType(const TDBXRow& column) {
  const TDBXPgColumn* server = ServerColumn(column);
  // The server's printed type, with its modifiers, is kept while the model leaves the type alone,
  // so details the model does not carry survive a rebuild.
  if (server && !TypeChanged(column)) return server->Type;
  return TDBXBaseMetaDataWriter::MakeSqlColumnType(column);
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlCollation(const TDBXRow& column, UStringView typeText) {
  const TDBXPgColumn* server = ServerColumn(column);
  // After a type change, the collation is kept only if the server says the new type takes one.
  if (!server || server->Collation.empty() || (TypeChanged(column) && !TypeTakesCollation(typeText))) return UString();
  return u" COLLATE " + server->Collation;
}

UString TDBXVelmorPostgreSQLBaseMetaDataWriter::WorkSequenceName(const TDBXPgColumn& column) {
  // Work sequences are TEMP_<sequence name> in the work schema; MakeSqlTableReplacement renames
  // them back once the old table is gone.
  return MakeSqlObjectName(TDBXValue(), FWorkSchema, u"TEMP_" + column.SequenceName);
}

void TDBXVelmorPostgreSQLBaseMetaDataWriter::MakeSqlColumnDefinition(UString& buffer, const TDBXRow& column) {
  const TDBXPgColumn* server = ServerColumn(column);
  // A column without server details is defined by the base writer alone.
  if (!server) {
    TDBXBaseMetaDataWriter::MakeSqlColumnDefinition(buffer, column);
    return;
  }
  UString type = MakeSqlColumnType(column);
  buffer += MakeSqlIdentifier(column.Value(C::ColumnName).AsString()) + u" " + type +
            MakeSqlCollation(column, MakeSqlAlterDataType(column));
  UString def = MakeSqlDefaultValue(column);
  if (server->Generated && !def.empty()) {
    // The server's expression names the columns by their old names.
    if (def == column.OriginalValue(C::DefaultValue).AsString()) def = MapColumnsInDefinition(def, FColumnMap);
    buffer += u" GENERATED ALWAYS AS (" + def + u") STORED";
  } else if (!def.empty()) {
    buffer += u" DEFAULT " + def;
  }
  if (server->IdentityKind != TDBXPgColumn::NoIdentity)
    buffer += UString(server->IdentityKind == TDBXPgColumn::Always ? u" GENERATED ALWAYS" : u" GENERATED BY DEFAULT") +
              u" AS IDENTITY (SEQUENCE NAME " + WorkSequenceName(*server) + u" " + server->SequenceOptions + u")";
  UString autoInc = GetSqlAutoIncrementKeyword();
  if (column.Value(C::IsAutoIncrement).AsBoolean() && !autoInc.empty()) buffer += u" " + autoInc;
  buffer += MakeSqlNullable(column.Value(C::IsNullable).IsNull() || column.Value(C::IsNullable).AsBoolean());
}

namespace {

// The settings of an identity's sequence as written after SEQUENCE NAME;
// limits that are the defaults of the sequence's type are left to the
// column's type (which may change with it). Values are decimal texts.
UString SequenceOptions(UStringView type, const UString& start, const UString& increment, const UString& min,
                        const UString& max, const UString& cache, bool cycle) {
  // Example: integer, increment 1, min 1, max 2147483647, cache 1 gives "START WITH 1 INCREMENT BY
  // 1 CACHE 1 NO CYCLE". For a descending sequence the default limits are the type's minimum and
  // -1. Types other than smallint or integer are judged against bigint limits.
  UStringView typeMax = type == u"smallint" ? u"32767" : type == u"integer" ? u"2147483647" : u"9223372036854775807";
  UStringView typeMin = type == u"smallint" ? u"-32768" : type == u"integer" ? u"-2147483648" : u"-9223372036854775808";
  bool descending = !increment.empty() && increment[0] == u'-';
  UString r = u"START WITH " + start + u" INCREMENT BY " + increment;
  if (min != (descending ? typeMin : u"1")) r += u" MINVALUE " + min;
  if (max != (descending ? u"-1" : typeMax)) r += u" MAXVALUE " + max;
  return r + u" CACHE " + cache + (cycle ? u" CYCLE" : u" NO CYCLE");
}

}  // namespace

std::map<UString, TDBXPgColumn> TDBXVelmorPostgreSQLBaseMetaDataWriter::GetServerColumns(const TDBXValue& schema,
                                                                                         const TDBXValue& table) {
  std::map<UString, TDBXPgColumn> result;
  // With no context there are no server details, and every column is handled from the model alone.
  if (!Context()) return result;
  // Collations came with 9.1, identity columns with 10, generated ones with 12.
  UString version = Context()->GetVersion();
  // Versions are compared as texts, which orders zero-padded forms such as "09.06" and "12.00"
  // correctly.
  bool collations = version >= u"09.01", identity = version >= u"10.00", generated = version >= u"12.00";
  // Every variant returns the same fifteen columns, with fillers for what older servers lack, so
  // the loop below reads fixed positions 0 to 14.
  UString sql =
      u"SELECT a.attname, format_type(a.atttypid, a.atttypmod), " +
      UString(collations ? u"cn.nspname, co.collname, " : u"NULL, NULL, ") +
      (identity ? u"CAST(a.attidentity AS text), sn.nspname, sc.relname, format_type(q.seqtypid, NULL), "
                  u"CAST(q.seqstart AS text), CAST(q.seqincrement AS text), CAST(q.seqmin AS text), "
                  u"CAST(q.seqmax AS text), CAST(q.seqcache AS text), CAST(q.seqcycle AS integer), "
                : u"'', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, ") +
      (generated ? u"CAST(a.attgenerated AS text) " : u"'' ") + u"FROM pg_attribute a " +
      (collations ? u"INNER JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_collation co ON co.oid = "
                    u"a.attcollation AND a.attcollation <> t.typcollation LEFT JOIN pg_namespace cn ON cn.oid = "
                    u"co.collnamespace "
                  : u"") +
      (identity ? u"LEFT JOIN (pg_depend d INNER JOIN pg_class sc ON sc.oid = d.objid AND sc.relkind = 'S' "
                  u"INNER JOIN pg_namespace sn ON sn.oid = sc.relnamespace INNER JOIN pg_sequence q ON "
                  u"q.seqrelid = sc.oid) ON d.classid = CAST('pg_class' AS regclass) AND d.refclassid = "
                  u"CAST('pg_class' AS regclass) AND d.refobjid = a.attrelid AND d.refobjsubid = a.attnum AND "
                  u"d.deptype = 'i' "
                : u"") +
      u"WHERE a.attrelid = (" + UString(kTableOid) + u") AND a.attnum > 0 AND NOT a.attisdropped";
  auto rows = Context()->ExecuteQuery(sql, {u"SCHEMA_NAME", u"TABLE_NAME"}, {schema, table});
  for (auto& r : rows->Rows()) {
    TDBXPgColumn c;
    c.Type = r.Value(1).AsString();
    // A collation is returned only when it differs from the type's default (the join condition),
    // and it is written qualified by its schema.
    if (!r.Value(3).IsNull()) c.Collation = MakeSqlObjectName(TDBXValue(), r.Value(2), r.Value(3));
    UString kind = r.Value(4).AsString();
    // "a" and "d" are pg_attribute's codes for ALWAYS and BY DEFAULT identity; with no sequence
    // found, the column counts as having no identity.
    if ((kind == u"a" || kind == u"d") && !r.Value(6).IsNull()) {
      c.IdentityKind = kind == u"a" ? TDBXPgColumn::Always : TDBXPgColumn::ByDefault;
      c.SequenceSchema = r.Value(5).AsString();
      c.SequenceName = r.Value(6).AsString();
      c.SequenceOptions =
          SequenceOptions(r.Value(7).AsString(), r.Value(8).AsString(), r.Value(9).AsString(), r.Value(10).AsString(),
                          r.Value(11).AsString(), r.Value(12).AsString(), r.Value(13).AsBoolean());
    }
    c.Generated = r.Value(14).AsString() == u"s";
    result[r.Value(0).AsString()] = std::move(c);
  }
  return result;
}

bool TDBXVelmorPostgreSQLBaseMetaDataWriter::TypeTakesCollation(UStringView typeText) {
  if (!Context()) return false;
  // to_regtype (9.4) answers no row for a type the server does not know;
  // the script then fails on the type itself.
  UString type = Context()->GetVersion() >= u"09.04" ? u"to_regtype(:TYPE_NAME)" : u"CAST(:TYPE_NAME AS regtype)";
  // typcollation is non-zero for collatable types; an unknown type under to_regtype matches no row
  // and gives false.
  auto rows = Context()->ExecuteQuery(u"SELECT CAST(typcollation <> 0 AS integer) FROM pg_type WHERE oid = " + type,
                                      {u"TYPE_NAME"}, {UString(typeText)});
  return rows->RowCount() > 0 && rows->Rows()[0].Value(0).AsBoolean();
}

std::vector<TDBXPgTableObject> TDBXVelmorPostgreSQLBaseMetaDataWriter::GetTableObjects(const TDBXValue& schema,
                                                                                       const TDBXValue& table) {
  // Built once. Each object returns one row per column of the table it depends on, or one row with
  // a NULL column when it depends on none. The ordering keeps an object's rows together. Kinds: 1,
  // foreign keys of or to the table; 2, its other constraints; 3, its indexes that back no
  // primary, unique or exclusion constraint (those go with their constraint); 4, sequences it
  // owns. refs tells whether the object references the table.
  static const UString kSql =
      u"WITH tbl AS (" + UString(kTableOid) +
      u"), "
      u"obj AS ("
      u"SELECT CASE k.contype WHEN 'f' THEN 1 ELSE 2 END AS kind, k.conname AS name, n.nspname AS owner_schema, "
      u"t.relname AS owner_table, pg_get_constraintdef(k.oid) AS definition, "
      u"CAST(k.confrelid = (SELECT oid FROM tbl) AS integer) AS refs, CAST('pg_constraint' AS regclass) AS cls, "
      u"k.oid AS objid "
      u"FROM pg_constraint k INNER JOIN pg_class t ON t.oid = k.conrelid INNER JOIN pg_namespace n ON n.oid = "
      u"t.relnamespace "
      u"WHERE k.contype IN ('p', 'u', 'x', 'c', 'f') AND "
      u"(k.conrelid = (SELECT oid FROM tbl) OR k.confrelid = (SELECT oid FROM tbl)) "
      u"UNION ALL "
      u"SELECT 3, ci.relname, n.nspname, t.relname, pg_get_indexdef(i.indexrelid), 0, CAST('pg_class' AS regclass), "
      u"i.indexrelid "
      u"FROM pg_index i INNER JOIN pg_class ci ON ci.oid = i.indexrelid INNER JOIN pg_class t ON t.oid = i.indrelid "
      u"INNER JOIN pg_namespace n ON n.oid = t.relnamespace "
      u"WHERE i.indrelid = (SELECT oid FROM tbl) AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = "
      u"i.indexrelid AND k.conrelid = i.indrelid AND k.contype IN ('p', 'u', 'x')) "
      u"UNION ALL "
      u"SELECT 4, s.relname, sn.nspname, s.relname, NULL, 0, CAST('pg_class' AS regclass), s.oid "
      u"FROM pg_depend d INNER JOIN pg_class s ON s.oid = d.objid AND s.relkind = 'S' INNER JOIN pg_namespace sn "
      u"ON sn.oid = s.relnamespace "
      u"WHERE d.classid = CAST('pg_class' AS regclass) AND d.refclassid = CAST('pg_class' AS regclass) AND "
      u"d.refobjid = (SELECT oid FROM tbl) AND d.deptype = 'a') "
      u"SELECT o.kind, o.name, o.owner_schema, o.owner_table, o.definition, o.refs, a.attname "
      u"FROM obj o LEFT JOIN pg_depend d ON d.classid = o.cls AND d.objid = o.objid AND "
      u"d.refclassid = CAST('pg_class' AS regclass) AND d.refobjid = (SELECT oid FROM tbl) AND d.refobjsubid > 0 "
      u"LEFT JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid "
      u"ORDER BY o.kind, o.owner_schema, o.owner_table, o.name, a.attnum";
  std::vector<TDBXPgTableObject> objects;
  if (!Context()) return objects;
  auto rows = Context()->ExecuteQuery(kSql, {u"SCHEMA_NAME", u"TABLE_NAME"}, {schema, table});
  for (auto& r : rows->Rows()) {
    auto kind = static_cast<TDBXPgTableObject::Kind>(r.Value(0).AsInt64(0));
    UString name = r.Value(1).AsString(), ownerSchema = r.Value(2).AsString(), ownerTable = r.Value(3).AsString();
    // A new object starts whenever kind, name or owner differ from the previous row; otherwise the
    // row only adds a column.
    if (objects.empty() || objects.back().ObjectKind != kind || objects.back().Name != name ||
        objects.back().OwnerSchema != ownerSchema || objects.back().OwnerTable != ownerTable) {
      TDBXPgTableObject o;
      o.ObjectKind = kind;
      o.Name = name;
      o.OwnerSchema = ownerSchema;
      o.OwnerTable = ownerTable;
      o.Definition = r.Value(4).AsString();
      o.ReferencesTable = r.Value(5).AsBoolean();
      objects.push_back(std::move(o));
    }
    if (!r.Value(6).IsNull()) {
      auto& cols = objects.back().Columns;
      UString col = r.Value(6).AsString();
      // Columns keep attnum order, without repeats.
      if (std::find(cols.begin(), cols.end(), col) == cols.end()) cols.push_back(col);
    }
  }
  return objects;
}

void DBXVelmorPostgreSQLBaseMetaDataWriterInitialization() {}
void DBXVelmorPostgreSQLBaseMetaDataWriterFinalization() {}

}  // namespace fenwrap
