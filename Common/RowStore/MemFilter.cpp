/*
 * Parses filter and constraint text into an expression tree and evaluates that tree against one
 * record. BoolParserInit builds the shared lexeme tables, and it must run before any TBoolParser
 * is initialised; BoolParserFinal releases them. TCondition parses by recursive descent, from
 * OrExpr through Chain and Condition down to Argument. Each node it creates is threaded on an
 * allocation list, so FreeExpression releases all of them at once. TConstraint and
 * TFieldConstraint change the error messages and how field names resolve. EvalExpression walks the
 * tree and uses FilterCompareValues and MatchLikePattern for ordering and pattern matching.
 */
#include "Common/RowStore/MemFilter.h"

#include <vector>

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemData.h"
#include "Common/RowStore/MemText.h"
#include "Platform/CaseFold.h"
#include "Platform/FormatSettings.h"

namespace kw {

namespace {

// Nesting of parentheses and NOT deeper than this is refused: the text comes
// from the application and each level costs stack.
constexpr int MaxExpressionDepth = 200;

// Owned tables, created by BoolParserInit and deleted by BoolParserFinal; they are null outside
// that window.
TLexemList* g_symbols = nullptr;
TLexemList* g_keywords = nullptr;

}  // namespace

// ---- lexer -------------------------------------------------------------

TLexemList* BoolSymbolLexems() { return g_symbols; }
// Both accessors return null before BoolParserInit runs or after BoolParserFinal runs.
TLexemList* BoolKeywordLexems() { return g_keywords; }

namespace {

struct Lexem {
  const char16_t* text;
  int32_t code;
};

// Adds every pair, then sorts and indexes the table. Ownership passes to the caller as a raw
// pointer, which BoolParserFinal later deletes.
TLexemList* MakeLexemList(std::initializer_list<Lexem> lexems) {
  auto list = std::make_unique<TLexemList>();
  for (const auto& l : lexems) list->Add(l.text, l.code);
  list->Sort();
  list->BuildIndex();  // built now: readers on several threads share it
  return list.release();
}

}  // namespace

// Builds the punctuation and keyword tables that every TBoolParser shares. InitParser asserts that
// they exist, so this must run first.
void BoolParserInit() {
  g_symbols = MakeLexemList({{u"=", blEqual},
                             {u">", blMore},
                             {u"<", blLess},
                             {u">=", blMoreEqual},
                             {u"<=", blLessEqual},
                             {u"<>", blNoEqual},
                             {u"(", blLeftParen},
                             {u")", blRightParen},
                             {u"-", blMinus},
                             {u"+", blPlus},
                             {u"[", blLeftBracket},
                             {u"]", blRightBracket}});
  g_keywords = MakeLexemList({{u"AND", blAND},
                              {u"FALSE", blFALSE},
                              {u"IS", blIS},
                              {u"LIKE", blLIKE},
                              {u"NOT", blNOT},
                              {u"NULL", blNULL},
                              {u"OR", blOR},
                              {u"TRUE", blTRUE},
                              {u"IN", blIN},
                              {u"LOWER", blLOWER},
                              {u"UPPER", blUPPER},
                              {u"BETWEEN", blBETWEEN}});
}

// Resets both pointers to null, so a later InitParser fails its assertion instead of reaching
// freed tables.
void BoolParserFinal() {
  delete g_symbols;
  delete g_keywords;
  g_symbols = g_keywords = nullptr;
}

// SetupText only hands the text to the parser. The caller still calls ToBegin before reading
// lexemes, as CreateExpression does.
std::unique_ptr<TBoolParser> TBoolParser::Create(UStringView text) {
  std::unique_ptr<TBoolParser> p(new TBoolParser());
  p->SetupText(text);
  return p;
}

// Runs the base setup first, then replaces its lexeme tables with the shared filter tables.
void TBoolParser::InitParser() {
  TParser::InitParser();
  KW_ASSERT(g_symbols && g_keywords, "filter lexeme tables not initialised");
  FSymbolLexems = g_symbols;
  FKeywordLexems = g_keywords;
}

// While FOmitStringQuote is set (inside a [ ] field name), quote characters are read as ordinary
// characters.
bool TBoolParser::IsStringQuote(char16_t ch) const { return !FOmitStringQuote && TParser::IsStringQuote(ch); }

// On entry Pos is at the opening quote. On return Pos is at the closing quote, or past the end if
// the quote is never closed. In it''s the doubled quote is skipped as one unit, so the scan does
// not stop inside the literal.
void TBoolParser::FindRightQuote(char16_t quote) {
  // A doubled single quote inside the literal is an escaped quote.
  ++Pos;
  while (HasChar(Pos)) {
    char16_t c = GetCharAt(Pos);
    if (c == u'\'' && HasChar(Pos + 1) && GetCharAt(Pos + 1) == u'\'') {
      Pos += 2;
      continue;
    }
    if (c == quote) return;
    ++Pos;
  }
}

// ---- conditions ----------------------------------------------------------

TCondition::TCondition(TData* data, UStringView text) : FData(data), FText(text) {}

// The qualified call deletes every node this condition allocated.
TCondition::~TCondition() { TCondition::FreeExpression(); }

// Every syntax failure in the parsing methods ends here by throwing; this never returns.
void TCondition::ExpressionError() { throw Exception(SIllegalFilter); }

// Returns null for an unknown name; FieldNode turns that null into a field-not-found error.
TFieldDesc* TCondition::GetField(UStringView fieldName) { return FData->FindField(fieldName); }

// Nodes are pushed newest-first on FFirstAlloc. FreeExpression deletes them from this list instead
// of walking the tree, which covers two cases. A parse that failed halfway is cleaned up, and
// BETWEEN nodes that share one operand are each deleted exactly once.
TExpressionNode* TCondition::AllocNode() {
  auto* node = new TExpressionNode();
  node->NextAlloc = FFirstAlloc;
  FFirstAlloc = node;
  return node;
}

// FExpression is left null, so TConstraint::Evaluate sees no expression afterwards.
void TCondition::FreeExpression() {
  while (FFirstAlloc) {
    TExpressionNode* n = FFirstAlloc;
    FFirstAlloc = n->NextAlloc;
    delete n;
  }
  FExpression = nullptr;
}

// FCode gets the next lexeme's code and FStrLexem its text. Every parsing method expects FCode to
// hold the current lexeme, not yet consumed.
void TCondition::Next() { FCode = FParser->GetNext(FStrLexem); }

// Empty text leaves FExpression null, which TConstraint::Evaluate treats as satisfied. The parser
// lives only for this call, and the Reset guard clears FParser on every exit path, including
// throws.
void TCondition::CreateExpression() {
  FreeExpression();
  if (FText.empty()) return;
  auto parser = TBoolParser::Create(FText);
  FParser = parser.get();
  struct Reset {
    TBoolParser*& p;
    ~Reset() { p = nullptr; }
  } reset{FParser};
  try {
    FParser->ToBegin();
    Next();
    FExpression = OrExpr(0);
    // Scans every allocated node for a calculated-field operand and records the result on the root
    // node.
    bool calc = false;
    for (TExpressionNode* n = FFirstAlloc; n; n = n->NextAlloc)
      if (n->NodeType == ntField && n->FieldDesc && n->FieldDesc->FFieldDescKind == fdkCalculated) calc = true;
    FExpression->UseCalculatedFields = calc;
    // Lexemes left over after a complete expression, as in "A = 1 B", are an error. The catch
    // below frees the partial tree and rethrows.
    if (FCode != LexEnd) ExpressionError();
  } catch (...) {
    FreeExpression();
    throw;
  }
}

// OR binds loosest, AND binds tighter, and Condition reads single comparisons.
TExpressionNode* TCondition::OrExpr(int depth) { return Chain(depth, true); }

TExpressionNode* TCondition::AndExpr(int depth) { return Chain(depth, false); }

// Left-associative run of OR over AND terms, or of AND over conditions.
TExpressionNode* TCondition::Chain(int depth, bool isOr) {
  auto term = [&] { return isOr ? AndExpr(depth) : Condition(depth); };
  TExpressionNode* result = term();
  // "a=1 OR b=2 OR c=3" yields Or(Or(a=1,b=2),c=3), a left-deep tree. Depth is not increased along
  // a chain, so long chains never reach MaxExpressionDepth.
  while (FCode == (isOr ? blOR : blAND)) {
    Next();
    TExpressionNode* node = AllocNode();
    node->NodeType = isOr ? ntOr : ntAnd;
    node->LeftOperand = result;
    node->RightOperand = term();
    result = node;
  }
  return result;
}

namespace {

// Lexemes that send Condition to the comparison path. Any other lexeme must be NOT, TRUE, FALSE or
// an opening parenthesis, or it is an error.
bool StartsOperand(int32_t code) {
  return code == LexIdentifier || code == LexNumber || code == LexString || code == blMinus || code == blPlus ||
         code == blLeftBracket || code == blRightBracket || code == blLOWER || code == blUPPER || code == blBETWEEN;
}

}  // namespace

TExpressionNode* TCondition::Condition(int depth) {
  // Depth grows only through NOT and through parentheses, each of which costs one recursive call.
  if (depth > MaxExpressionDepth) ExpressionError();
  if (!StartsOperand(FCode)) {
    switch (FCode) {
      case blNOT: {
        Next();
        TExpressionNode* node = AllocNode();
        node->NodeType = ntNot;
        node->LeftOperand = Condition(depth + 1);
        return node;
      }
      case blTRUE:
      case blFALSE: {
        TExpressionNode* node = AllocNode();
        node->NodeType = FCode == blTRUE ? ntTrue : ntFalse;
        Next();
        return node;
      }
      case blLeftParen: {
        Next();
        TExpressionNode* node = OrExpr(depth + 1);
        if (FCode != blRightParen) ExpressionError();
        Next();
        return node;
      }
      default: ExpressionError();
    }
  }
  // A comparison reads a left argument, then an operator, then one or two right arguments.
  TExpressionNode* node = AllocNode();
  node->LeftOperand = Argument();
  bool isNull = false;
  switch (FCode) {
    case blEqual: node->NodeType = ntEqual; break;
    case blIS:
      node->NodeType = ntEqual;
      isNull = true;
      break;
    case blMore: node->NodeType = ntMore; break;
    case blLess: node->NodeType = ntLess; break;
    case blMoreEqual: node->NodeType = ntMoreEqual; break;
    case blLessEqual: node->NodeType = ntLessEqual; break;
    case blNoEqual: node->NodeType = ntNoEqual; break;
    case blLIKE: node->NodeType = ntLike; break;
    case blIN: node->NodeType = ntIn; break;
    case blBETWEEN: node->NodeType = ntBetween; break;
    // The placeholder is replaced once the word after NOT is known.
    case blNOT: node->NodeType = ntNotLike; break;  // settled below
    default: ExpressionError();
  }
  // op keeps the operator, because Next moves FCode on.
  int32_t op = FCode;
  Next();
  // IS NULL becomes "= null" and IS NOT NULL becomes "<> null". The check leaves FCode on NULL,
  // and Argument then reads it as a null constant.
  if (isNull) {
    if (FCode == blNOT) {
      Next();
      node->NodeType = ntNoEqual;
    }
    if (FCode != blNULL) ExpressionError();
  } else if (op == blNOT) {
    if (FCode == blLIKE) {
      node->NodeType = ntNotLike;
      Next();
    } else if (FCode == blIN) {
      Next();
      if (FCode != blLeftParen) ExpressionError();
      node->NodeType = ntNotIn;
    } else if (FCode == blBETWEEN) {
      Next();
      // NOT BETWEEN's lower bound must be a string or number literal. The check does not consume
      // the lexeme, so Argument still reads it.
      if (FCode != LexString && FCode != LexNumber) ExpressionError();
      node->NodeType = ntNotBetween;
    } else {
      ExpressionError();
    }
  } else if (op == blIN) {
    if (FCode != blLeftParen) ExpressionError();
  }
  // Every operator except BETWEEN ends with a single right argument.
  if (node->NodeType != ntBetween && node->NodeType != ntNotBetween) {
    node->RightOperand = Argument();
    return node;
  }
  // BETWEEN: two comparisons sharing the operand.
  TExpressionNode* lower = Argument();
  // This AND belongs to BETWEEN and is consumed here, so Chain never sees it. "x BETWEEN 1 AND 5"
  // becomes And(x>=1, x<=5), and NOT BETWEEN becomes Or(x<1, x>5). Both comparisons point at the
  // same left operand node.
  if (FCode != blAND) ExpressionError();
  Next();
  if (FCode != LexString && FCode != LexNumber) ExpressionError();
  TExpressionNode* upper = Argument();
  bool negated = node->NodeType == ntNotBetween;
  TExpressionNode* low = AllocNode();
  low->NodeType = negated ? ntLess : ntMoreEqual;
  low->LeftOperand = node->LeftOperand;
  low->RightOperand = lower;
  TExpressionNode* high = AllocNode();
  high->NodeType = negated ? ntMore : ntLessEqual;
  high->LeftOperand = node->LeftOperand;
  high->RightOperand = upper;
  // The original node is reused as the join between the two comparisons.
  node->NodeType = negated ? ntOr : ntAnd;
  node->LeftOperand = low;
  node->RightOperand = high;
  return node;
}

// An unknown name throws a field-not-found message rather than SIllegalFilter. The name is also
// kept in Value.
TExpressionNode* TCondition::FieldNode(const UString& name) {
  TFieldDesc* field = GetField(name);
  if (!field) throw Exception(FormatMsg(SFieldNameNotFound, name));
  TExpressionNode* node = AllocNode();
  node->NodeType = ntField;
  node->FieldDesc = field;
  node->Value = Variant(name);
  return node;
}

TExpressionNode* TCondition::ValueNode(Variant value) {
  TExpressionNode* node = AllocNode();
  node->NodeType = ntValue;
  node->Value = std::move(value);
  return node;
}

namespace {

// Collapses each doubled single quote into one, so it''s becomes it's.
UString UnescapeQuotes(const UString& s) {
  UString r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    r.push_back(s[i]);
    if (s[i] == u'\'' && i + 1 < s.size() && s[i + 1] == u'\'') ++i;
  }
  return r;
}

}  // namespace

