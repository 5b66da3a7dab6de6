// The table-driven SQL lexer: the generic engine (TParser), its SQL dialect
// (TSQLParser), the lexeme codes every SQL-inspecting module tests, and the
// shared symbol, keyword and clause tables built at library start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CLREncoding.h"
#include "Common/Runtime/CRTypes.h"
#include "Platform/SysUtils.h"

namespace kw {

// ---- lexeme codes -------------------------------------------------------
// Zero and negative codes are classes; positive codes are table entries.
constexpr int32_t LexEnd = 0;
constexpr int32_t LexSymbol = -102;      // symbol character not in the symbol table
constexpr int32_t LexIdentifier = -103;  // identifier or quoted identifier
constexpr int32_t LexNumber = -105;
constexpr int32_t LexString = -106;
constexpr int32_t LexBlank = -107;
constexpr int32_t LexComment = -108;

// Symbols of the generic table (one character each).
constexpr int32_t lxExclamation = 1, lxDoubleQuote = 2, lxHash = 3, lxDollar = 4, lxPercent = 5, lxAmpersand = 6,
                  lxQuote = 7, lxLeftBracket = 8, lxRightBracket = 9, lxAsterisk = 10, lxPlus = 11, lxComma = 12,
                  lxMinus = 13, lxPoint = 14, lxSlash = 15, lxColon = 16, lxSemicolon = 17, lxLess = 18, lxEqual = 19,
                  lxMore = 20, lxQuestion = 21, lxAt = 22, lxLeftSqBracket = 23, lxBackSlash = 24,
                  lxRightSqBracket = 25, lxCaret = 26, lxUnderline = 27, lxBackQuote = 28;
constexpr int32_t LexColon = lxColon;
constexpr int32_t LexAt = lxAt;
// Keywords of the generic table.
constexpr int32_t lxGenAND = 29, lxGenNOT = 30, lxGenOR = 31;

// SQL keywords (the codes 107, 122, 133, 136 and 138-141 have no keyword in
// the SQL table; 122 stands in the clause table).
constexpr int32_t lxALL = 100, lxAND = 101, lxAS = 102, lxBEGIN = 103, lxBY = 104, lxCASE = 105, lxCOMMIT = 106,
                  lxDELETE = 108, lxDESC = 109, lxDISTINCT = 110, lxELSE = 111, lxEND = 112, lxEXECUTE = 113,
                  lxFETCH = 114, lxFOR = 115, lxFROM = 116, lxFULL = 117, lxGROUP = 118, lxHAVING = 119, lxINNER = 120,
                  lxINSERT = 121, lxClause122 = 122, lxINTO = 123, lxIS = 124, lxJOIN = 125, lxLEFT = 126,
                  lxLIMIT = 127, lxLOCK = 128, lxMINUS = 129, lxNOT = 130, lxOFFSET = 131, lxON = 132, lxONLY = 133,
                  lxOR = 134, lxORDER = 135, lxOUTER = 137, lxRELEASE = 142, lxRETURNING = 143, lxRIGHT = 144,
                  lxROLLBACK = 145, lxSAVEPOINT = 146, lxSELECT = 147, lxSET = 148, lxTHEN = 149, lxTO = 150,
                  lxTRANSACTION = 151, lxUNION = 152, lxUPDATE = 153, lxWHEN = 154, lxWHERE = 155, lxWITH = 156,
                  lxVALUES = 157;

// ---- tables ---------------------------------------------------------------

// Keyword or symbol table: key = the lexeme text in upper case, value = its
// code. Keeps an index of item positions by key length, rebuilt after a change.
class TLexemList : public TIntValueStringList {
public:
  // Item indexes (in list order) whose key has `length` characters; null
  // when the length is beyond the longest key.
  const std::vector<int32_t>* GetIndex(int32_t length);
  int32_t MaxLength();
  // Builds the length index now (shared tables do it at start-up, so
  // readers on several threads never build it concurrently).
  void BuildIndex();
  // Item index of the key equal to the `length` upper-case characters at
  // `upper`, or -1 (binary search in the key's length bucket).
  int32_t FindUpper(const char16_t* upper, int32_t length);

protected:
  void ListChanged() override;

private:
  std::vector<std::vector<int32_t>> FIndexes;
  int32_t FMaxLength = 0;
  bool FIndexed = false;
};

// The clause keywords of a dialect, in the order that CompareClauseLexems compares.
class TClauseList {
public:
  TClauseList() = default;
  TClauseList(std::initializer_list<int32_t> codes) : FItems(codes) {}
  int32_t IndexOf(int32_t code) const noexcept;
  int32_t Add(int32_t code);
  int32_t Get(int32_t index) const;
  void Put(int32_t index, int32_t code);
  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }

private:
  std::vector<int32_t> FItems;
};

