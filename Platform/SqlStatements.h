// Reading SQL text the way a PostgreSQL server and psql read it, as far as
// the driver and the framework layer both need: where its lexemes end
// (strings with their prefixes and continuations, quoted names, dollar
// quotes, comments, words) and where its statements end, with the words
// each statement is known by. The driver, its monitor masking and the
// framework's script runner all walk statements through this one module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/SysUtils.h"

namespace kw {

enum class TSqlLexemeKind : uint8_t {
  Blank,         // white space
  Comment,       // "--" to the line's end, or "/* ... */" (nested)
  Word,          // an unquoted name or keyword
  QuotedName,    // "..." or U&"..."
  String,        // '...' with its prefix (E, N, B, X, U&) and the strings that continue it
  DollarString,  // $tag$ ... $tag$
  Number,
  Parameter,  // $1
  Symbol      // one character of punctuation or of an operator
};

struct TSqlLexeme {
  TSqlLexemeKind Kind = TSqlLexemeKind::Blank;
  size_t Start = 0, End = 0;  // [Start, End) in the text
};

// The lexemes of a text in order. With standard_conforming_strings off a
// backslash escapes in '...' too (it always does in E'...'). A string,
// quoted name, dollar quote or comment left open runs to the text's end.
class TSqlScanner {
public:
  explicit TSqlScanner(UStringView text, bool standardConformingStrings = true) noexcept
      : FText(text), FStandardStrings(standardConformingStrings) {}
  // The next lexeme; false at the text's end.
  bool Next(TSqlLexeme& lexeme) noexcept;
  UStringView Text() const noexcept { return FText; }
  bool StandardConformingStrings() const noexcept { return FStandardStrings; }
  UStringView Of(const TSqlLexeme& lexeme) const noexcept {
    return FText.substr(lexeme.Start, lexeme.End - lexeme.Start);
  }

private:
  size_t QuotedEnd(size_t open, char16_t quote, bool backslashEscapes, bool doubledQuotes) const noexcept;
  size_t Continuation(size_t close) const noexcept;
  size_t DollarTagLength(size_t pos) const noexcept;

  UStringView FText;
  bool FStandardStrings;
  size_t FPos = 0;
};

// Characters of an unquoted name as the server reads them (every non-ASCII
// character counts as a letter).
bool IsSqlNameStart(char16_t c) noexcept;
bool IsSqlNameChar(char16_t c) noexcept;
// word is the keyword upper (given in ASCII upper case), ASCII case aside.
bool IsSqlWord(UStringView word, UStringView upper) noexcept;

// One statement of a text.
struct TSqlStatement {
  size_t Begin = 0;  // after the ";" that ended the statement before (0 for the first)
  size_t Start = 0;  // its first lexeme that is no blank or comment
  size_t End = 0;    // the ";" that ends it, or the text's end
  // Its first two words in ASCII upper case ("" when it has fewer, or when
  // a lexeme that is no word comes first); after COMMIT, END, ROLLBACK or
  // ABORT the noise word WORK or TRANSACTION is skipped.
  UString First, Second;
  bool Chain = false;  // AND CHAIN after COMMIT, END, ROLLBACK or ABORT: the next transaction begins
};

// The statements of a text that hold anything but blanks and comments, in
// order. A ";" ends a statement as the server reads it: outside
// parentheses, and outside the BEGIN ATOMIC ... END body of a CREATE [OR
// REPLACE] FUNCTION or PROCEDURE, where CASE ... END and BEGIN ATOMIC ... END
// nest. Only keywords outside parentheses count there: a parameter or
// column named begin, end or case, a BEGIN that no ATOMIC follows and a
// word in label position (after AS or ".") open and close nothing. psql
// counts every BEGIN, CASE and END there instead.
class TSqlStatements {
public:
  explicit TSqlStatements(UStringView text, bool standardConformingStrings = true) noexcept
      : FScanner(text, standardConformingStrings) {}
  // The next statement; false when there are no more.
  bool Next(TSqlStatement& statement);

private:
  TSqlScanner FScanner;
  size_t FBegin = 0;
  bool FDone = false;
};

// Whether word is one of PostgreSQL 15's keywords (as pg_get_keywords()
// lists them, reserved or not), ASCII case aside.
bool IsSqlKeyword(UStringView word);

// The command words of a statement of text: its leading unquoted words up
// to the first lexeme that is no keyword (blanks and comments aside), in
// upper case, one blank apart ("ALTER ROLE", "SELECT", "CREATE USER MAPPING
// FOR"); empty when it starts with no keyword.
UString CommandWords(UStringView text, const TSqlStatement& statement, bool standardConformingStrings);

// What a statement does to the transaction of its session, as its first
// words tell.
enum class TSqlTransactionEffect : uint8_t {
  None,
  Begins,     // BEGIN, START TRANSACTION
  Commits,    // COMMIT, END, PREPARE TRANSACTION (not AND CHAIN)
  RollsBack,  // ROLLBACK, ABORT (not TO a savepoint, not AND CHAIN)
  Chains,     // COMMIT or ROLLBACK AND CHAIN: ends one and begins the next
  Savepoint   // SAVEPOINT, RELEASE, ROLLBACK TO
};
TSqlTransactionEffect TransactionEffect(const TSqlStatement& statement) noexcept;

// Whether the transaction is open after the text's statements ran, starting
// with it open when `open` (a text that controls no transaction keeps it).
bool TransactionOpenAfter(UStringView text, bool standardConformingStrings, bool open);

// Whether the text is one statement that rolls the transaction back and
// does nothing else: ROLLBACK or ABORT, WORK or TRANSACTION at most, AND NO
// CHAIN at most (blanks, comments and empty statements aside).
bool RollsBackOnly(UStringView text, bool standardConformingStrings);

}  // namespace kw
