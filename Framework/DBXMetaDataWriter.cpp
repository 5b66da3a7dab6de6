/*
 * Turns metadata rows into DDL text and keeps the process-wide list of writer constructors by
 * driver name. Identifiers, object names and type texts follow the quoting, reserved words and
 * data-type descriptions of an optional paired reader. The reader gets the writer's context
 * whichever of SetContext and SetMetaDataReader is called first. MakeSqlCreate writes table, index
 * or constraint, and foreign-key statements from an item row and its child rows sorted by ordinal,
 * and MakeSqlDrop writes the matching drops. Other collections, and every alter, throw.
 * CreateWriter builds a registered writer, gives it the context and opens it.
 */
#include "Framework/DBXMetaDataWriter.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace dbxfw {

namespace N = TDBXMetaDataCollectionName;

TDBXBaseMetaDataWriter::TDBXBaseMetaDataWriter() = default;
TDBXBaseMetaDataWriter::~TDBXBaseMetaDataWriter() = default;

// A reader set earlier is moved to the new context so that both always share one.
void TDBXBaseMetaDataWriter::SetContext(TDBXProviderContext* context) {
  FContext = context;
  if (FReader) FReader->SetContext(context);
}

// A reader set after the context picks up the context here. Replacing the reader destroys the
// previous one.
void TDBXBaseMetaDataWriter::SetMetaDataReader(std::unique_ptr<TDBXBaseMetaDataReader> reader) {
  FReader = std::move(reader);
  if (FReader && FContext) FReader->SetContext(FContext);
}

// An empty name, or any character other than ASCII letters, "_" and non-leading digits, forces
// quotes, so "2nd" and "order id" both need them. Without a reader no reserved-word check is made.
// With one, the upper-cased name must match a reserved word exactly, so the reader's words must be
// upper case. The list is fetched anew on each call.
bool TDBXBaseMetaDataWriter::IdentifierNeedsQuotes(UStringView name) {
  if (name.empty()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    if (!(letter || (i > 0 && c >= u'0' && c <= u'9'))) return true;
  }
  if (!FReader) return false;
  UString upper = AsciiUpper(name);
  auto words = FReader->GetReservedWords();
  return std::find(words.begin(), words.end(), upper) != words.end();
}

// A reader with a non-blank prefix and suffix has every name quoted with them. A blank prefix or
// suffix means names are quoted only when needed, and then with double quotes. Without a reader
// the double-quote defaults apply, so every name is quoted.
UString TDBXBaseMetaDataWriter::MakeSqlIdentifier(UStringView name) {
  UString prefix = FReader ? FReader->GetSqlIdentifierQuotePrefix() : UString(u"\"");
  UString suffix = FReader ? FReader->GetSqlIdentifierQuoteSuffix() : UString(u"\"");
  if (Trim(prefix).empty() || Trim(suffix).empty()) {
    if (!IdentifierNeedsQuotes(name)) return UString(name);
    prefix = suffix = u"\"";
  }
  UString r = prefix;
  // Only a one-character suffix is escaped, by doubling it: a"b becomes "a""b". A longer suffix
  // inside the name stays as it is.
  for (char16_t c : name) {
    r += c;
    if (suffix.size() == 1 && c == suffix[0]) r += c;
  }
  return r + suffix;
}

// A qualifier is written only when the writer supports that level and its text is non-empty.
// Schema "sales" and name "order" give "sales"."order" with the default quotes.
UString TDBXBaseMetaDataWriter::MakeSqlObjectName(const TDBXValue& catalog, const TDBXValue& schema,
                                                  const TDBXValue& name) {
  UString r;
  if (IsCatalogsSupported() && !catalog.AsString().empty()) r += MakeSqlIdentifier(catalog.AsString()) + u".";
  if (IsSchemasSupported() && !schema.AsString().empty()) r += MakeSqlIdentifier(schema.AsString()) + u".";
  return r + MakeSqlIdentifier(name.AsString());
}