// The shared tables (valid between library start-up and shutdown).
TLexemList* GeneralSymbolLexems();
TLexemList* GeneralKeywordLexems();
TLexemList* SQLSymbolLexems();
TLexemList* SQLKeywordLexems();
TClauseList* SQLClauseLexems();

void CRParserInit();
void CRParserFinal();

// ---- the generic lexer ------------------------------------------------------

// Reads UTF-16 text, or a byte stream in any Encoding, and returns lexemes one
// at a time. Positions inside the lexer are 0-based and relative to the
// characters still kept (Offset counts those discarded in stream mode).
// Create a lexer through the class's Create (two-phase: the dialect's
// InitParser runs after construction).
class TParser {
public:
  static std::unique_ptr<TParser> Create(UStringView text);
  // Stream mode. A null encoding means Encoding::Default(); size -1 means
  // from the stream's position to its end.
  static std::unique_ptr<TParser> Create(MemoryStream& stream, int64_t size, const Encoding* encoding);
  static std::unique_ptr<TParser> Create(MemoryStream& stream, const Encoding* encoding) {
    return Create(stream, -1, encoding);
  }

  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;
  virtual ~TParser();

  virtual void ToBegin();
  void SetText(UStringView text);
  MemoryStream* GetStream() const noexcept { return FStream; }

  // The next lexeme's code; Token()/Lexem() hold it afterwards.
  int32_t GetNextToken();
  virtual int32_t GetNext(UString& lexem);
  // Undoes the last GetNextToken once.
  void Back();

  // Reads until `code` or the end; with skipSubQueries `code` only counts
  // outside parentheses. Returns the last code read.
  int32_t ToLexem(int32_t code, bool skipSubQueries = false);
  // Reads until a code of `codes` outside parentheses; with isNestedQuery a
  // ")" closing the enclosing level ends the search too.
  int32_t ToLexem(std::initializer_list<int32_t> codes, bool isNestedQuery = false);
  int32_t ToLexem(const std::vector<int32_t>& codes, bool isNestedQuery = false);
  // Scans for an identifier or number matching text (ASCII case-insensitive;
  // a lexeme that is a prefix of text counts).
  bool ToLexem(UStringView text);

  static bool IsSymbolCode(int32_t code) noexcept { return code >= 1 && code <= 28; }
  UString GetSymbolByCode(int32_t code) const;

  int32_t Token() const noexcept { return FToken; }
  const UString& Lexem() const noexcept { return FLexem; }

  // Positions (0-based, absolute).
  int64_t CurrPos() const noexcept { return Offset + Pos; }
  int64_t PrevPos() const noexcept { return Offset + OldPos; }
  int64_t PrevPrevPos() const noexcept { return OldOldPos; }
  int64_t CurrLine() const noexcept { return FCurrLine; }
  int64_t PrevLine() const noexcept { return FPrevLine; }
  int32_t CurrCol() const noexcept { return Pos - FCurrBegLine; }
  int32_t PrevCol() const noexcept { return OldPos - FPrevBegLine; }

