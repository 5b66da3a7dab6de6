/*
 * Runs the text of a metadata command. Execute splits the text into a request name and its
 * arguments. It parses dotted names with ParseMetaArguments and hands the work to the provider's
 * get* overrides, or builds the one-row GetDatabase result itself, in the owned memory cursor.
 * Errors, thrown or refused, are kept on the connection while it is open. Once ConnectionClosed
 * clears FSQLConnection, every failure becomes a bare DBXErrDriverException.
 */
#include "Dbx/Common/DbxMetaData.h"

#include "Dbx/Common/DbxConnection.h"

namespace kw {

namespace {

// A name part as written: a quoted one loses its quotes (doubled quotes
// inside become one) and keeps its letter case.
TMetaName NamePart(const UString& lexem) {
  TMetaName n;
  if (lexem.size() >= 2 && lexem.front() == u'"' && lexem.back() == u'"') {
    n.Quoted = true;
    for (size_t i = 1; i + 1 < lexem.size(); ++i) {
      n.Text += lexem[i];
      // A doubled quote inside the name is copied once and its second half skipped, so "a""b"
      // gives a"b. The bound i + 2 < size keeps the closing quote from pairing with it.
      if (lexem[i] == u'"' && i + 2 < lexem.size() && lexem[i + 1] == u'"') ++i;
    }
    return n;
  }
  // A lone "%" means all and leaves the text empty. Any other unquoted part keeps its letters as
  // written.
  if (lexem != u"%") n.Text = lexem;
  return n;
}

}  // namespace

TCRSQLMetaData::TCRSQLMetaData(TCRSQLConnection* connection)
    : TCRSQLObject(TCRSQLObjectType::otMetaData, connection->IdeVer(), *connection),
      FSQLConnection(connection),
      FMemCursor(std::make_unique<TMemSQLCursor>(connection->IdeVer())) {
  FMemCursor->ShareLock(*connection);
  // Registering as a child lets the connection call ConnectionClosed on this object.
  connection->AddChild(this);
}

TCRSQLMetaData::~TCRSQLMetaData() {
  // After ConnectionClosed the pointer is null, so removing this object from a closed connection
  // is skipped.
  if (FSQLConnection) FSQLConnection->RemoveChild(this);
}

void TCRSQLMetaData::ConnectionClosed() { FSQLConnection = nullptr; }

DBXResult TCRSQLMetaData::KeepError(UString message) {
  return FSQLConnection ? FSQLConnection->KeepError(std::move(message)) : DBXResult{DBXErrDriverException};
}

TCRSQLConnection& TCRSQLMetaData::CheckConnection() {
  if (!FSQLConnection) throw Exception(u"The connection of this command was closed");
  return *FSQLConnection;
}

TMetaArguments ParseMetaArguments(UStringView args, bool subObject, bool package, const TSQLLexerFactory& lexer) {
  TMetaArguments result;
  std::vector<UString> parts;
  std::unique_ptr<TSQLParser> parser = lexer ? lexer(args) : TSQLParser::Create(args);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  // Names come first: a lexem is a part when one is expected, and a point asks for the next part.
  // The first other lexem after a part starts the words, and every lexem after that, points
  // included, is a word.
  bool expectPart = true, inWords = false;
  UString lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == LexEnd) break;
    if (inWords) {
      result.Words.push_back(lexem);
    } else if (expectPart) {
      parts.push_back(lexem);
      expectPart = false;
    } else if (code == lxPoint) {
      expectPart = true;
    } else {
      inWords = true;
      result.Words.push_back(lexem);
    }
  }
  const int64_t p = static_cast<int64_t>(parts.size());
  // A sub-object is read only when there are at least two parts. With "s.t.%" and subObject, p = 3
  // and s = 1, so Schema = s, Object = t and SubObject = % (empty). A single "t" gives only Object
  // = t.
  const int64_t s = subObject && p >= 2 ? 1 : 0;
  if (p >= s + 2) result.Schema = NamePart(parts[p - s - 2]);
  if (p >= s + 3) result.Catalog = NamePart(parts[p - s - 3]);
  if (p >= s + 1) result.Object = NamePart(parts[p - s - 1]);
  if (s == 1) result.SubObject = NamePart(parts[p - 1]);
  if (package && !result.Words.empty()) result.Package = NamePart(result.Words.front());
  return result;
}

