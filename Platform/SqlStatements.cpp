/*
 * Splits SQL text into lexemes and statements the way the server reads them. TSqlScanner walks
 * FText from FPos, and each Next call reports one lexeme's kind and span, with QuotedEnd,
 * Continuation and DollarTagLength finding where quoted forms end. TSqlStatements drives its own
 * scanner, skipping blanks and comments. It finds the semicolons that end statements outside
 * parentheses and BEGIN ATOMIC bodies, and records a statement's first two words and whether AND
 * CHAIN followed. TransactionEffect classifies a statement from those fields, and
 * TransactionOpenAfter and RollsBackOnly run the splitter over a whole text to answer transaction
 * questions.
 */
#include "Platform/SqlStatements.h"

#include <iterator>

namespace kw {

namespace {

// White space as PostgreSQL 15 reads it: a vertical tab is none (the
// server refuses it outside strings and comments).
bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }
// Only CR and LF count as the line break a string continuation needs; a form feed is blank but not
// a line break.
bool IsLineBreak(char16_t c) noexcept { return c == u'\n' || c == u'\r'; }
bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }
// Only a to z fold, so IsSqlWord and the keyword lookup ignore case just for ASCII letters; other
// units compare as written.
char16_t AsciiUpper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// First and Second are stored through this, so they compare directly against upper-case literals.
UString UpperWord(UStringView word) {
  UString r(word);
  for (char16_t& c : r) c = AsciiUpper(c);
  return r;
}

// COMMIT, END, ROLLBACK or ABORT: the words that may take WORK or
// TRANSACTION and AND [NO] CHAIN after them.
bool EndsTransaction(UStringView first) noexcept {
  // The comparison is exact, so callers pass an upper-cased word such as statement.First.
  return first == u"COMMIT" || first == u"END" || first == u"ROLLBACK" || first == u"ABORT";
}

}  // namespace

// upper must already be upper case; only word is folded, unit by unit, and a length mismatch fails
// before the loop.
bool IsSqlWord(UStringView word, UStringView upper) noexcept {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (AsciiUpper(word[i]) != upper[i]) return false;
  return true;
}