namespace {

// A type name that can stand in DDL as it is: words of letters, digits and
// "_" separated by single blanks, then "[]" pairs.
bool IsPlainTypeName(UStringView t) {
  // Trailing "[]" pairs are set aside first, so "int[][]" is checked as "int".
  size_t e = t.size();
  while (e >= 2 && t[e - 2] == u'[' && t[e - 1] == u']') e -= 2;
  if (e == 0) return false;
  bool wordStart = true;
  for (size_t i = 0; i < e; ++i) {
    char16_t c = t[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    bool digit = c >= u'0' && c <= u'9';
    if (c == u' ') {
      if (wordStart) return false;
      wordStart = true;
      continue;
    }
    // Each word must start with a letter or "_" and continue with letters, digits or "_". "double
    // precision" passes, while "varchar(10)", "2x" and a double blank fail.
    if (wordStart ? !letter : !(letter || digit)) return false;
    wordStart = false;
  }
  // A trailing blank leaves wordStart set and fails the check.
  return !wordStart;
}

}  // namespace

// A type the reader does not describe goes through unchanged when its name is plain, and quoted
// otherwise. A described type is built from its CreateFormat.
UString TDBXBaseMetaDataWriter::MakeSqlDataType(UStringView typeName, const TDBXValue& precision,
                                                const TDBXValue& scale) {
  const TDBXDataTypeDescription* d = FReader ? FReader->DataTypes().Find(typeName) : nullptr;
  if (!d) return IsPlainTypeName(typeName) ? UString(typeName) : MakeSqlIdentifier(typeName);
  UString format = d->CreateFormat;
  auto open = format.find(u'(');
  // With no precision, the first parenthesised part is cut out whole: "numeric({0},{1})" gives
  // "numeric". An unclosed "(" drops everything after it.
  if (open != UString::npos && precision.IsNull()) {
    auto close = format.find(u')', open);
    format.erase(open, close == UString::npos ? UString::npos : close - open + 1);
    return format;
  }
  // A missing marker is left alone. A null value removes the marker together with the comma before
  // it, and otherwise the marker becomes the integer text. For example, precision 10 and a null
  // scale turn "numeric({0},{1})" into "numeric(10,{1})" and then "numeric(10)".
  auto replace = [&](UStringView marker, const TDBXValue& v) {
    auto p = format.find(marker);
    if (p == UString::npos) return;
    if (v.IsNull()) {
      // "numeric({0},{1})" without a scale: "numeric(p)".
      size_t from = p > 0 && format[p - 1] == u',' ? p - 1 : p;
      format.erase(from, p + marker.size() - from);
    } else {
      format.replace(p, marker.size(), IntToStr(v.AsInt64()));
    }
  };
  replace(u"{0}", precision);
  replace(u"{1}", scale);
  return format;
}

// Both parts are inserted verbatim, with no quoting.
UString TDBXBaseMetaDataWriter::MakeSqlTypeCast(UStringView expression, UStringView typeText) {
  return u"CAST(" + UString(expression) + u" AS " + UString(typeText) + u")";
}

void TDBXBaseMetaDataWriter::MakeSqlAlterTablePrefix(UString& buffer, const TDBXRow& table) {
  buffer += u"ALTER TABLE ";
  buffer += MakeSqlObjectName(table.Value(TDBXTablesIndex::CatalogName), table.Value(TDBXTablesIndex::SchemaName),
                              table.Value(TDBXTablesIndex::TableName));
}

UString TDBXBaseMetaDataWriter::MakeSqlColumnType(const TDBXRow& column) {
  namespace C = TDBXColumnsIndex;
  return MakeSqlDataType(column.Value(C::TypeName).AsString(), column.Value(C::Precision), column.Value(C::Scale));
}

// The parts come out as name, type, DEFAULT with the row's text as written, the auto-increment
// keyword when the column asks for it and the writer has one, then nullability. A null IsNullable
// counts as nullable.
void TDBXBaseMetaDataWriter::MakeSqlColumnDefinition(UString& buffer, const TDBXRow& column) {
  namespace C = TDBXColumnsIndex;
  buffer += MakeSqlIdentifier(column.Value(C::ColumnName).AsString());
  buffer += u' ';
  buffer += MakeSqlColumnType(column);
  UString def = column.Value(C::DefaultValue).AsString();
  if (!def.empty()) buffer += u" DEFAULT " + def;
  UString autoInc = GetSqlAutoIncrementKeyword();
  if (column.Value(C::IsAutoIncrement).AsBoolean() && !autoInc.empty()) buffer += u" " + autoInc;
  buffer += MakeSqlNullable(column.Value(C::IsNullable).IsNull() || column.Value(C::IsNullable).AsBoolean());
}

namespace {

// Deleted rows are skipped. The stable sort keeps the table's order among equal ordinals, and a
// null table gives no rows. The pointers stay valid only while `parts` lives.
std::vector<const TDBXRow*> LiveRowsByOrdinal(const TDBXTable* parts, size_t ordinalColumn) {
  std::vector<const TDBXRow*> rows;
  if (!parts) return rows;
  for (auto& r : parts->Rows())
    if (r.State != TDBXRowState::Deleted) rows.push_back(&r);
  std::stable_sort(rows.begin(), rows.end(), [&](const TDBXRow* a, const TDBXRow* b) {
    return a->Value(ordinalColumn).AsInt64(0) < b->Value(ordinalColumn).AsInt64(0);
  });
  return rows;
}

}  // namespace

void TDBXBaseMetaDataWriter::MakeSqlCreate(UString& buffer, UStringView collection, const TDBXRow& item,
                                           const TDBXTable* parts) {
  if (SameTextAscii(collection, N::Tables)) {
    buffer += u"CREATE TABLE ";
    buffer += MakeSqlObjectName(item.Value(TDBXTablesIndex::CatalogName), item.Value(TDBXTablesIndex::SchemaName),
                                item.Value(TDBXTablesIndex::TableName));
    buffer += u" (";
    bool first = true;
    // With no live columns the text is "CREATE TABLE name (\n);".
    for (auto* c : LiveRowsByOrdinal(parts, TDBXColumnsIndex::Ordinal)) {
      buffer += first ? u"\n  " : u",\n  ";
      first = false;
      MakeSqlColumnDefinition(buffer, *c);
    }
    buffer += u"\n);\n";
  } else if (SameTextAscii(collection, N::Indexes)) {
    namespace I = TDBXIndexesIndex;
    UString table = MakeSqlObjectName(item.Value(I::CatalogName), item.Value(I::SchemaName), item.Value(I::TableName));
    UString constraint = item.Value(I::ConstraintName).AsString();
    // A primary key or a named constraint is written as ALTER TABLE ... ADD CONSTRAINT, and
    // anything else as CREATE [UNIQUE] INDEX.
    bool isConstraint = item.Value(I::IsPrimary).AsBoolean() || !constraint.empty();
    UString columns;
    for (auto* c : LiveRowsByOrdinal(parts, TDBXIndexColumnsIndex::Ordinal)) {
      if (!columns.empty()) columns += u", ";
      columns += MakeSqlIdentifier(c->Value(TDBXIndexColumnsIndex::ColumnName).AsString());
      const TDBXValue& ascending = c->Value(TDBXIndexColumnsIndex::IsAscending);
      // DESC is written only when IsAscending is explicitly false, and for constraints only when
      // the writer supports descending constraint columns.
      if (!ascending.IsNull() && !ascending.AsBoolean() && (!isConstraint || IsDescendingIndexConstraintsSupported()))
        columns += u" DESC";
    }
    if (isConstraint) {
      // A primary key without a constraint name takes the index's name.
      if (constraint.empty()) constraint = item.Value(I::IndexName).AsString();
      buffer += u"ALTER TABLE " + table + u" ADD CONSTRAINT " + MakeSqlIdentifier(constraint) +
                (item.Value(I::IsPrimary).AsBoolean() ? u" PRIMARY KEY (" : u" UNIQUE (") + columns + u");\n";
    } else {
      buffer += item.Value(I::IsUnique).AsBoolean() ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ";
      buffer += MakeSqlIdentifier(item.Value(I::IndexName).AsString()) + u" ON " + table + u" (" + columns + u");\n";
    }
  } else if (SameTextAscii(collection, N::ForeignKeys)) {
    namespace F = TDBXForeignKeyColumnsIndex;
    UString columns, refColumns, refTable;
    for (auto* c : LiveRowsByOrdinal(parts, F::Ordinal)) {
      if (!columns.empty()) {
        columns += u", ";
        refColumns += u", ";
      }
      columns += MakeSqlIdentifier(c->Value(F::ColumnName).AsString());
      refColumns += MakeSqlIdentifier(c->Value(F::PrimaryColumnName).AsString());
      // The referenced table is taken from each column row, so the last live row's primary names
      // win. With no rows the table text stays empty.
      refTable = MakeSqlObjectName(c->Value(F::PrimaryCatalogName), c->Value(F::PrimarySchemaName),
                                   c->Value(F::PrimaryTableName));
    }
    buffer += u"ALTER TABLE " +
              MakeSqlObjectName(item.Value(F::CatalogName), item.Value(F::SchemaName), item.Value(F::TableName)) +
              u" ADD CONSTRAINT " + MakeSqlIdentifier(item.Value(F::ForeignKeyName).AsString()) + u" FOREIGN KEY (" +
              columns + u") REFERENCES " + refTable + u" (" + refColumns + u");\n";
  } else {
    throw TDBXError(u"Cannot create an object of the collection " + UString(collection));
  }
}

void TDBXBaseMetaDataWriter::MakeSqlDrop(UString& buffer, UStringView collection, const TDBXRow& item) {
  // Catalog, schema and name stand first in every collection's layout.
  UString table = MakeSqlObjectName(item.Value(0), item.Value(1), item.Value(2));
  if (SameTextAscii(collection, N::Tables)) {
    buffer += u"DROP TABLE " + table + u";\n";
  } else if (SameTextAscii(collection, N::Indexes)) {
    UString constraint = item.Value(TDBXIndexesIndex::ConstraintName).AsString();
    if (!constraint.empty())
      buffer += u"ALTER TABLE " + table + u" DROP CONSTRAINT " + MakeSqlIdentifier(constraint) + u";\n";
    else
      buffer += u"DROP INDEX " +
                MakeSqlObjectName(item.Value(0), item.Value(1), item.Value(TDBXIndexesIndex::IndexName)) + u";\n";
  } else if (SameTextAscii(collection, N::ForeignKeys) || SameTextAscii(collection, N::ForeignKeyColumns)) {
    // Rows of either foreign-key layout read the key name from the foreign-key-columns position.
    buffer += u"ALTER TABLE " + table + u" DROP CONSTRAINT " +
              MakeSqlIdentifier(item.Value(TDBXForeignKeyColumnsIndex::ForeignKeyName).AsString()) + u";\n";
  } else {
    throw TDBXError(u"Cannot drop an object of the collection " + UString(collection));
  }
}

void TDBXBaseMetaDataWriter::MakeSqlAlter(UString&, UStringView collection, const TDBXRow&, const TDBXTable*) {
  // The base alters nothing, and every collection throws.
  throw TDBXError(u"Cannot alter an object of the collection " + UString(collection));
}

namespace {

// Entries keep their registration order, and RegisterWriter keeps one entry per name, ignoring
// ASCII case.
struct WriterRegistry {
  std::mutex Lock;
  std::vector<std::pair<UString, TDBXMetaDataWriterCreate>> Writers;
};

WriterRegistry& Writers() {
  // The registry is allocated on first use and never deleted, so it is never destroyed and stays
  // usable from other static objects' destructors. The function-local static is initialised once,
  // even with concurrent first calls.
  static WriterRegistry* r = new WriterRegistry;
  return *r;
}

}  // namespace

// Registering a name already present, in any case, replaces its create function. The journal entry
// is added after the lock is released.
void TDBXMetaDataWriterFactory::RegisterWriter(UStringView driverName, TDBXMetaDataWriterCreate create) {
  {
    std::lock_guard g(Writers().Lock);
    auto& list = Writers().Writers;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& w) { return SameTextAscii(w.first, driverName); });
    if (it != list.end())
      it->second = create;
    else
      list.emplace_back(UString(driverName), create);
  }
  AddToRegistrationJournal(u"RegisterWriter " + UString(driverName));
}

