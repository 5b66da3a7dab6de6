// SQL info: a database's identifier rules (quote characters, letter case,
// which names need quoting; the quoting helper itself is in
// Common/Runtime/CRSQLText.h), and the statement analysis
// the record set needs (tables of a FROM clause, columns of a select list).
#pragma once

#include <memory>
#include <vector>

#include "Common/Provider/CRAccess.h"
#include "Common/Runtime/CRSQLText.h"

namespace kw {

class TSQLParser;
class TCRTablesInfo;
class TCRColumnsInfo;

// Makes a lexer over a text (the "parser class" of a dialect).
using TParserClass = std::unique_ptr<TSQLParser> (*)(UStringView text);

// The values are set explicitly, so each case keeps a fixed int32 value even if the list is
// reordered.
enum TIdentCase : int32_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

// The parts of a dotted object name, filled in by SplitObjectName; Flag starts at 0.
struct TSQLObjectInfo {
  UString Name, Schema, Catalog, DBLink, Synonym;
  int32_t Flag = 0;
};

// Letter case of identifiers: only A-Z / a-z change.
UString AsciiUpperCase(UStringView s);
UString AsciiLowerCase(UStringView s);

// Base dialect description: each virtual answers a dialect question with a default (double quote
// on both sides, mixed case, AS allowed before a table alias, ':' as the procedure overload
// separator). It cannot be copied, and it keeps the parser factory and the session's
// standard_conforming_strings flag.
class TSQLInfo {
public:
  explicit TSQLInfo(TParserClass parserClass);
  virtual ~TSQLInfo();
  TSQLInfo(const TSQLInfo&) = delete;
  TSQLInfo& operator=(const TSQLInfo&) = delete;

  virtual void SkipTypeCast(TSQLParser& parser, int32_t& code, UString& lexem);
  virtual bool FirstCharQuotesNeed(char16_t ch, TIdentCase identCase);
  virtual bool NextCharQuotesNeed(char16_t ch, TIdentCase identCase);
  virtual bool TableAliasAsAllowed() { return true; }
  virtual bool OnlyKeywordAllowed() { return false; }
  virtual void AfterParseTableName(TSQLParser& parser, int32_t& code, UString& lexem, const UString& tableName);
  virtual char16_t LeftQuote() { return u'"'; }
  virtual char16_t RightQuote() { return u'"'; }
  virtual TIdentCase IdentCase() { return icMixed; }
  virtual bool ParamQuoteAllowed() { return true; }
  virtual char16_t ProcedureOverloadSeparator() { return u':'; }
  virtual bool IsCursorSQLType(int32_t code);
  virtual bool DetectReturningSQLType() { return false; }
  // A word that must be quoted to be used as a name (upper-case input).
  virtual bool IsReservedWord(UStringView upperWord);

  // The one-argument Quote and QuoteIfNeed call this overload with LeftQuote and RightQuote, so a
  // dialect that overrides those two changes all default quoting.
  virtual UString Quote(const UString& value, char16_t leftQuote, char16_t rightQuote);
  virtual UString UnQuote(const UString& value);
  virtual bool IsQuoted(const UString& value);
  virtual bool QuotesNeeded(const UString& value);
  // Two overloads: one takes no quote characters, the other takes them explicitly, as Quote does.
  virtual UString NormalizeName(const UString& value, bool quoteNames, bool unQuote);
  virtual UString NormalizeName(const UString& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                                bool unQuote);
  virtual void SplitObjectName(const UString& name, TSQLObjectInfo& info);
  virtual void ParseTablesInfo(const UString& sql, TCRTablesInfo& tablesInfo);
  virtual void ParseColumnsInfo(const UString& sql, TCRColumnsInfo& columnsInfo);
  // Joins names with the delimiter; NamesToList goes the other way, and both take normalizedName.
  virtual UString NamesFromList(const std::vector<UString>& list, const UString& delimiter, bool normalizedName);
  virtual void NamesToList(const UString& names, std::vector<UString>& list, bool normalizedName);

  UString Quote(const UString& value) { return Quote(value, LeftQuote(), RightQuote()); }
  // Returns value unchanged whenever QuotesNeeded says no, so a dialect's QuotesNeeded alone
  // decides what gets quoted.
  UString QuoteIfNeed(const UString& value) { return QuotesNeeded(value) ? Quote(value) : value; }
  // An SQL string literal of Value for this session.
  UString ToStringConst(UStringView value) const { return QuoteLiteral(value, FStandardConformingStrings); }