namespace {

// Each word with a blank before it, and one after the last.
constexpr UStringView kKeywords =
    u" ABORT ABSOLUTE ACCESS ACTION ADD ADMIN AFTER AGGREGATE ALL ALSO ALTER ALWAYS ANALYSE ANALYZE AND"
    u" ANY ARRAY AS ASC ASENSITIVE ASSERTION ASSIGNMENT ASYMMETRIC AT ATOMIC ATTACH ATTRIBUTE"
    u" AUTHORIZATION BACKWARD BEFORE BEGIN BETWEEN BIGINT BINARY BIT BOOLEAN BOTH BREADTH BY CACHE CALL"
    u" CALLED CASCADE CASCADED CASE CAST CATALOG CHAIN CHAR CHARACTER CHARACTERISTICS CHECK CHECKPOINT"
    u" CLASS CLOSE CLUSTER COALESCE COLLATE COLLATION COLUMN COLUMNS COMMENT COMMENTS COMMIT COMMITTED"
    u" COMPRESSION CONCURRENTLY CONFIGURATION CONFLICT CONNECTION CONSTRAINT CONSTRAINTS CONTENT CONTINUE"
    u" CONVERSION COPY COST CREATE CROSS CSV CUBE CURRENT CURRENT_CATALOG CURRENT_DATE CURRENT_ROLE"
    u" CURRENT_SCHEMA CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR CYCLE DATA DATABASE DAY"
    u" DEALLOCATE DEC DECIMAL DECLARE DEFAULT DEFAULTS DEFERRABLE DEFERRED DEFINER DELETE DELIMITER"
    u" DELIMITERS DEPENDS DEPTH DESC DETACH DICTIONARY DISABLE DISCARD DISTINCT DO DOCUMENT DOMAIN DOUBLE"
    u" DROP EACH ELSE ENABLE ENCODING ENCRYPTED END ENUM ESCAPE EVENT EXCEPT EXCLUDE EXCLUDING EXCLUSIVE"
    u" EXECUTE EXISTS EXPLAIN EXPRESSION EXTENSION EXTERNAL EXTRACT FALSE FAMILY FETCH FILTER FINALIZE"
    u" FIRST FLOAT FOLLOWING FOR FORCE FOREIGN FORWARD FREEZE FROM FULL FUNCTION FUNCTIONS GENERATED"
    u" GLOBAL GRANT GRANTED GREATEST GROUP GROUPING GROUPS HANDLER HAVING HEADER HOLD HOUR IDENTITY IF"
    u" ILIKE IMMEDIATE IMMUTABLE IMPLICIT IMPORT IN INCLUDE INCLUDING INCREMENT INDEX INDEXES INHERIT"
    u" INHERITS INITIALLY INLINE INNER INOUT INPUT INSENSITIVE INSERT INSTEAD INT INTEGER INTERSECT"
    u" INTERVAL INTO INVOKER IS ISNULL ISOLATION JOIN KEY LABEL LANGUAGE LARGE LAST LATERAL LEADING"
    u" LEAKPROOF LEAST LEFT LEVEL LIKE LIMIT LISTEN LOAD LOCAL LOCALTIME LOCALTIMESTAMP LOCATION LOCK"
    u" LOCKED LOGGED MAPPING MATCH MATCHED MATERIALIZED MAXVALUE MERGE METHOD MINUTE MINVALUE MODE MONTH"
    u" MOVE NAME NAMES NATIONAL NATURAL NCHAR NEW NEXT NFC NFD NFKC NFKD NO NONE NORMALIZE NORMALIZED NOT"
    u" NOTHING NOTIFY NOTNULL NOWAIT NULL NULLIF NULLS NUMERIC OBJECT OF OFF OFFSET OIDS OLD ON ONLY"
    u" OPERATOR OPTION OPTIONS OR ORDER ORDINALITY OTHERS OUT OUTER OVER OVERLAPS OVERLAY OVERRIDING OWNED"
    u" OWNER PARALLEL PARAMETER PARSER PARTIAL PARTITION PASSING PASSWORD PLACING PLANS POLICY POSITION"
    u" PRECEDING PRECISION PREPARE PREPARED PRESERVE PRIMARY PRIOR PRIVILEGES PROCEDURAL PROCEDURE"
    u" PROCEDURES PROGRAM PUBLICATION QUOTE RANGE READ REAL REASSIGN RECHECK RECURSIVE REF REFERENCES"
    u" REFERENCING REFRESH REINDEX RELATIVE RELEASE RENAME REPEATABLE REPLACE REPLICA RESET RESTART"
    u" RESTRICT RETURN RETURNING RETURNS REVOKE RIGHT ROLE ROLLBACK ROLLUP ROUTINE ROUTINES ROW ROWS RULE"
    u" SAVEPOINT SCHEMA SCHEMAS SCROLL SEARCH SECOND SECURITY SELECT SEQUENCE SEQUENCES SERIALIZABLE"
    u" SERVER SESSION SESSION_USER SET SETOF SETS SHARE SHOW SIMILAR SIMPLE SKIP SMALLINT SNAPSHOT SOME"
    u" SQL STABLE STANDALONE START STATEMENT STATISTICS STDIN STDOUT STORAGE STORED STRICT STRIP"
    u" SUBSCRIPTION SUBSTRING SUPPORT SYMMETRIC SYSID SYSTEM TABLE TABLES TABLESAMPLE TABLESPACE TEMP"
    u" TEMPLATE TEMPORARY TEXT THEN TIES TIME TIMESTAMP TO TRAILING TRANSACTION TRANSFORM TREAT TRIGGER"
    u" TRIM TRUE TRUNCATE TRUSTED TYPE TYPES UESCAPE UNBOUNDED UNCOMMITTED UNENCRYPTED UNION UNIQUE"
    u" UNKNOWN UNLISTEN UNLOGGED UNTIL UPDATE USER USING VACUUM VALID VALIDATE VALIDATOR VALUE VALUES"
    u" VARCHAR VARIADIC VARYING VERBOSE VERSION VIEW VIEWS VOLATILE WHEN WHERE WHITESPACE WINDOW WITH"
    u" WITHIN WITHOUT WORK WRAPPER WRITE XML XMLATTRIBUTES XMLCONCAT XMLELEMENT XMLEXISTS XMLFOREST"
    u" XMLNAMESPACES XMLPARSE XMLPI XMLROOT XMLSERIALIZE XMLTABLE YEAR YES ZONE"
    u" ";

}  // namespace