// Digit-only text with keepInteger set becomes int32 if it fits, or int64 otherwise. "3000000000"
// gives int64, and "5" with negative set gives int32 -5. Other text, and digit strings that
// overflow int64, convert through double. Text that cannot be converted is a syntax error.
Variant TCondition::NumberValue(const UString& text, bool negative, bool keepInteger) {
  bool integer = !text.empty();
  for (char16_t c : text) integer = integer && c >= u'0' && c <= u'9';
  if (integer && keepInteger) {
    Variant v(text);
    try {
      int64_t n = v.AsInt64();
      if (negative) n = -n;
      if (n >= INT32_MIN && n <= INT32_MAX) return Variant(static_cast<int32_t>(n));
      return Variant(n);
    } catch (const ERangeError&) {
      // Too large for an integer: read as floating.
    }
  }
  UString t = text;
  // The parser's decimal separator is swapped for the format setting's separator before
  // conversion, so the double conversion reads it.
  char16_t sep = FParser->DecSeparator();
  for (auto& c : t)
    if (c == sep) c = FormatSettings().DecimalSeparator;
  double d = 0;
  try {
    d = Variant(t).AsDouble();
  } catch (const EConvertError&) {
    ExpressionError();
  }
  return Variant(negative ? -d : d);
}

// Joins identifiers separated by "." symbols, so T . NAME gives "T.NAME". A dot not followed by an
// identifier is an error. The first lexeme that is not a dot stays current.
UString TCondition::ReadDottedName() {
  UString name = FStrLexem;
  Next();
  while (FCode == LexSymbol && FStrLexem == u".") {
    Next();
    if (FCode != LexIdentifier) ExpressionError();
    name += u'.';
    name += FStrLexem;
    Next();
  }
  return name;
}