TMetaArguments TCRSQLMetaData::ParseArguments(UStringView args, bool subObject, bool package) {
  return ParseMetaArguments(args, subObject, package, FSQLConnection ? FSQLConnection->SQLLexer() : TSQLLexerFactory());
}

void TCRSQLMetaData::BuildDatabaseRow() {
  TCRSQLConnection& conn = CheckConnection();
  // The quote is empty when the connection does not use a quote character. It fills both quote
  // columns.
  const UString quote = conn.GetUseQuoteChar() ? UString(1, conn.GetQuoteChar()) : UString();
  TMemSQLCursor& c = *FMemCursor;
  c.CreateRecordSet();
  c.AddField(u"QuoteChar", fdtWideString, 1);
  c.AddField(u"ProcedureQuoteChar", fdtWideString, 1);
  c.AddField(u"MaxCommands", fdtInt32, 0);
  c.AddField(u"SupportsTransactions", fdtBoolean, 0);
  c.AddField(u"SupportsNestedTransactions", fdtBoolean, 0);
  c.AddField(u"SupportsRowSetSize", fdtBoolean, 0);
  c.Open();
  c.InitRecord();
  c.SetFieldValue(1, Variant(quote));
  c.SetFieldValue(2, Variant(quote));
  c.SetFieldValue(3, Variant(int32_t{2147483647}));
  c.SetFieldValue(4, Variant(true));
  c.SetFieldValue(5, Variant(SupportsNestedTransactions()));
  c.SetFieldValue(6, Variant(true));
  c.AppendRecord();
  c.FirstRecord();
}

DBXResult TCRSQLMetaData::Execute(UStringView text, TMemSQLCursor*& reader) {
  reader = nullptr;
  size_t blank = 0;
  while (blank < text.size() && text[blank] > u' ') ++blank;
  const UStringView request = text.substr(0, blank);
  const UStringView args = blank < text.size() ? text.substr(blank + 1) : UStringView();
  auto is = [&](const char16_t* name) { return SameTextAscii(request, name); };
  try {
    if (is(u"GetDatabase")) {
      BuildDatabaseRow();
      reader = FMemCursor.get();
      return DBXErrNone;
    }
    if (is(u"GetDataTypes")) return getObjectList(MetaObjDataTypes, reader);
    if (is(u"GetUsers")) return getObjectList(MetaObjUsers, reader);
    if (is(u"GetTables")) {
      const TMetaArguments a = ParseArguments(args, false, false);
      int32_t flags = 0;
      for (const UString& w : a.Words) {
        if (SameTextAscii(w, u"Table")) flags |= TableFlagTable;
        if (SameTextAscii(w, u"View")) flags |= TableFlagView;
        if (SameTextAscii(w, u"SystemTable")) flags |= TableFlagSystemTable;
        if (SameTextAscii(w, u"Synonym")) flags |= TableFlagSynonym;
      }
      // When no known type word is given, only tables are listed.
      return getTables(a, flags ? flags : TableFlagTable, reader);
    }
    if (is(u"GetColumns")) return getColumns(ParseArguments(args, true, false), reader);
    if (is(u"GetIndexes")) return getIndices(ParseArguments(args, false, false), 0, reader);
    if (is(u"GetProcedures")) return getProcedures(ParseArguments(args, false, true), reader);
    if (is(u"GetProcedureParameters")) return getProcedureParams(ParseArguments(args, true, true), reader);
    if (is(u"GetPackages")) {
      ParseArguments(args, false, false);
      return getObjectList(MetaObjPackages, reader);
    }
  } catch (const std::exception& e) {
    reader = nullptr;
    // A thrown error leaves reader null and is turned into a result code by the connection, or
    // into DBXErrDriverException once the connection is closed.
    return FSQLConnection ? FSQLConnection->GetError(e) : DBXResult{DBXErrDriverException};
  }
  // An unknown request name ends here, as does a known one written with different letter case if
  // SameTextAscii tells case apart.
  return Refuse(DBXErrNotSupported, u"Unknown metadata request \"" + UString(request) + u"\"");
}

}  // namespace kw