  // Options.
  bool OmitBlank() const noexcept { return FOmitBlank; }
  void SetOmitBlank(bool v) noexcept { FOmitBlank = v; }
  bool OmitComment() const noexcept { return FOmitComment; }
  void SetOmitComment(bool v) noexcept { FOmitComment = v; }
  bool OmitInlineComment() const noexcept { return FOmitInlineComment; }
  void SetOmitInlineComment(bool v) noexcept { FOmitInlineComment = v; }
  bool Uppered() const noexcept { return FUppered; }
  void SetUppered(bool v) noexcept { FUppered = v; }
  bool QuotedString() const noexcept { return FQuotedString; }
  void SetQuotedString(bool v) noexcept { FQuotedString = v; }
  bool AdvancedStringParsing() const noexcept { return FAdvancedStringParsing; }
  void SetAdvancedStringParsing(bool v) noexcept { FAdvancedStringParsing = v; }
  char16_t DecSeparator() const noexcept { return FDecSeparator; }
  void SetDecSeparator(char16_t v) noexcept { FDecSeparator = v; }
  bool OmitKeywords() const noexcept { return FOmitKeywords; }
  void SetOmitKeywords(bool v) noexcept { FOmitKeywords = v; }
  bool AlternativeQuoting() const noexcept { return FAlternativeQuoting; }
  void SetAlternativeQuoting(bool v) noexcept { FAlternativeQuoting = v; }
  bool DollarQuoting() const noexcept { return FDollarQuoting; }
  void SetDollarQuoting(bool v) noexcept { FDollarQuoting = v; }
  const UString& CommentBegin() const noexcept { return FCommentBegin; }
  const UString& CommentEnd() const noexcept { return FCommentEnd; }

  // Characters (in stream mode an upper-bound estimate) and the stream's
  // total in characters.
  int32_t TextLength = 0;
  int64_t StreamLength = 0;

protected:
  TParser();
  // Second phase of construction: the source, then the dialect's InitParser.
  void SetupText(UStringView text);
  void SetupStream(MemoryStream& stream, int64_t size, const Encoding* encoding);

  virtual void InitParser();
  virtual bool IsSymbol(char16_t ch) const;
  virtual bool IsAlpha(char16_t ch) const;
  virtual bool IsNumber(char16_t ch) const;
  virtual bool IsStringQuote(char16_t ch) const;
  // Moves Pos from the opening quote to the closing one (or the end).
  virtual void ToRightQuote(char16_t quote);
  virtual void FindRightQuote(char16_t quote);
  virtual bool IsIdentQuote(char16_t ch) const;
  virtual bool IsInlineComment(char16_t ch, int32_t pos);
  // End (exclusive) of the identifier that starts at start.
  virtual int32_t ScanIdentifier(int32_t start);

  // Character at a position; NUL beyond the text. In stream mode reads the
  // blocks it needs.
  char16_t GetCharAt(int32_t pos) {
    uint32_t rel = static_cast<uint32_t>(pos - FBlockOffset);
    if (rel < static_cast<uint32_t>(FBlockSize)) return FCurrentBlock[rel];
    return GetCharSlow(pos);
  }
  // True when pos lies inside the text (loads the block in stream mode).
  bool HasChar(int32_t pos) {
    if (pos < 0) return false;
    GetCharAt(pos);
    return pos < TextLength;
  }
  bool IsStreamMode() const noexcept { return FStream != nullptr; }
  // Stream mode discarded `count` characters: positions a dialect keeps
  // shift down by that much.
  virtual void PositionsShifted(int32_t count);
  // Advances over one character at Pos, counting a line break.
  void StepCountingLines();

  // Options.
  bool FOmitBlank = true;
  bool FOmitComment = false;
  bool FOmitInlineComment = false;
  bool FUppered = true;
  bool FQuotedString = false;
  bool FAdvancedStringParsing = false;
  char16_t FDecSeparator = u'.';
  UString FCommentBegin;
  UString FCommentEnd;
  // Block comments nest and the end marker is searched after the opening one.
  bool FNestedComments = false;
  bool FAlternativeQuoting = false;
  bool FDollarQuoting = false;
  bool FOmitKeywords = false;