// Blank and upper-case modes are saved and restored around the read, but the omit-quote flag is
// simply set back to false. "[Order Date]" yields "Order Date" with its blank and case kept. An
// unclosed bracket stops at LexEnd and raises an error after the settings are restored.
UString TCondition::ReadBracketedName() {
  // Blanks are kept and quotes are plain characters between the brackets.
  bool omitBlank = FParser->OmitBlank(), uppered = FParser->Uppered();
  FParser->SetOmitStringQuote(true);
  FParser->SetOmitBlank(false);
  FParser->SetUppered(false);
  UString name;
  for (;;) {
    Next();
    if (FCode == blRightBracket || FCode == LexEnd) break;
    name += FStrLexem;
  }
  FParser->SetOmitStringQuote(false);
  FParser->SetOmitBlank(omitBlank);
  FParser->SetUppered(uppered);
  if (FCode != blRightBracket) ExpressionError();
  Next();
  return name;
}

// '.' is forced as the decimal separator while the list is read and restored on both normal and
// error exits. Commas are skipped wherever they appear. "(1, 'a', -2.5)" gives the array [1, "a",
// -2.5], and "()" is an error. The result is one value node holding a variant array.
TExpressionNode* TCondition::ReadInList() {
  char16_t sep = FParser->DecSeparator();
  FParser->SetDecSeparator(u'.');
  std::vector<Variant> items;
  try {
    Next();
    while (FCode != blRightParen) {
      if (FCode == LexSymbol && FStrLexem == u",") {
        Next();
        continue;
      }
      bool negative = false;
      if (FCode == blMinus || FCode == blPlus) {
        negative = FCode == blMinus;
        Next();
        if (FCode != LexNumber) ExpressionError();
      }
      if (FCode == LexNumber)
        items.push_back(NumberValue(FStrLexem, negative, true));
      else if (FCode == LexString)
        items.push_back(Variant(UnescapeQuotes(FStrLexem)));
      else
        ExpressionError();
      Next();
    }
    if (items.empty()) ExpressionError();
  } catch (...) {
    FParser->SetDecSeparator(sep);
    throw;
  }
  FParser->SetDecSeparator(sep);
  Next();
  return ValueNode(Variant::FromArray(std::move(items)));
}