// An entry is removed only when both the name and the create function match, so a newer
// registration under the same name stays. The journal entry is written even when nothing was
// removed.
void TDBXMetaDataWriterFactory::UnRegisterWriter(UStringView driverName, TDBXMetaDataWriterCreate create) {
  {
    std::lock_guard g(Writers().Lock);
    auto& list = Writers().Writers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](auto& w) { return SameTextAscii(w.first, driverName) && w.second == create; }),
               list.end());
  }
  AddToRegistrationJournal(u"UnRegisterWriter " + UString(driverName));
}

bool TDBXMetaDataWriterFactory::IsRegistered(UStringView driverName) {
  std::lock_guard g(Writers().Lock);
  auto& list = Writers().Writers;
  return std::any_of(list.begin(), list.end(), [&](auto& w) { return SameTextAscii(w.first, driverName); });
}

// The function is copied under the lock and called outside it. The context is set before Open, so
// Open already sees it.
std::unique_ptr<TDBXBaseMetaDataWriter> TDBXMetaDataWriterFactory::CreateWriter(UStringView driverName,
                                                                                TDBXProviderContext* context) {
  TDBXMetaDataWriterCreate create = nullptr;
  {
    std::lock_guard g(Writers().Lock);
    for (auto& w : Writers().Writers)
      if (SameTextAscii(w.first, driverName)) create = w.second;
  }
  if (!create) throw TDBXError(u"No metadata writer for the driver " + UString(driverName));
  auto writer = create();
  writer->SetContext(context);
  writer->Open();
  return writer;
}

}  // namespace dbxfw