// The key is wrapped in blanks so only whole entries match: "ABOR" becomes " ABOR ", which is not
// found although " ABORT " contains "ABOR". Empty words and words over 32 units are refused before
// any key is built.
bool IsSqlKeyword(UStringView word) {
  if (word.empty() || word.size() > 32) return false;
  UString key = u" ";
  for (const char16_t c : word) key += AsciiUpper(c);
  key += u' ';
  return kKeywords.find(key) != UStringView::npos;
}

UString CommandWords(UStringView text, const TSqlStatement& statement, bool standardConformingStrings) {
  UString words;
  TSqlScanner scanner(text.substr(statement.Start, statement.End - statement.Start), standardConformingStrings);
  for (TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment) continue;
    const UStringView word = scanner.Of(l);
    if (l.Kind != TSqlLexemeKind::Word || !IsSqlKeyword(word)) break;
    if (!words.empty()) words += u' ';
    words += UpperWord(word);
  }
  return words;
}

// Every unit from 0x80 up starts a name, so non-ASCII letters and surrogate halves stay inside
// words.
bool IsSqlNameStart(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}
// Digits and "$" continue a name but never start one, so "$1" is read as a parameter, not a word.
bool IsSqlNameChar(char16_t c) noexcept { return IsSqlNameStart(c) || IsDigit(c) || c == u'$'; }

// ---------------------------------------------------------------- lexemes

size_t TSqlScanner::Continuation(size_t close) const noexcept {
  // After a string's closing quote: blanks holding a line break (and "--"
  // comments, each ending at one) and another quote go on with the string.
  const UStringView s = FText;
  // Returns the index of the next piece's opening quote, or npos. Blanks alone are not enough: in
  // 'a' 'b' on one line, lineBreak stays false and the strings stay apart.
  bool lineBreak = false;
  for (size_t i = close + 1; i < s.size();) {
    const char16_t c = s[i];
    if (IsLineBreak(c)) {
      lineBreak = true;
      ++i;
    } else if (IsBlank(c)) {
      ++i;
    } else if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-') {
      // Jumps to the line break that ends the comment, so the next pass marks it; a comment
      // running to the end of the text leaves no continuation.
      i = s.find_first_of(u"\n\r", i);
      if (i == UStringView::npos) return i;
    } else {
      // The first other character ends the search, and only a quote after a line break continues
      // the string.
      return lineBreak && c == u'\'' ? i : UStringView::npos;
    }
  }
  return UStringView::npos;
}