// Reads one operand and leaves FCode on the lexeme that follows it.
TExpressionNode* TCondition::Argument() {
  switch (FCode) {
    case blLeftBracket: {
      UString name = ReadBracketedName();
      return FieldNode(name);
    }
    case LexIdentifier: {
      UString name = ReadDottedName();
      return FieldNode(name);
    }
    case LexString: {
      TExpressionNode* node = ValueNode(Variant(UnescapeQuotes(FStrLexem)));
      Next();
      return node;
    }
    case LexNumber: {
      TExpressionNode* node = ValueNode(NumberValue(FStrLexem, false, true));
      Next();
      return node;
    }
    case blMinus:
    case blPlus: {
      bool negative = FCode == blMinus;
      Next();
      if (FCode != LexNumber) ExpressionError();
      // A signed literal outside an IN list always becomes a double, so "-5" gives -5.0, whereas
      // in ReadInList it stays an integer.
      TExpressionNode* node = ValueNode(NumberValue(FStrLexem, negative, false));
      Next();
      return node;
    }
    case blTRUE:
    case blFALSE:
    case blNULL: {
      TExpressionNode* node = ValueNode(FCode == blNULL ? Variant::Null() : Variant(FCode == blTRUE));
      Next();
      return node;
    }
    // A parenthesis in argument position is always read as a value list.
    case blLeftParen: return ReadInList();
    // The function becomes an ntLower or ntUpper marker node hung on the argument's LeftOperand.
    // Field and value nodes otherwise leave that slot empty, and EvalComparison checks it.
    case blLOWER:
    case blUPPER: {
      TExpressionType kind = FCode == blLOWER ? ntLower : ntUpper;
      Next();
      if (FCode != blLeftParen) ExpressionError();
      Next();
      TExpressionNode* node = nullptr;
      if (FCode == LexString) {
        node = ValueNode(Variant(UnescapeQuotes(FStrLexem)));
        Next();
      } else if (FCode == LexIdentifier) {
        node = FieldNode(ReadDottedName());
      } else {
        ExpressionError();
      }
      if (FCode != blRightParen) ExpressionError();
      Next();
      TExpressionNode* fn = AllocNode();
      fn->NodeType = kind;
      node->LeftOperand = fn;
      return node;
    }
    default: break;
  }
  ExpressionError();
  return nullptr;  // not reached
}