  // The session's standard_conforming_strings (kept by the provider).
  bool GetStandardConformingStrings() const { return FStandardConformingStrings; }
  // Changes how every later ToStringConst call writes a literal, because QuoteLiteral is given
  // this flag.
  void SetStandardConformingStrings(bool value) { FStandardConformingStrings = value; }
  TParserClass GetParserClass() const { return FParserClass; }

protected:
  TParserClass FParserClass;
  // Starts true until the provider sets the session's value.
  bool FStandardConformingStrings = true;

private:
  // code is passed by reference so the walk leaves it at the token where it stopped; nested is
  // passed on to the walk.
  void WalkFrom(TSQLParser& parser, const UString& sql, int32_t& code, bool nested, TCRTablesInfo& tables);
  bool IsQuotedWith(const UString& value, char16_t lq, char16_t rq) const;
  UString UnQuoteWith(const UString& value, char16_t lq, char16_t rq) const;
  UString NormalizePart(const UString& part, char16_t lq, char16_t rq, bool quoteNames, bool unQuote);
};

using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TParserClass parserClass);
std::unique_ptr<TSQLInfo> NewSQLInfo(TParserClass parserClass);

// The shared generic SQL info (no parser), built at library load.
TSQLInfo& DefaultSQLInfo();
void SQLInfoInit();
void SQLInfoFinal();

// Created by a TTableInfoClass factory for its owning TCRTablesInfo. The owner is its friend, so
// it can set FIndex. The base full name is the plain name, and SetTableNameFull does nothing
// unless a subclass overrides it.
class TCRTableInfo {
public:
  explicit TCRTableInfo(TCRTablesInfo* owner);
  virtual ~TCRTableInfo();

  const UString& GetTableName() const { return FTableName; }
  void SetTableName(const UString& value);
  const UString& GetTableAlias() const { return FTableAlias; }
  void SetTableAlias(const UString& value);
  virtual UString GetTableNameFull() const { return FTableName; }
  virtual void SetTableNameFull(const UString&) {}
  int32_t GetIndex() const { return FIndex; }
  // Public and false by default; nothing in this header sets it.
  bool FIsView = false;

private:
  friend class TCRTablesInfo;
  TCRTablesInfo* FOwner;
  // Stays -1 until the owning list assigns an index.
  int32_t FIndex = -1;
  UString FTableName;
  UString FTableAlias;
};

using TTableInfoClass = std::unique_ptr<TCRTableInfo> (*)(TCRTablesInfo* owner);
std::unique_ptr<TCRTableInfo> NewTableInfo(TCRTablesInfo* owner);

class TCRTablesInfo {
public:
  // Items are created through the factory passed here, NewTableInfo by default, so a subclass list
  // can make its own table info kind.
  explicit TCRTablesInfo(TTableInfoClass tableInfoClass = NewTableInfo);
  ~TCRTablesInfo();
  TCRTablesInfo(const TCRTablesInfo&) = delete;
  TCRTablesInfo& operator=(const TCRTablesInfo&) = delete;

  // Only adjusts a nesting counter, so each BeginUpdate needs a matching EndUpdate.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() { --FUpdateCount; }
  TCRTableInfo* Add();
  void Clear();
  TCRTableInfo* FindByName(const UString& name) const;
  int32_t IndexOf(const TCRTableInfo* item) const;
  int32_t IndexByName(const UString& name) const;
  int32_t IndexByAlias(const UString& alias) const;
  TCRTableInfo* FindByNameAndAlias(const UString& name, const UString& alias) const;
  TCRTableInfo* GetItem(int32_t index) const;
  // Takes ownership of value; the list holds every item through unique_ptr.
  void SetItem(int32_t index, std::unique_ptr<TCRTableInfo> value);
  int32_t GetCount() const { return static_cast<int32_t>(FList.size()); }
  // Set here and read in the private Same, which compares the names and aliases used by the
  // lookups.
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }
  TTableInfoClass GetTableInfoClass() const { return FTableInfoClass; }
  // Counts the changes of the list: equal counts, the same tables.
  uint64_t Changes() const noexcept { return FChanges; }

private:
  friend class TCRTableInfo;
  bool Same(const UString& a, const UString& b) const;
  // Starts at 0; two equal readings mean the same tables.
  uint64_t FChanges = 0;
  bool FCaseSensitive = false;
  std::vector<std::unique_ptr<TCRTableInfo>> FList;
  int32_t FUpdateCount = 0;
  TTableInfoClass FTableInfoClass;
};

// TableIndex starts at -1, which is not a valid index in any tables list; the flags start false.
struct TCRColumnInfo {
  UString Name;
  UString Table;
  int32_t TableIndex = -1;
  UString Expr;
  UString Alias;
  bool Used = false;
  bool Described = false;
  bool Required = false;
};

// Owns its items through unique_ptr, so pointers from Add and GetItem stay valid as the vector
// grows, until Clear destroys the items.
class TCRColumnsInfo {
public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCRColumnInfo* GetItem(int32_t index) const;
  TCRColumnInfo* Add();
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TCRColumnInfo>> FItems;
};

}  // namespace kw