// Returns the index just past the closing quote, or the text's size when it is never closed; a
// trailing backslash can step past the end, which also ends at size. For "'a'\n'b'" the close at 2
// leads Continuation to 4, scanning resumes at 5, closes at 7 and returns 8, so both pieces form
// one lexeme.
size_t TSqlScanner::QuotedEnd(size_t open, char16_t quote, bool backslashEscapes, bool doubledQuotes) const noexcept {
  const UStringView s = FText;
  size_t i = open + 1;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (backslashEscapes && c == u'\\') {
      i += 2;
      continue;
    }
    if (c != quote) {
      ++i;
      continue;
    }
    // A doubled quote is content. With doubledQuotes off (B'' and X'') the first quote closes, and
    // the next quote starts a new lexeme because no line break lies between them.
    if (doubledQuotes && i + 1 < s.size() && s[i + 1] == quote) {
      i += 2;
      continue;
    }
    const size_t next = quote == u'\'' ? Continuation(i) : UStringView::npos;
    if (next == UStringView::npos) return i + 1;
    i = next + 1;
  }
  return s.size();
}

// Returns the length of "$tag$", both dollars included, or 0 when none starts here: "$$" gives 2
// and "$ab$" gives 4, while "$1" and an unclosed "$a" give 0.
size_t TSqlScanner::DollarTagLength(size_t pos) const noexcept {
  // "$$" or "$tag$", the tag a name without "$" that starts with no digit.
  const UStringView s = FText;
  size_t i = pos + 1;
  if (i < s.size() && s[i] == u'$') return 2;
  if (i >= s.size() || !IsSqlNameStart(s[i])) return 0;
  while (i < s.size() && s[i] != u'$') {
    if (!IsSqlNameChar(s[i])) return 0;
    ++i;
  }
  return i < s.size() ? i - pos + 1 : 0;
}