void TFilter::ExpressionError() { throw Exception(SIllegalFilter); }

// ---- constraints -----------------------------------------------------------

TConstraint::TConstraint(TData* data, UStringView text, UStringView constraintErrorMessage, bool useCreateExpression)
    : TCondition(data, text), FErrorMessage(constraintErrorMessage) {
  // Derived classes pass false and parse in their own constructor, so the parse runs after the
  // whole object is built.
  if (useCreateExpression) CreateExpression();
}

void TConstraint::ExpressionError() { throw Exception(SIllegalConstraint); }

// Throws the message the caller supplied, not a fixed resource string.
void TConstraint::ConstraintError() { throw Exception(FErrorMessage); }

// A constraint with no expression always passes.
bool TConstraint::Evaluate(TData& data, TFieldDesc* field, const void* valuePtr) {
  return !FExpression || EvalExpression(data, FExpression, field, valuePtr);
}

// FComplexConstraint is cleared before parsing, because TFieldConstraint::GetField sets it while
// names are resolved.
void TConstraint::CreateExpression() {
  FComplexConstraint = false;
  TCondition::CreateExpression();
}

// The alias is also forgotten, so the next parse can pick a new one.
void TConstraint::FreeExpression() {
  TCondition::FreeExpression();
  FComplexConstraint = false;
  FAlias.clear();
}

void TConstraint::EmptyConstraint() {
  FreeExpression();
  FText.clear();
  FErrorMessage.clear();
}

// Stores the new text and message, then reparses. If parsing throws, FText keeps the new text but
// no expression is left.
void TConstraint::UpdateConstraint(UStringView text, UStringView constraintErrorMessage) {
  FText = UString(text);
  FErrorMessage = UString(constraintErrorMessage);
  CreateExpression();
}

TFieldConstraint::TFieldConstraint(TData* data, UStringView text, UStringView constraintErrorMessage, TFieldDesc* field,
                                   bool useCreateExpression)
    : TConstraint(data, text, constraintErrorMessage, false), FField(field) {
  // The field constraint parses here, once FField is set, because GetField reads it.
  if (useCreateExpression) CreateExpression();
}

// A known field other than FField marks the constraint as complex. The first unknown name becomes
// an alias for FField, compared case-insensitively, so "VALUE > 0" on field QTY reads QTY. A
// second, different unknown name returns null, and FieldNode then fails.
TFieldDesc* TFieldConstraint::GetField(UStringView fieldName) {
  TFieldDesc* field = FData->FindField(fieldName);
  if (field) {
    if (!FField || !SameText(field->FName, FField->FName)) FComplexConstraint = true;
    return field;
  }
  if (FAlias.empty()) FAlias = UString(fieldName);
  if (SameText(FAlias, fieldName)) return FField;
  return nullptr;
}