  // Positions.
  int32_t OldPos = 0;
  int64_t OldOldPos = 0;
  int64_t FCurrLine = 0;
  int64_t FPrevLine = 0;
  int32_t FCurrBegLine = 0;
  int32_t FPrevBegLine = 0;
  int32_t FSavedPos = -1;
  int32_t FLexemPos = -1;
  int32_t FLexemLength = 0;
  int32_t FToken = LexBlank;
  UString FLexem;
  int32_t Pos = 0;
  int64_t Offset = 0;

  // Stream mode.
  const Encoding* FEncoding = nullptr;
  MemoryStream* FStream = nullptr;
  int64_t FStartStreamPosition = 0;
  int64_t FStreamSize = 0;       // bytes of the stream the lexer reads
  int64_t FStreamRemaining = 0;  // bytes not read yet
  int64_t FInitialStreamLength = 0;
  TIntValueStringList FStoredBlocks;  // consumed blocks still needed (text, length)
  int32_t FStoredLength = 0;          // characters in FStoredBlocks
  UString FCurrentBlock;              // the whole text in text mode
  int32_t FBlockOffset = 0;
  int32_t FBlockSize = 0;
  std::vector<uint8_t> FTmpBuffer;

  TLexemList* FSymbolLexems = nullptr;
  TLexemList* FKeywordLexems = nullptr;

  UString FDesiredLexem;
  bool FDesiredLexemFound = false;

private:
  char16_t GetCharSlow(int32_t pos);
  void RestartStream();
  bool ReadNextBlock();
  char16_t GetStoredBlockChar(int32_t pos) const;
  void DiscardStoredBlocks();
  void AppendToLexem(int32_t start, int32_t count);
  UString GetLexemText(int32_t start, int32_t length);
  int32_t InternalGetNext();
  int32_t ScanBlockComment();
  int32_t ScanString(char16_t quote);
  int32_t ScanAlternativeString();
  int32_t ScanDollarString();
  int32_t ScanSymbol();
  int32_t FindLexemIndex(int32_t pos, int32_t length, TLexemList* table);
  bool StartsWithAt(int32_t pos, const UString& text);
  int32_t ToLexemOf(const int32_t* codes, size_t count, bool isNestedQuery);
  [[noreturn]] void RaiseUnknownSymbol(char16_t ch);
};

// ---- the SQL dialect ------------------------------------------------------

class TSQLParser : public TParser {
public:
  static std::unique_ptr<TSQLParser> Create(UStringView text);
  static std::unique_ptr<TSQLParser> Create(MemoryStream& stream, int64_t size, const Encoding* encoding);
  static std::unique_ptr<TSQLParser> Create(MemoryStream& stream, const Encoding* encoding) {
    return Create(stream, -1, encoding);
  }

  bool IsClauseLexem(int32_t code) const;
  // 1 when a stands after b in the clause order, -1 before, 0 equal; -2
  // when either is not a clause.
  int32_t CompareClauseLexems(int32_t a, int32_t b) const;

  virtual bool IsMacroAllowed(int32_t code) const;
  virtual bool IsSelectModifier(int32_t code) const;
  virtual bool IsNumericMacroNameAllowed() const;
  virtual bool IsFunctionOrConst(UStringView text) const;
  virtual bool IsQuasiColumn(UStringView text) const;

protected:
  TSQLParser() = default;
  void InitParser() override;
  bool IsAlpha(char16_t ch) const override;
  bool IsStringQuote(char16_t ch) const override;
  bool IsIdentQuote(char16_t ch) const override;
  bool IsInlineComment(char16_t ch, int32_t pos) override;

  TClauseList* FClauses = nullptr;
};

// The dialect as a factory (the "parser class" that SQL-info objects keep).
std::unique_ptr<TSQLParser> NewSQLParser(const UString& text);

// Makes a lexer over a text, in a dialect and with session settings of the
// maker's choosing: how a layer that cannot name a server's dialect reads
// that server's SQL.
using TSQLLexerFactory = std::function<std::unique_ptr<TSQLParser>(UStringView text)>;

}  // namespace kw