// Returns false only once FPos is at the end; every branch consumes at least one unit through
// done, which moves FPos, so repeated calls always finish.
bool TSqlScanner::Next(TSqlLexeme& lexeme) noexcept {
  const UStringView s = FText;
  const size_t n = s.size();
  size_t i = FPos;
  if (i >= n) return false;
  lexeme.Start = i;
  const char16_t c = s[i];
  // Zero stands in past the end, so every test on next fails there without a bounds check.
  const char16_t next = i + 1 < n ? s[i + 1] : char16_t(0);
  auto done = [&](TSqlLexemeKind kind, size_t end) {
    lexeme.Kind = kind;
    lexeme.End = FPos = end;
    return true;
  };
  if (IsBlank(c)) {
    while (i < n && IsBlank(s[i])) ++i;
    return done(TSqlLexemeKind::Blank, i);
  }
  if (c == u'-' && next == u'-') {
    const size_t e = s.find_first_of(u"\n\r", i);
    // The comment ends before its line break, which is left for the following Blank lexeme;
    // without one it runs to the end.
    return done(TSqlLexemeKind::Comment, e == UStringView::npos ? n : e);
  }
  if (c == u'/' && next == u'*') {
    // Block comments nest; "/*/" opens one only.
    size_t depth = 1;
    i += 2;
    while (i < n && depth > 0) {
      if (s[i] == u'/' && i + 1 < n && s[i + 1] == u'*') {
        ++depth;
        i += 2;
      } else if (s[i] == u'*' && i + 1 < n && s[i + 1] == u'/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
    }
    // An unclosed block comment runs to the end of the text.
    return done(TSqlLexemeKind::Comment, i);
  }
  // A bare quote reads backslash escapes only while standard strings are off.
  if (c == u'\'') return done(TSqlLexemeKind::String, QuotedEnd(i, u'\'', !FStandardStrings, true));
  if (c == u'"') return done(TSqlLexemeKind::QuotedName, QuotedEnd(i, u'"', false, true));
  // A prefix glued to the quote: E'...' reads backslash escapes, N'...'
  // as a plain string, B'...' and X'...' hold no quotes or backslashes (a
  // second quote after the closing one opens another string).
  if (next == u'\'') {
    switch (AsciiUpper(c)) {
      // The lexeme starts at the prefix, but QuotedEnd starts from the quote after it, at i + 1.
      case u'E': return done(TSqlLexemeKind::String, QuotedEnd(i + 1, u'\'', true, true));
      case u'N': return done(TSqlLexemeKind::String, QuotedEnd(i + 1, u'\'', !FStandardStrings, true));
      case u'B':
      case u'X': return done(TSqlLexemeKind::String, QuotedEnd(i + 1, u'\'', false, false));
      default: break;
    }
  }
  // The U& forms take no backslash escapes while scanning; their escape character is applied only
  // when the value is decoded.
  if ((c == u'U' || c == u'u') && next == u'&' && i + 2 < n && (s[i + 2] == u'\'' || s[i + 2] == u'"')) {
    const bool name = s[i + 2] == u'"';
    return done(name ? TSqlLexemeKind::QuotedName : TSqlLexemeKind::String, QuotedEnd(i + 2, s[i + 2], false, true));
  }
  if (c == u'$') {
    if (const size_t tag = DollarTagLength(i); tag > 0) {
      // Looks for the same tag after the opening one: "$a$x$a$" has a tag of 3, finds it at 4 and
      // ends at 7. An unclosed body runs to the end.
      const size_t e = s.find(s.substr(i, tag), i + tag);
      return done(TSqlLexemeKind::DollarString, e == UStringView::npos ? n : e + tag);
    }
    // "$" followed by digits is a parameter such as "$12"; a lone "$" is a symbol.
    if (IsDigit(next)) {
      i += 2;
      while (i < n && IsDigit(s[i])) ++i;
      return done(TSqlLexemeKind::Parameter, i);
    }
    return done(TSqlLexemeKind::Symbol, i + 1);
  }
  if (IsDigit(c) || (c == u'.' && IsDigit(next))) {
    while (i < n && IsDigit(s[i])) ++i;
    // A dot followed by another dot stays out of the number, so "1..5" reads as "1", "." and ".5".
    if (i < n && s[i] == u'.' && !(i + 1 < n && s[i + 1] == u'.')) {
      ++i;
      while (i < n && IsDigit(s[i])) ++i;
    }
    // The exponent is taken only when a digit follows its optional sign: "1e+5" is one number,
    // while in "1e" the "e" is left to start a word.
    if (i < n && (s[i] == u'e' || s[i] == u'E')) {
      size_t k = i + 1;
      if (k < n && (s[k] == u'+' || s[k] == u'-')) ++k;
      if (k < n && IsDigit(s[k])) {
        i = k;
        while (i < n && IsDigit(s[i])) ++i;
      }
    }
    return done(TSqlLexemeKind::Number, i);
  }
  if (IsSqlNameStart(c)) {
    while (i < n && IsSqlNameChar(s[i])) ++i;
    return done(TSqlLexemeKind::Word, i);
  }
  return done(TSqlLexemeKind::Symbol, i + 1);
}

// ---------------------------------------------------------------- statements

bool TSqlStatements::Next(TSqlStatement& statement) {
  // Once the text is exhausted FDone makes every later call return false. The final statement ends
  // at the text's end with or without a semicolon, and the return of code means trailing blanks
  // and comments yield no statement.
  if (FDone) return false;
  // Whether the statement is a routine being created (CREATE [OR REPLACE]
  // FUNCTION or PROCEDURE as its first words), as psql tells it.
  enum { hStart, hCreate, hOr, hOrReplace, hRoutine, hOther } head = hStart;
  // Semicolons inside parentheses or a routine body do not end the statement.
  size_t parens = 0, blocks = 0;
  int words = 0;  // lexemes read for First and Second; 2 when both are known
  bool code = false, afterAnd = false;
  bool afterBegin = false;  // BEGIN read in a routine: ATOMIC after it opens a body
  bool label = false;       // after AS or ".": a word here is a name, whatever it spells
  // Begin is where the previous statement's semicolon ended, so any blanks and comments before the
  // code lie between Begin and Start.
  statement = TSqlStatement();
  statement.Begin = FBegin;
  TSqlLexeme l;
  while (FScanner.Next(l)) {
    if (l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment) continue;
    const UStringView text = FScanner.Of(l);
    // Whether the previous lexeme was AS or "."; label is then recomputed for this one.
    const bool name = label;
    label = (l.Kind == TSqlLexemeKind::Word && IsSqlWord(text, u"AS")) ||
            (l.Kind == TSqlLexemeKind::Symbol && text == u".");
    if (l.Kind == TSqlLexemeKind::Symbol) {
      const char16_t c = text[0];
      if (c == u';' && parens == 0 && blocks == 0) {
        FBegin = l.End;
        // Empty statements such as ";;" are skipped: Begin moves past the semicolon and reading
        // goes on.
        if (code) {
          statement.End = l.Start;
          return true;
        }
        statement = TSqlStatement();
        statement.Begin = FBegin;
        continue;
      }
      if (c == u'(') ++parens;
      // A stray ")" leaves the count at zero rather than wrapping it.
      if (c == u')' && parens > 0) --parens;
    }
    if (!code) statement.Start = l.Start;
    code = true;
    if (l.Kind != TSqlLexemeKind::Word) {
      // After any non-word, First and Second stay as far as they were read: "SELECT 1" leaves
      // Second empty.
      words = 2;
      afterAnd = afterBegin = false;
      continue;
    }
    if (words == 0) {
      statement.First = UpperWord(text);
      words = 1;
    } else if (words == 1) {
      // WORK or TRANSACTION after COMMIT, END, ROLLBACK or ABORT is skipped, so "ROLLBACK
      // TRANSACTION TO s" has "TO" as its Second.
      if (!(EndsTransaction(statement.First) && (IsSqlWord(text, u"WORK") || IsSqlWord(text, u"TRANSACTION")))) {
        statement.Second = UpperWord(text);
        words = 2;
      }
    }
    // Chain is set only when CHAIN directly follows AND, so "COMMIT AND NO CHAIN" leaves it false.
    if (afterAnd && IsSqlWord(text, u"CHAIN") && EndsTransaction(statement.First)) statement.Chain = true;
    afterAnd = IsSqlWord(text, u"AND");
    const bool routineWord = IsSqlWord(text, u"FUNCTION") || IsSqlWord(text, u"PROCEDURE");
    // Only a statement found to be CREATE [OR REPLACE] FUNCTION or PROCEDURE reaches the body
    // tracking below; every other word continues.
    switch (head) {
      case hStart: head = IsSqlWord(text, u"CREATE") ? hCreate : hOther; continue;
      case hCreate: head = IsSqlWord(text, u"OR") ? hOr : routineWord ? hRoutine : hOther; continue;
      case hOr: head = IsSqlWord(text, u"REPLACE") ? hOrReplace : hOther; continue;
      case hOrReplace: head = routineWord ? hRoutine : hOther; continue;
      case hRoutine: break;
      case hOther: continue;
    }
    // Words inside parentheses, such as parameter lists, neither open nor close a body.
    if (parens > 0) continue;
    // Only BEGIN ATOMIC opens a body, and only a keyword counts: a word
    // after AS or "." is a label (SELECT 1 AS case, x.end). psql takes any
    // BEGIN, CASE or END there (a routine, a schema or a column named so),
    // which would join the statements after it to this one, or end the
    // body early.
    if (name) {
      afterBegin = false;
      continue;
    }
    // CASE inside a body is counted so that its END does not close the body. In "BEGIN ATOMIC
    // SELECT 1; END;" blocks becomes 1, the inner ";" does not split, END returns it to 0, and the
    // last ";" ends the statement.
    if (afterBegin && IsSqlWord(text, u"ATOMIC"))
      ++blocks;
    else if (blocks > 0 && IsSqlWord(text, u"CASE"))
      ++blocks;
    else if (blocks > 0 && IsSqlWord(text, u"END"))
      --blocks;
    // Holds only for the lexeme right after BEGIN; any non-word clears it as well.
    afterBegin = IsSqlWord(text, u"BEGIN");
  }
  FDone = true;
  statement.End = FScanner.Text().size();
  return code;
}

// Relies on First and Second being upper-cased, as TSqlStatements stores them. PREPARE TRANSACTION
// counts as ending the session's transaction, like a commit.
TSqlTransactionEffect TransactionEffect(const TSqlStatement& s) noexcept {
  const UString& f = s.First;
  if (f == u"BEGIN" || (f == u"START" && s.Second == u"TRANSACTION")) return TSqlTransactionEffect::Begins;
  if (f == u"PREPARE" && s.Second == u"TRANSACTION") return TSqlTransactionEffect::Commits;
  if (f == u"SAVEPOINT" || f == u"RELEASE") return TSqlTransactionEffect::Savepoint;
  if (!EndsTransaction(f)) return TSqlTransactionEffect::None;
  const bool commit = f == u"COMMIT" || f == u"END";
  // COMMIT PREPARED and ROLLBACK PREPARED end a prepared transaction, not
  // the session's.
  if (s.Second == u"PREPARED") return TSqlTransactionEffect::None;
  // ROLLBACK TO (also ROLLBACK WORK TO, since WORK is skipped) returns to a savepoint and leaves
  // the transaction open.
  if (!commit && s.Second == u"TO") return TSqlTransactionEffect::Savepoint;
  if (s.Chain) return TSqlTransactionEffect::Chains;
  return commit ? TSqlTransactionEffect::Commits : TSqlTransactionEffect::RollsBack;
}

// open is the state before the text, and each statement's effect is folded in order: with open
// false, "BEGIN; SELECT 1; COMMIT" goes true, stays, then false.
bool TransactionOpenAfter(UStringView text, bool standardConformingStrings, bool open) {
  TSqlStatements statements(text, standardConformingStrings);
  for (TSqlStatement s; statements.Next(s);) {
    switch (TransactionEffect(s)) {
      case TSqlTransactionEffect::Begins:
      case TSqlTransactionEffect::Chains: open = true; break;
      case TSqlTransactionEffect::Commits:
      case TSqlTransactionEffect::RollsBack: open = false; break;
      case TSqlTransactionEffect::None:
      case TSqlTransactionEffect::Savepoint: break;
    }
  }
  return open;
}

bool RollsBackOnly(UStringView text, bool standardConformingStrings) {
  TSqlStatements statements(text, standardConformingStrings);
  TSqlStatement s, more;
  // Holds only for exactly one statement whose effect is a rollback; a trailing empty piece
  // produces no second statement.
  if (!statements.Next(s) || statements.Next(more) || TransactionEffect(s) != TSqlTransactionEffect::RollsBack)
    return false;
  // Spelt as the server takes it: ROLLBACK or ABORT, then WORK or
  // TRANSACTION at most, then AND NO CHAIN at most. Any other word is one
  // the server refuses.
  static constexpr UStringView kNoChain[] = {u"AND", u"NO", u"CHAIN"};
  // Rescans only the statement's own span, so its comments and blanks are skipped again here.
  TSqlScanner scanner(text.substr(s.Start, s.End - s.Start), standardConformingStrings);
  size_t words = 0, tail = 0;
  for (TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment) continue;
    if (l.Kind != TSqlLexemeKind::Word) return false;
    const UStringView word = scanner.Of(l);
    if (++words == 1) continue;
    if (words == 2 && (IsSqlWord(word, u"WORK") || IsSqlWord(word, u"TRANSACTION"))) continue;
    // tail indexes kNoChain; once all three words have matched, any further word fails.
    if (tail == std::size(kNoChain) || !IsSqlWord(word, kNoChain[tail])) return false;
    ++tail;
  }
  // A partial tail such as "ABORT AND NO" fails, while "ROLLBACK WORK AND NO CHAIN" matches all
  // three and passes.
  return tail == 0 || tail == std::size(kNoChain);
}

}  // namespace kw