void TFieldConstraint::EmptyConstraint() {
  TConstraint::EmptyConstraint();
  FField = nullptr;
}

// FField is set first, because the reparse in UpdateConstraint resolves names through it.
void TFieldConstraint::UpdateConstraint(UStringView text, UStringView constraintErrorMessage, TFieldDesc* field) {
  FField = field;
  TConstraint::UpdateConstraint(text, constraintErrorMessage);
}

// ---- LIKE ---------------------------------------------------------------------

bool MatchLikePattern(UStringView p, UStringView v, bool noPartialCompare) {
  // Backtracking over the last wildcard only: linear space, no recursion.
  const size_t m = p.size(), n = v.size();
  // '%' is always a wildcard that matches any run of characters. '*' is one too, except that with
  // noPartialCompare a trailing '*' must match literally. '_' matches one character and "\_"
  // matches only an underscore.
  auto isWild = [&](size_t i) { return p[i] == u'%' || (p[i] == u'*' && !(noPartialCompare && i + 1 == m)); };
  // starP holds the last wildcard and starV the value position where its run began. On a mismatch
  // the wildcard takes one more character. For "a%c" against "abc", 'c' fails against 'b', '%'
  // takes 'b', and 'c' matches.
  size_t pi = 0, vi = 0, starP = SIZE_MAX, starV = 0;
  while (vi < n) {
    if (pi < m && isWild(pi)) {
      starP = pi++;
      starV = vi;
      continue;
    }
    if (pi < m) {
      size_t step = 1;
      bool ok;
      if (p[pi] == u'\\' && pi + 1 < m && p[pi + 1] == u'_') {
        ok = v[vi] == u'_';
        step = 2;
      } else {
        ok = p[pi] == u'_' || p[pi] == v[vi];
      }
      if (ok) {
        pi += step;
        ++vi;
        continue;
      }
    }
    if (starP == SIZE_MAX) return false;
    pi = starP + 1;
    vi = ++starV;
  }
  while (pi < m && isWild(pi)) ++pi;
  return pi == m;
}

// ---- evaluation -----------------------------------------------------------------

namespace {

bool IsDateType(uint16_t t) { return t == fdtDate || t == fdtTime || t == fdtDateTime; }

// Upper case is the inverse of simple case folding: the smallest code point
// that folds to a character is its upper-case form.
const std::vector<char16_t>& UpperTable() {
  // Built once on first use. Walking code points downward means the smallest code point folding to
  // f is written last, so it wins. Surrogates and folds above the BMP are skipped, and characters
  // nothing folds to map to themselves.
  static const std::vector<char16_t> table = [] {
    std::vector<char16_t> t(0x10000);
    for (uint32_t c = 0; c < 0x10000; ++c) t[c] = static_cast<char16_t>(c);
    for (uint32_t c = 0xFFFF; c > 0; --c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char32_t f = FoldCase(c);
      if (f != c && f < 0x10000) t[f] = static_cast<char16_t>(c);
    }
    return t;
  }();
  return table;
}

UString UpperCaseText(UStringView s) {
  const auto& t = UpperTable();
  UString r(s);
  for (auto& c : r) c = t[c];
  return r;
}

// Applies simple case folding per UTF-16 unit and leaves surrogate units unchanged.
UString LowerCaseText(UStringView s) {
  UString r(s);
  for (auto& c : r)
    if (c < 0xD800 || c > 0xDFFF) {
      char32_t f = FoldCase(c);
      if (f < 0x10000) c = static_cast<char16_t>(f);
    }
  return r;
}

// Nulls and non-string values are returned unchanged.
Variant CaseOf(const Variant& v, bool upper) {
  if (v.IsEmptyOrNull() || !v.IsString()) return v;
  UString s = v.AsString();
  return Variant(upper ? UpperCaseText(s) : LowerCaseText(s));
}

// ISO text is tried first, then the Variant's own date conversion, which can throw on unreadable
// text.
Variant StringToDate(const Variant& v) {
  double d;
  if (TryStrToDateTimeIso(v.AsString(), d)) return Variant::FromDate(d);
  return Variant::FromDate(v.AsDateTime());
}

int Sign3(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

bool IsNumericKind(const Variant& v) { return v.IsOrdinal() || v.IsFloat() || v.VarType() == varDate; }

// Two ordinals that are not uint64 compare exactly as int64. Everything else compares as the sign
// of a double difference, with currency divided by 10000 first. 3 against 2.5 gives 0.5, so the
// result is 1.
int CompareNumbers(const Variant& a, const Variant& b) {
  if (a.IsOrdinal() && b.IsOrdinal() && a.VarType() != varUInt64 && b.VarType() != varUInt64) {
    int64_t x = a.AsInt64(), y = b.AsInt64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto asDouble = [](const Variant& v) {
    return v.VarType() == varCurrency ? static_cast<double>(v.AsCurrency()) / 10000.0 : v.AsDouble();
  };
  return Sign3(asDouble(a) - asDouble(b));
}

}  // namespace

// Variant order: numbers by value across kinds, strings by code point, a
// string against a number by value when it reads as one (else as text),
// booleans False before True, null first.
int FilterCompareValues(const Variant& a, const Variant& b) {
  bool an = a.IsEmptyOrNull(), bn = b.IsEmptyOrNull();
  // Two nulls are equal, and a null sorts before any value.
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.IsString() && b.IsString()) return CompareTextOrdinal(a.AsString(), b.AsString(), false);
  // If either side is boolean, both sides are compared as booleans.
  if (a.VarType() == varBoolean || b.VarType() == varBoolean) {
    int x = a.AsBoolean(), y = b.AsBoolean();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (IsNumericKind(a) && IsNumericKind(b)) return CompareNumbers(a, b);
  // The string side is converted to a date if the other side is a date, else to a double. If
  // conversion fails, both sides are compared as text. The result is negated when the string was
  // b, so "10" against 9 gives 1 in either order.
  if (a.IsString() != b.IsString() && (IsNumericKind(a) || IsNumericKind(b))) {
    const Variant& s = a.IsString() ? a : b;
    const Variant& n = a.IsString() ? b : a;
    int r;
    try {
      r = CompareNumbers(n.VarType() == varDate ? Variant::FromDate(s.AsDateTime()) : Variant(s.AsDouble()), n);
    } catch (const EConvertError&) {
      r = CompareTextOrdinal(s.AsString(), n.AsString(), false);
    }
    return a.IsString() ? r : -r;
  }
  if (a.VarType() == varByteArray && b.VarType() == varByteArray)
    return a.Bytes() < b.Bytes() ? -1 : (b.Bytes() < a.Bytes() ? 1 : 0);
  // Any other mix of kinds cannot be ordered and throws.
  throw EVariantTypeCastError(u"Invalid variant operation");
}

namespace {

// Null equals only null, and a conversion failure counts as not equal.
bool SameValue(const Variant& a, const Variant& b) {
  bool an = a.IsEmptyOrNull(), bn = b.IsEmptyOrNull();
  if (an || bn) return an && bn;
  try {
    return FilterCompareValues(a, b) == 0;
  } catch (const EConvertError&) {
    return false;
  }
}

// Holds the record source and the constraint context for a single evaluation of one tree.
class Evaluator {
public:
  Evaluator(TData& data, TFieldDesc* constraintField, const void* valuePtr)
      : FData(data), FField(constraintField), FValuePtr(valuePtr) {}

  // ntBetween never reaches here, because the parser rewrites it into two comparisons.
  bool Eval(const TExpressionNode* node) {
    KW_ASSERT(node, "expression node missing");
    switch (node->NodeType) {
      case ntTrue: return true;
      case ntFalse: return false;
      case ntNot: return !Eval(node->LeftOperand);
      case ntAnd:
      case ntOr: return EvalChain(node);
      case ntEqual:
      case ntMore:
      case ntLess:
      case ntMoreEqual:
      case ntLessEqual:
      case ntNoEqual:
      case ntLike:
      case ntNotLike:
      case ntIn:
      case ntNotIn: return EvalComparison(node);
      default: KW_FAIL("expression node cannot be evaluated");
    }
  }

private:
  TData& FData;
  TFieldDesc* FField;
  const void* FValuePtr;

  // A run of the same AND / OR is walked without recursion (chains of
  // thousands of terms are left-deep trees).
  bool EvalChain(const TExpressionNode* node) {
    TExpressionType kind = node->NodeType;
    std::vector<const TExpressionNode*> rights;
    const TExpressionNode* n = node;
    while (n->NodeType == kind) {
      KW_ASSERT(n->LeftOperand && n->RightOperand, "operand missing");
      rights.push_back(n->RightOperand);
      n = n->LeftOperand;
    }
    bool r = Eval(n);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
      if (kind == ntAnd ? !r : r) return r;
      r = Eval(*it);
    }
    return r;
  }

  // For a constraint, the constrained field is read from the pending value at FValuePtr, or as
  // null if there is no pointer. Every other field is read from the filter record buffer, using
  // the rollback copy when FFilterUseRollBack is set.
  Variant OperandValue(const TExpressionNode* op) {
    Variant v;
    if (op->NodeType == ntField) {
      TFieldDesc* f = op->FieldDesc;
      if (FField && f == FField) {
        if (FValuePtr)
          FData.GetDataAsVariant(FValuePtr, f->DataType(), f->SubDataType(), f->FLength, f->HasParent(), f->FFixed, v,
                                 false);
        else
          v = Variant::Null();
      } else {
        FData.GetFieldAsVariant(f, FData.FilterRecBuf, v, FData.FFilterUseRollBack);
      }
    } else {
      v = op->Value;
    }
    return v;
  }

  static bool IsDateField(const TExpressionNode* op) {
    return op->NodeType == ntField && op->FieldDesc && IsDateType(op->FieldDesc->DataType());
  }

  // With FFilterNoPartialCompare set, only LIKE and NOT LIKE use patterns. Without it, a string
  // value, or a string pattern under any operator but '=', triggers pattern matching, so Name =
  // 'A%' matches names starting with A. Null on either side never pattern-matches, and boolean
  // fields compare as booleans.
  bool Matches(TExpressionType kind, const Variant& v1, const Variant& e, bool boolField) {
    bool like = FData.FFilterNoPartialCompare ? (kind == ntLike || kind == ntNotLike)
                                              : (v1.IsString() || (e.IsString() && kind != ntEqual));
    if (like) {
      if (v1.IsEmptyOrNull() || e.IsEmptyOrNull()) return false;
      return MatchLikePattern(e.AsString(), v1.AsString(), FData.FFilterNoPartialCompare);
    }
    if (boolField && !v1.IsEmptyOrNull() && !e.IsEmptyOrNull()) return v1.AsBoolean() == e.AsBoolean();
    return SameValue(v1, e);
  }

  bool EvalComparison(const TExpressionNode* node) {
    const TExpressionNode* l = node->LeftOperand;
    const TExpressionNode* r = node->RightOperand;
    KW_ASSERT(l && r, "comparison operand missing");
    Variant v1 = OperandValue(l), v2 = OperandValue(r);
    // A string compared with a date field is converted to a date first.
    if (IsDateField(l) && v2.IsString()) v2 = StringToDate(v2);
    if (IsDateField(r) && v1.IsString()) v1 = StringToDate(v1);
    // Case-insensitive filtering upper-cases both sides, including each item of an IN list.
    if (FData.FFilterCaseInsensitive) {
      v1 = CaseOf(v1, true);
      if (v2.IsArray() && v2.VarType() == varVariantArray) {
        for (auto& e : v2.Items()) e = CaseOf(e, true);
      } else {
        v2 = CaseOf(v2, true);
      }
    }
    // An explicit LOWER or UPPER marker is applied after the case-insensitive step, so it decides
    // the final case.
    if (l->LeftOperand) v1 = CaseOf(v1, l->LeftOperand->NodeType == ntUpper);
    if (r->LeftOperand) v2 = CaseOf(v2, r->LeftOperand->NodeType == ntUpper);
    TExpressionType kind = node->NodeType;
    // Ordering comparisons against null are false. Equality and pattern kinds handle null in
    // Matches and SameValue.
    bool anyNull = v1.IsEmptyOrNull() || v2.IsEmptyOrNull();
    switch (kind) {
      case ntMore: return !anyNull && FilterCompareValues(v1, v2) > 0;
      case ntLess: return !anyNull && FilterCompareValues(v1, v2) < 0;
      case ntMoreEqual: return !anyNull && FilterCompareValues(v1, v2) >= 0;
      case ntLessEqual: return !anyNull && FilterCompareValues(v1, v2) <= 0;
      default: break;
    }
    bool boolField = (l->NodeType == ntField && l->FieldDesc && l->FieldDesc->DataType() == fdtBoolean) ||
                     (r->NodeType == ntField && r->FieldDesc && r->FieldDesc->DataType() == fdtBoolean);
    bool match = false;
    // IN is true when any list item matches; NOT IN inverts that below.
    if ((kind == ntIn || kind == ntNotIn) && v2.VarType() == varVariantArray) {
      for (const auto& e : v2.Items())
        if (Matches(kind, v1, e, boolField)) {
          match = true;
          break;
        }
    } else {
      match = Matches(kind, v1, v2, boolField);
    }
    // <>, NOT LIKE and NOT IN are the inverse of their positive match.
    return (kind == ntNoEqual || kind == ntNotLike || kind == ntNotIn) ? !match : match;
  }
};

}  // namespace

// node must be non-null, as Eval asserts. A null constraintField makes every field read from the
// filter record buffer.
bool EvalExpression(TData& data, const TExpressionNode* node, TFieldDesc* constraintField, const void* valuePtr) {
  return Evaluator(data, constraintField, valuePtr).Eval(node);
}

}  // namespace kw
