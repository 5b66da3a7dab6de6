/*
 * Tokenizes text or a byte stream into lexemes for a general grammar and an SQL dialect.
 * CRParserInit builds shared lexeme tables from the constant arrays and indexes them by key
 * length; each parser points at these tables and looks up upper-cased candidates by length and
 * binary search. The scanner, InternalGetNext, skips blanks and comments and then classifies
 * identifiers, numbers, strings and symbols. It records each lexeme as a start and a length, which
 * GetNextToken turns into text and maps to keyword codes. In stream mode the text is decoded in
 * blocks of 65536 bytes, and earlier blocks are kept until the previous token start moves past
 * them; all positions are then shifted so they stay relative to Offset. TSQLParser swaps in its
 * own tables, quoting rules and comment rules.
 */
#include "Common/Runtime/CRParser.h"

#include <algorithm>
#include <climits>

#include "Common/Runtime/CLRClasses.h"
#include "Platform/FormatSettings.h"

namespace kw {

namespace {

constexpr char16_t kTab = u'\t';
constexpr char16_t kCR = u'\r';
constexpr char16_t kLF = u'\n';
// Bytes read from the stream per block; FTmpBuffer is allocated at this size to receive them.
constexpr int32_t kBlockBytes = 65536;
// Characters before a scan start that stay readable after stored blocks are
// discarded (a dialect may look behind the opening quote of a string).
constexpr int32_t kLookBehind = 2;

// Shared by every parser: set by CRParserInit, then deleted and reset to null by CRParserFinal.
TLexemList* g_GeneralSymbols = nullptr;
TLexemList* g_GeneralKeywords = nullptr;
TLexemList* g_SQLSymbols = nullptr;
TLexemList* g_SQLKeywords = nullptr;
TClauseList* g_SQLClauses = nullptr;

struct LexemEntry {
  const char16_t* text;
  int32_t code;
};

// Codes 1 to 28 follow the characters' ASCII order; every key is one character, so this table's
// MaxLength is 1.
const LexemEntry kGeneralSymbols[] = {
    {u"!", 1},  {u"\"", 2}, {u"#", 3},   {u"$", 4},  {u"%", 5},  {u"&", 6},  {u"'", 7},
    {u"(", 8},  {u")", 9},  {u"*", 10},  {u"+", 11}, {u",", 12}, {u"-", 13}, {u".", 14},
    {u"/", 15}, {u":", 16}, {u";", 17},  {u"<", 18}, {u"=", 19}, {u">", 20}, {u"?", 21},
    {u"@", 22}, {u"[", 23}, {u"\\", 24}, {u"]", 25}, {u"^", 26}, {u"_", 27}, {u"`", 28},
};

// Keys are upper case because every lookup upper-cases the candidate text before comparing.
const LexemEntry kGeneralKeywords[] = {{u"AND", 29}, {u"NOT", 30}, {u"OR", 31}};

const LexemEntry kSQLSymbols[] = {
    {u"(", 8},  {u")", 9},  {u"*", 10}, {u",", 12}, {u".", 14}, {u"/", 15},
    {u":", 16}, {u";", 17}, {u"=", 19}, {u"?", 21}, {u"@", 22},
};

// Codes that GetNextToken returns for SQL identifiers matching a key, whatever their ASCII case.
const LexemEntry kSQLKeywords[] = {
    {u"ALL", 100},       {u"AND", 101},    {u"AS", 102},       {u"BEGIN", 103},       {u"BY", 104},
    {u"CASE", 105},      {u"COMMIT", 106}, {u"DELETE", 108},   {u"DESC", 109},        {u"DISTINCT", 110},
    {u"ELSE", 111},      {u"END", 112},    {u"EXECUTE", 113},  {u"FETCH", 114},       {u"FOR", 115},
    {u"FROM", 116},      {u"FULL", 117},   {u"GROUP", 118},    {u"HAVING", 119},      {u"INNER", 120},
    {u"INSERT", 121},    {u"INTO", 123},   {u"IS", 124},       {u"JOIN", 125},        {u"LEFT", 126},
    {u"LIMIT", 127},     {u"LOCK", 128},   {u"MINUS", 129},    {u"NOT", 130},         {u"OFFSET", 131},
    {u"ON", 132},        {u"OR", 134},     {u"ORDER", 135},    {u"OUTER", 137},       {u"RELEASE", 142},
    {u"RETURNING", 143}, {u"RIGHT", 144},  {u"ROLLBACK", 145}, {u"SAVEPOINT", 146},   {u"SELECT", 147},
    {u"SET", 148},       {u"THEN", 149},   {u"TO", 150},       {u"TRANSACTION", 151}, {u"UNION", 152},
    {u"UPDATE", 153},    {u"WHEN", 154},   {u"WHERE", 155},    {u"WITH", 156},        {u"VALUES", 157},
};

// Heap-allocates a table, sorts it and builds its length index; the result is owned by the global
// it is stored in.
template <size_t N>
TLexemList* MakeSortedTable(const LexemEntry (&entries)[N]) {
  auto* list = new TLexemList();
  for (const auto& e : entries) list->Add(e.text, e.code);
  list->Sort();
  list->BuildIndex();
  return list;
}

// Upper-cases only a to z (by subtracting 32), so non-ASCII letters are compared as written.
inline char16_t UpperAscii(char16_t c) noexcept { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

void UpperAsciiInPlace(UString& s) {
  for (auto& c : s) c = UpperAscii(c);
}

// Clamps a 64-bit length into 0..INT32_MAX because positions are int32_t; e.g. an estimate of 3e9
// characters becomes 2147483647.
int32_t CapLength(int64_t n) noexcept {
  if (n < 0) return 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace

// ---- tables ---------------------------------------------------------------

void TLexemList::ListChanged() {
  // Any change to the items drops the length index; GetIndex and MaxLength rebuild it when next
  // needed.
  FIndexed = false;
  FIndexes.clear();
  FMaxLength = 0;
}

// Buckets item indices by key length: for AND, NOT and OR, FIndexes gets size 4, bucket 2 holds
// the index of OR, bucket 3 holds those of AND and NOT, and FMaxLength is 3. Items are visited in
// list order, so each bucket keeps the list's order, and the binary search in FindUpper relies on
// that order agreeing with char_traits comparison.
void TLexemList::BuildIndex() {
  FIndexes.clear();
  for (int32_t i = 0; i < Count(); ++i) {
    size_t len = GetKey(i).size();
    // Empty keys are never indexed, so they can never be found.
    if (len == 0) continue;
    if (FIndexes.size() < len + 1) FIndexes.resize(len + 1);
    FIndexes[len].push_back(i);
  }
  FMaxLength = FIndexes.empty() ? 0 : static_cast<int32_t>(FIndexes.size()) - 1;
  FIndexed = true;
}

const std::vector<int32_t>* TLexemList::GetIndex(int32_t length) {
  if (!FIndexed) BuildIndex();
  // A length beyond the longest key gives null. A shorter length with no keys gives an empty
  // bucket, which FindUpper searches with hi = -1 and so misses.
  if (length < 0 || length > FMaxLength) return nullptr;
  return &FIndexes[static_cast<size_t>(length)];
}

// Binary search within one length bucket, comparing exactly length units. The caller must pass
// text already upper-cased like the keys. Returns the item index, or -1.
int32_t TLexemList::FindUpper(const char16_t* upper, int32_t length) {
  const std::vector<int32_t>* bucket = GetIndex(length);
  if (!bucket) return -1;
  int32_t lo = 0, hi = static_cast<int32_t>(bucket->size()) - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int32_t item = (*bucket)[static_cast<size_t>(mid)];
    int cmp = std::char_traits<char16_t>::compare(FItems[static_cast<size_t>(item)].Key.data(), upper,
                                                  static_cast<size_t>(length));
    if (cmp < 0)
      lo = mid + 1;
    else if (cmp > 0)
      hi = mid - 1;
    else
      return item;
  }
  return -1;
}

int32_t TLexemList::MaxLength() {
  if (!FIndexed) BuildIndex();
  return FMaxLength;
}

// Linear search; an item's position in the list is also the clause order that CompareClauseLexems
// reports.
int32_t TClauseList::IndexOf(int32_t code) const noexcept {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == code) return static_cast<int32_t>(i);
  return -1;
}

int32_t TClauseList::Add(int32_t code) {
  FItems.push_back(code);
  return Count() - 1;
}

// CheckListIndex checks index against 0..Count()-1 before the vector is read.
int32_t TClauseList::Get(int32_t index) const {
  CheckListIndex(index, Count());
  return FItems[static_cast<size_t>(index)];
}

void TClauseList::Put(int32_t index, int32_t code) {
  CheckListIndex(index, Count());
  FItems[static_cast<size_t>(index)] = code;
}

TLexemList* GeneralSymbolLexems() { return g_GeneralSymbols; }
TLexemList* GeneralKeywordLexems() { return g_GeneralKeywords; }
TLexemList* SQLSymbolLexems() { return g_SQLSymbols; }
TLexemList* SQLKeywordLexems() { return g_SQLKeywords; }
TClauseList* SQLClauseLexems() { return g_SQLClauses; }

// Must run before any parser is set up, which InitParser asserts. Sorting and indexing are done
// once here, so later lookups never rebuild an index unless a table is changed.
void CRParserInit() {
  g_GeneralSymbols = MakeSortedTable(kGeneralSymbols);
  g_GeneralKeywords = MakeSortedTable(kGeneralKeywords);
  g_SQLSymbols = MakeSortedTable(kSQLSymbols);
  g_SQLKeywords = MakeSortedTable(kSQLKeywords);
  // The list order WHERE, GROUP, HAVING, UNION, lxClause122, MINUS, ORDER is the order that
  // CompareClauseLexems reports.
  g_SQLClauses = new TClauseList{lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause122, lxMINUS, lxORDER};
}

// Deletes the tables in reverse order of creation and nulls each pointer. Parsers hold copies of
// these pointers, so this must follow the last use of any parser.
void CRParserFinal() {
  delete g_SQLClauses;
  g_SQLClauses = nullptr;
  delete g_SQLKeywords;
  g_SQLKeywords = nullptr;
  delete g_SQLSymbols;
  g_SQLSymbols = nullptr;
  delete g_GeneralKeywords;
  g_GeneralKeywords = nullptr;
  delete g_GeneralSymbols;
  g_GeneralSymbols = nullptr;
}

// ---- construction -----------------------------------------------------------

TParser::TParser() = default;
TParser::~TParser() = default;

// Construction and setup are separate steps; setup loads the text and then InitParser resets the
// options and the position.
std::unique_ptr<TParser> TParser::Create(UStringView text) {
  std::unique_ptr<TParser> p(new TParser());
  p->SetupText(text);
  return p;
}

std::unique_ptr<TParser> TParser::Create(MemoryStream& stream, int64_t size, const Encoding* encoding) {
  std::unique_ptr<TParser> p(new TParser());
  p->SetupStream(stream, size, encoding);
  return p;
}

// Text mode: the whole text is one current block starting at 0 and no stream is kept, so reads
// never go through ReadNextBlock.
void TParser::SetupText(UStringView text) {
  FStream = nullptr;
  FCurrentBlock.assign(text);
  TextLength = CapLength(static_cast<int64_t>(FCurrentBlock.size()));
  StreamLength = TextLength;
  FBlockOffset = 0;
  FBlockSize = TextLength;
  InitParser();
}

void TParser::InitParser() {
  KW_ASSERT(g_GeneralSymbols != nullptr, "lexer tables used before library start-up");
  FSymbolLexems = g_GeneralSymbols;
  FKeywordLexems = g_GeneralKeywords;
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FDecSeparator = FormatSettings().DecimalSeparator;
  FOmitBlank = true;
  FUppered = true;
  FQuotedString = false;
  ToBegin();
}

// Rewinds to the start; FToken stays LexBlank until the first GetNextToken. In stream mode the
// stream itself is rewound and all decoded blocks are dropped, so scanning restarts with decoding.
void TParser::ToBegin() {
  Pos = 0;
  OldPos = 0;
  OldOldPos = 0;
  FCurrBegLine = 0;
  FPrevBegLine = 0;
  FCurrLine = 0;
  FPrevLine = 0;
  Offset = 0;
  FSavedPos = -1;
  FLexemPos = -1;
  FLexemLength = 0;
  FToken = LexBlank;
  FLexem.clear();
  if (FStream) RestartStream();
}

// Unlike SetupText, this keeps the current options because it does not call InitParser; it also
// drops any blocks left over from an earlier stream.
void TParser::SetText(UStringView text) {
  FStream = nullptr;
  FStoredBlocks.Clear();
  FStoredLength = 0;
  FCurrentBlock.assign(text);
  TextLength = CapLength(static_cast<int64_t>(FCurrentBlock.size()));
  StreamLength = TextLength;
  FBlockOffset = 0;
  FBlockSize = TextLength;
  ToBegin();
}

// ---- character classes ----------------------------------------------------

bool TParser::IsSymbol(char16_t ch) const {
  // ASCII punctuation and DEL (127). Digits, letters, underscore and units from 128 up are
  // excluded; all of these except the digits count as letters in IsAlpha.
  return (ch >= 33 && ch <= 47) || (ch >= 58 && ch <= 64) || (ch >= 91 && ch <= 94) || ch == 96 ||
         (ch >= 123 && ch <= 127);
}

bool TParser::IsAlpha(char16_t ch) const {
  return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'_' || ch >= 128;
}

bool TParser::IsNumber(char16_t ch) const { return ch >= u'0' && ch <= u'9'; }

bool TParser::IsStringQuote(char16_t ch) const { return ch == u'\'' || ch == u'"'; }

// The general grammar has no identifier quotes; TSQLParser uses the double quote.
bool TParser::IsIdentQuote(char16_t) const { return false; }

// Two slashes start a comment that runs to the end of the line; the SQL dialect uses two hyphens
// instead.
bool TParser::IsInlineComment(char16_t ch, int32_t pos) { return ch == u'/' && GetCharAt(pos + 1) == u'/'; }

// Advances over one character and, when it is a line break, counts a line and records where the
// next line starts; CR LF counts as one break. E.g. in "a\r\nb" with Pos on the CR, Pos ends on b,
// FCurrLine grows by 1 and FCurrBegLine becomes the position of b.
void TParser::StepCountingLines() {
  char16_t c = GetCharAt(Pos);
  ++Pos;
  if (c == kCR) {
    if (HasChar(Pos) && GetCharAt(Pos) == kLF) ++Pos;
  } else if (c != kLF) {
    return;
  }
  ++FCurrLine;
  FCurrBegLine = Pos;
}

// Starts at the opening quote and stops with Pos on the closing quote, or at the end of the text
// when none follows; the caller steps over the quote.
void TParser::ToRightQuote(char16_t quote) {
  // Lines inside quoted text are counted only on request (and always in
  // stream mode, where line starts locate the kept blocks).
  const bool countLines = FAdvancedStringParsing || IsStreamMode();
  ++Pos;
  while (HasChar(Pos)) {
    char16_t c = GetCharAt(Pos);
    if (c == quote) return;
    if (countLines && (c == kCR || c == kLF))
      StepCountingLines();
    else
      ++Pos;
  }
}

// Every dialect's closing-quote rule applies, whatever the line counting.
void TParser::FindRightQuote(char16_t quote) { ToRightQuote(quote); }

// Returns the position just past the identifier. The character at start is taken as already
// accepted, so only later characters are tested; '$' and digits may follow but are not checked as
// a first character.
int32_t TParser::ScanIdentifier(int32_t start) {
  int32_t p = start + 1;
  while (HasChar(p)) {
    char16_t c = GetCharAt(p);
    if (!IsAlpha(c) && !IsNumber(c) && c != u'$') break;
    ++p;
  }
  return p;
}

// ---- reading characters -----------------------------------------------------

char16_t TParser::GetCharSlow(int32_t pos) {
  // Slow path for positions outside the current block. Text mode has nothing more and gives 0, and
  // earlier positions are read from the stored blocks. Later positions read blocks until pos is
  // covered, rechecking TextLength after each read because a read may shrink it.
  if (pos < 0 || pos >= TextLength || !FStream) return 0;
  if (pos < FBlockOffset) return GetStoredBlockChar(pos);
  while (pos >= FBlockOffset + FBlockSize) {
    if (!ReadNextBlock()) return 0;
    if (pos >= TextLength) return 0;
  }
  return FCurrentBlock[static_cast<size_t>(pos - FBlockOffset)];
}

// Stored blocks are contiguous and end at FBlockOffset, so the first one begins at FBlockOffset -
// FStoredLength. E.g. blocks of 100 and 50 with FBlockOffset 150 start at 0 and 100, and pos 120
// reads index 20 of the second block.
char16_t TParser::GetStoredBlockChar(int32_t pos) const {
  int32_t start = FBlockOffset - FStoredLength;
  for (int32_t i = 0; i < FStoredBlocks.Count(); ++i) {
    int32_t len = FStoredBlocks.GetValue(i);
    if (pos >= start && pos < start + len) return FStoredBlocks.GetKey(i)[static_cast<size_t>(pos - start)];
    start += len;
  }
  KW_FAIL("position outside the stored blocks");
}

// Compares through GetCharAt, so a match may span block boundaries; text that would run past the
// end never matches.
bool TParser::StartsWithAt(int32_t pos, const UString& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    int32_t p = pos + static_cast<int32_t>(i);
    if (!HasChar(p) || GetCharAt(p) != text[i]) return false;
  }
  return true;
}

// ---- stream mode ----------------------------------------------------------

void TParser::SetupStream(MemoryStream& stream, int64_t size, const Encoding* encoding) {
  // Example: a stream of 1000 bytes at position 200 with size -1 gives FStreamSize 800, and for
  // UTF-16 an initial estimate of 400 characters.
  FStream = &stream;
  FEncoding = encoding ? encoding : Encoding::Default();
  FStartStreamPosition = stream.Position();
  int64_t available = std::max<int64_t>(0, static_cast<int64_t>(stream.Length()) - FStartStreamPosition);
  FStreamSize = (size < 0 || size > available) ? available : size;
  // Bytes are an upper bound of the characters they decode to, except for
  // UTF-16 with its two bytes per unit.
  FInitialStreamLength = FEncoding == Encoding::Unicode() ? FStreamSize / 2 : FStreamSize;
  FTmpBuffer.assign(kBlockBytes, 0);
  InitParser();
}

// Rewinds to where the stream stood at setup and restores the length estimate, which ReadNextBlock
// lowers as the real character counts become known.
void TParser::RestartStream() {
  FStream->SetPosition(static_cast<int32_t>(FStartStreamPosition));
  FStreamRemaining = FStreamSize;
  StreamLength = FInitialStreamLength;
  TextLength = CapLength(StreamLength);
  FStoredBlocks.Clear();
  FStoredLength = 0;
  FCurrentBlock.clear();
  FBlockOffset = 0;
  FBlockSize = 0;
}

// The finished current block joins the stored blocks before the next one is decoded, so positions
// stay contiguous: FBlockOffset moves to just past it.
bool TParser::ReadNextBlock() {
  if (FBlockSize > 0) {
    FStoredBlocks.Add(FCurrentBlock, FBlockSize);
    FStoredLength += FBlockSize;
    FBlockOffset += FBlockSize;
  }
  FCurrentBlock.clear();
  FBlockSize = 0;

  int32_t read = 0;
  if (FStreamRemaining > 0) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(FStreamRemaining, kBlockBytes));
    read = std::max(0, FStream->Read(FTmpBuffer.data(), 0, want));
  }
  if (read == 0) {
    // The stream ended (possibly before the announced size): the text is
    // exactly what was decoded.
    FStreamRemaining = 0;
    // Offset plus FBlockOffset counts every character decoded, discarded ones included; e.g.
    // Offset 65536 and FBlockOffset 30000 give 95536.
    StreamLength = Offset + FBlockOffset;
    TextLength = CapLength(StreamLength - Offset);
    return false;
  }
  FStreamRemaining -= read;

  // A character cut by the block end is left for the next block, unless the
  // stream has nothing more to finish it.
  int32_t tail = 0;
  const bool twoByteUnits = FEncoding == Encoding::Unicode() || FEncoding == Encoding::BigEndianUnicode();
  if (FStreamRemaining > 0) {
    if (twoByteUnits)
      tail = read % 2;
    else if (FEncoding == Encoding::UTF8() || FEncoding == Encoding::ANSI())
      tail = IncompleteUtf8Tail(FTmpBuffer.data(), read);
    // A block made up only of a cut character is decoded anyway, so every read makes progress.
    if (tail >= read) tail = 0;
    if (tail > 0) {
      // The cut bytes go back into the stream and count as remaining, so the next read starts with
      // them.
      FStream->SetPosition(FStream->Position() - tail);
      FStreamRemaining += tail;
    }
  }
  int32_t used = read - tail;
  FCurrentBlock = FEncoding->GetWideString(FTmpBuffer.data(), static_cast<size_t>(used));
  FBlockSize = static_cast<int32_t>(FCurrentBlock.size());

  // The estimate charged one character per byte (one per two bytes for Encoding::Unicode). When
  // decoding yields fewer characters, the difference comes off StreamLength; e.g. 65536 UTF-8
  // bytes decoding to 60000 characters lower it by 5536.
  int64_t estimated = FEncoding == Encoding::Unicode() ? used / 2 : used;
  if (FBlockSize < estimated) {
    StreamLength -= estimated - FBlockSize;
    TextLength = CapLength(StreamLength - Offset);
  }
  return true;
}

// Drops whole stored blocks that end at or before OldPos - kLookBehind, then shifts every relative
// position down by their total length and adds that length to Offset. E.g. stored blocks of 65536
// and 65536 with OldPos 70000: the first block goes, s = 65536, and OldPos becomes 4464. Text from
// OldPos on is kept, so Back can still return to the start of the last lexeme.
void TParser::DiscardStoredBlocks() {
  int32_t limit = OldPos - kLookBehind;
  if (limit <= 0 || FStoredBlocks.Count() == 0) return;
  int32_t s = 0;
  while (FStoredBlocks.Count() > 0 && s + FStoredBlocks.GetValue(0) <= limit) {
    s += FStoredBlocks.GetValue(0);
    FStoredBlocks.Delete(0);
  }
  if (s == 0) return;
  FStoredLength -= s;
  FPrevBegLine -= s;
  FCurrBegLine -= s;
  OldPos -= s;
  Pos -= s;
  FBlockOffset -= s;
  Offset += s;
  TextLength = CapLength(StreamLength - Offset);
  PositionsShifted(s);
}

// Does nothing here; it receives the shift after the parser's own positions have moved.
void TParser::PositionsShifted(int32_t) {}

// ---- lexemes ----------------------------------------------------------------

void TParser::AppendToLexem(int32_t start, int32_t count) {
  FSavedPos = -1;
  if (FLexemPos == -1) FLexemPos = start;
  FLexemLength += count;
}

// Fast path for a range that lies within the current block, which in text mode is the case for
// every valid range.
UString TParser::GetLexemText(int32_t start, int32_t length) {
  if (length <= 0) return UString();
  if (start >= FBlockOffset && start + length <= FBlockOffset + FBlockSize)
    return FCurrentBlock.substr(static_cast<size_t>(start - FBlockOffset), static_cast<size_t>(length));
  // Stream mode: the lexeme spans stored blocks and the current block.
  UString out;
  out.reserve(static_cast<size_t>(length));
  int32_t blockStart = FBlockOffset - FStoredLength;
  int32_t end = start + length;
  auto take = [&](const UString& block, int32_t blockLen) {
    int32_t from = std::max(start, blockStart);
    int32_t to = std::min(end, blockStart + blockLen);
    if (from < to) out.append(block, static_cast<size_t>(from - blockStart), static_cast<size_t>(to - from));
    blockStart += blockLen;
  };
  for (int32_t i = 0; i < FStoredBlocks.Count(); ++i) take(FStoredBlocks.GetKey(i), FStoredBlocks.GetValue(i));
  take(FCurrentBlock, FBlockSize);
  KW_ASSERT(static_cast<int32_t>(out.size()) == length, "lexeme outside the kept text");
  return out;
}

// Upper-cases the candidate text and searches the table. Lengths above the table's longest key, or
// above the 64-unit buffer, are rejected before any character is read.
int32_t TParser::FindLexemIndex(int32_t pos, int32_t length, TLexemList* table) {
  if (length <= 0 || length > table->MaxLength()) return -1;
  // Keys are short; the upper-cased copy lives on the stack.
  char16_t up[64];
  if (length > 64) return -1;
  for (int32_t i = 0; i < length; ++i) up[i] = UpperAscii(GetCharAt(pos + i));
  return table->FindUpper(up, length);
}

// ---- the scanner ------------------------------------------------------------

int32_t TParser::InternalGetNext() {
  // OldOldPos is stored as an absolute position (Offset added) before DiscardStoredBlocks runs, so
  // the shift there leaves it correct; OldPos and the line state are saved here for Back.
  OldOldPos = Offset + OldPos;
  OldPos = Pos;
  FPrevLine = FCurrLine;
  FPrevBegLine = FCurrBegLine;
  if (FStream) DiscardStoredBlocks();

  for (;;) {
    // Reset on each pass so that the range of a skipped comment does not join the next lexeme.
    FLexemPos = -1;
    FLexemLength = 0;
    if (!HasChar(Pos)) return LexEnd;

    // Blanks.
    int32_t start = Pos;
    while (HasChar(Pos)) {
      char16_t c = GetCharAt(Pos);
      if (c == u' ' || c == kTab)
        ++Pos;
      else if (c == kCR || c == kLF)
        StepCountingLines();
      else
        break;
    }
    // With FOmitBlank off, a run of spaces, tabs and line breaks is returned as one LexBlank
    // lexeme.
    if (Pos > start && !FOmitBlank) {
      AppendToLexem(start, Pos - start);
      return LexBlank;
    }
    if (!HasChar(Pos)) return LexEnd;

    // Comments.
    char16_t ch = GetCharAt(Pos);
    if (!FOmitInlineComment && IsInlineComment(ch, Pos)) {
      start = Pos;
      while (HasChar(Pos)) {
        char16_t c = GetCharAt(Pos);
        if (c == kCR || c == kLF) break;
        ++Pos;
      }
      AppendToLexem(start, Pos - start);
    } else if (!FCommentBegin.empty() && StartsWithAt(Pos, FCommentBegin)) {
      ScanBlockComment();
    } else {
      break;
    }
    // Comments hidden by FOmitComment loop back to scan the next lexeme.
    if (!FOmitComment) return LexComment;
  }

  char16_t ch = GetCharAt(Pos);
  if (IsAlpha(ch)) {
    // When FAlternativeQuoting is set, q or Q followed by a string quote opens a quoted string
    // with its own delimiters.
    if (FAlternativeQuoting && (ch == u'q' || ch == u'Q') && HasChar(Pos + 1) && IsStringQuote(GetCharAt(Pos + 1)))
      return ScanAlternativeString();
    int32_t end = ScanIdentifier(Pos);
    AppendToLexem(Pos, end - Pos);
    Pos = end;
    return LexIdentifier;
  }

  // Digits, then a fraction only when the separator is followed by a digit: "12.5" is one number,
  // while "12." gives the number 12 and then a symbol.
  if (IsNumber(ch)) {
    int32_t start = Pos;
    while (HasChar(Pos) && IsNumber(GetCharAt(Pos))) ++Pos;
    if (HasChar(Pos + 1) && GetCharAt(Pos) == FDecSeparator && IsNumber(GetCharAt(Pos + 1))) {
      ++Pos;
      while (HasChar(Pos) && IsNumber(GetCharAt(Pos))) ++Pos;
    }
    AppendToLexem(start, Pos - start);
    return LexNumber;
  }

  if (IsSymbol(ch)) {
    if (IsStringQuote(ch)) return ScanString(ch);
    // A quoted identifier keeps its quotes in the lexeme; an unclosed one runs to the end of the
    // text.
    if (IsIdentQuote(ch)) {
      int32_t start = Pos;
      FindRightQuote(ch);
      if (HasChar(Pos)) ++Pos;
      AppendToLexem(start, Pos - start);
      return LexIdentifier;
    }
    // A '$' followed by a digit is never a dollar quote. LexEnd from ScanDollarString means no
    // delimiter opens here, and the '$' falls through to ScanSymbol.
    if (FDollarQuoting && ch == u'$' && HasChar(Pos + 1) && !IsNumber(GetCharAt(Pos + 1))) {
      int32_t code = ScanDollarString();
      if (code != LexEnd) return code;
    }
    return ScanSymbol();
  }

  // Reached only for control characters other than tab, CR and LF, since every other unit is a
  // blank, a letter, a digit or a symbol.
  RaiseUnknownSymbol(ch);
}

int32_t TParser::ScanBlockComment() {
  const int32_t start = Pos;
  const int32_t beginLen = static_cast<int32_t>(FCommentBegin.size());
  const int32_t endLen = static_cast<int32_t>(FCommentEnd.size());
  // Flat comments look for the end marker from the comment's first
  // character; nesting ones after the opening marker, as the server does.
  if (FNestedComments) Pos += beginLen;
  int32_t depth = 0;
  while (HasChar(Pos)) {
    if (FNestedComments && StartsWithAt(Pos, FCommentBegin)) {
      ++depth;
      Pos += beginLen;
      continue;
    }
    if (StartsWithAt(Pos, FCommentEnd)) {
      Pos += endLen;
      if (depth == 0) break;
      --depth;
      continue;
    }
    char16_t c = GetCharAt(Pos);
    if (c == kCR || c == kLF)
      StepCountingLines();
    else
      ++Pos;
  }
  // An unclosed comment runs to the end of the text; the clamp keeps the recorded range within the
  // text.
  if (Pos > TextLength) Pos = TextLength;
  AppendToLexem(start, Pos - start);
  return LexComment;
}

// Example with quotes stripped: for 'ab' at 0 the closing quote is at 3, Pos becomes 4 and the
// lexeme covers 1..2, giving ab. When unclosed, the body runs to the end of the text.
int32_t TParser::ScanString(char16_t quote) {
  const int32_t start = Pos;
  FindRightQuote(quote);
  const bool closed = HasChar(Pos);
  if (closed) ++Pos;
  if (FQuotedString)
    AppendToLexem(start, Pos - start);
  else
    AppendToLexem(start + 1, (closed ? Pos - 1 : Pos) - (start + 1));
  return LexString;
}

// The form is q, a quote, an open character, the body, a close character and the same quote. The
// brackets ( < [ { close with their partners and any other character closes with itself. E.g.
// q'[it's]' yields it's.
int32_t TParser::ScanAlternativeString() {
  const int32_t start = Pos;
  const char16_t quote = GetCharAt(Pos + 1);
  Pos += 2;
  bool closed = false;
  if (HasChar(Pos)) {
    char16_t open = GetCharAt(Pos);
    char16_t close = open;
    switch (open) {
      case u'(': close = u')'; break;
      case u'<': close = u'>'; break;
      case u'[': close = u']'; break;
      case u'{': close = u'}'; break;
      default: break;
    }
    ++Pos;
    const bool countLines = FAdvancedStringParsing || IsStreamMode();
    while (HasChar(Pos)) {
      char16_t c = GetCharAt(Pos);
      if (c == close && HasChar(Pos + 1) && GetCharAt(Pos + 1) == quote) {
        Pos += 2;
        closed = true;
        break;
      }
      if (countLines && (c == kCR || c == kLF))
        StepCountingLines();
      else
        ++Pos;
    }
  }
  if (FQuotedString) {
    AppendToLexem(start, Pos - start);
  } else {
    // The body starts after the q, the quote and the open character; min keeps the range empty
    // when the text ends early.
    int32_t bodyStart = std::min(start + 3, Pos);
    int32_t bodyEnd = closed ? Pos - 2 : Pos;
    AppendToLexem(bodyStart, std::max(0, bodyEnd - bodyStart));
  }
  return LexString;
}

namespace {
// Tag characters of a dollar quote, as the server accepts them.
inline bool IsDollarTagStart(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 128;
}
// Digits may follow the first tag character but may not start a tag.
inline bool IsDollarTagChar(char16_t c) { return IsDollarTagStart(c) || (c >= u'0' && c <= u'9'); }
}  // namespace

// Example: "$a$x$a$" gives the delimiter "$a$" and the body x, and a "$$" body ends at the next
// "$$". When unclosed, the body runs to the end of the text.
int32_t TParser::ScanDollarString() {
  const int32_t start = Pos;
  // The opening delimiter: "$$" or "$tag$" with an identifier-like tag;
  // anything else is not a dollar quote (the "$" is a plain symbol).
  int32_t p = start + 1;
  // Returns LexEnd with Pos untouched when no delimiter opens here, which the caller treats as a
  // plain '$'.
  if (GetCharAt(p) != u'$') {
    if (!IsDollarTagStart(GetCharAt(p))) return LexEnd;
    ++p;
    while (HasChar(p) && IsDollarTagChar(GetCharAt(p))) ++p;
    if (!HasChar(p) || GetCharAt(p) != u'$') return LexEnd;
  }
  const UString delimiter = GetLexemText(start, p - start + 1);
  Pos = p + 1;
  const int32_t bodyStart = Pos;
  int32_t bodyEnd = -1;
  const bool countLines = FAdvancedStringParsing || IsStreamMode();
  while (HasChar(Pos)) {
    char16_t c = GetCharAt(Pos);
    if (c == u'$' && StartsWithAt(Pos, delimiter)) {
      bodyEnd = Pos;
      Pos += static_cast<int32_t>(delimiter.size());
      break;
    }
    if (countLines && (c == kCR || c == kLF))
      StepCountingLines();
    else
      ++Pos;
  }
  if (bodyEnd < 0) bodyEnd = Pos;
  if (FQuotedString)
    AppendToLexem(start, Pos - start);
  else
    AppendToLexem(bodyStart, bodyEnd - bodyStart);
  return LexString;
}

// Longest match: lengths from 1 up to the table's MaxLength are tried while each character is a
// symbol, and the last hit is kept. A table match returns the table code with FLexem set to the
// key; anything else is a one-character LexSymbol range.
int32_t TParser::ScanSymbol() {
  const int32_t maxLen = FSymbolLexems->MaxLength();
  int32_t best = -1, bestLen = 0;
  for (int32_t len = 1; len <= maxLen && HasChar(Pos + len - 1) && IsSymbol(GetCharAt(Pos + len - 1)); ++len) {
    int32_t idx = FindLexemIndex(Pos, len, FSymbolLexems);
    if (idx >= 0) {
      best = idx;
      bestLen = len;
    }
  }
  if (best >= 0) {
    Pos += bestLen;
    FLexem = FSymbolLexems->GetKey(best);
    return FSymbolLexems->GetValue(best);
  }
  AppendToLexem(Pos, 1);
  ++Pos;
  return LexSymbol;
}

void TParser::RaiseUnknownSymbol(char16_t ch) {
  // Reports the unit as four upper-case hex digits after '$', then the character itself in quotes;
  // e.g. unit 1 gives $0001.
  static const char16_t kHex[] = u"0123456789ABCDEF";
  UString msg = u"Parser: The unknown symbol $";
  for (int shift = 12; shift >= 0; shift -= 4) msg += kHex[(ch >> shift) & 0xF];
  msg += u"  '";
  msg += ch;
  msg += u"'";
  throw Exception(std::move(msg));
}

// Codes up to 0 are scanner classes whose text comes from the recorded range; positive codes come
// from ScanSymbol, which has already set FLexem.
int32_t TParser::GetNextToken() {
  FToken = InternalGetNext();
  if (FToken <= 0) {
    KW_ASSERT(FLexemLength == 0 || FLexemPos >= 0, "lexeme range without a start");
    FLexem = GetLexemText(FLexemPos, FLexemLength);
  } else {
    KW_ASSERT(!FLexem.empty(), "table lexeme without text");
  }
  // Identifiers are looked up in the keyword table whatever their ASCII case; e.g. select in the
  // SQL dialect becomes code 147, and FLexem becomes SELECT when FUppered is set.
  if (FToken == LexIdentifier && !FOmitKeywords) {
    KW_ASSERT(FLexemPos >= 0 && FLexemLength > 0, "identifier without a range");
    int32_t idx = FindLexemIndex(FLexemPos, FLexemLength, FKeywordLexems);
    if (idx >= 0) {
      FToken = FKeywordLexems->GetValue(idx);
      KW_ASSERT(FToken > 0, "keyword code not positive");
      if (FUppered) UpperAsciiInPlace(FLexem);
    }
  }
  return FToken;
}

int32_t TParser::GetNext(UString& lexem) {
  int32_t code = GetNextToken();
  lexem = FLexem;
  return code;
}

// Undoes one GetNextToken only: Pos and the line state return to where that call started, but
// FToken and FLexem still hold the undone lexeme, and a second Back changes nothing.
void TParser::Back() {
  Pos = OldPos;
  FCurrLine = FPrevLine;
  FCurrBegLine = FPrevBegLine;
}

// Reads until code or LexEnd. With skipSubQueries, brackets are counted and a match is accepted
// only outside all of them.
int32_t TParser::ToLexem(int32_t code, bool skipSubQueries) {
  int32_t depth = 0;
  for (;;) {
    int32_t c = GetNextToken();
    if (c == LexEnd) return c;
    if (c == code && (!skipSubQueries || depth == 0)) return c;
    if (skipSubQueries) {
      if (c == lxLeftBracket)
        ++depth;
      else if (c == lxRightBracket)
        --depth;
    }
  }
}

// Stops at the first code from codes met outside brackets, or at LexEnd. With isNestedQuery, a
// right bracket that closes an outer bracket also stops the scan: in "x (y) ) WHERE" the second
// ')' is returned.
int32_t TParser::ToLexemOf(const int32_t* codes, size_t count, bool isNestedQuery) {
  int32_t depth = 0;
  for (;;) {
    int32_t c = GetNextToken();
    if (c == LexEnd) return c;
    if (depth == 0 && std::find(codes, codes + count, c) != codes + count) return c;
    if (c == lxLeftBracket) {
      ++depth;
    } else if (c == lxRightBracket) {
      --depth;
      if (isNestedQuery && depth < 0) return c;
    }
  }
}

int32_t TParser::ToLexem(std::initializer_list<int32_t> codes, bool isNestedQuery) {
  return ToLexemOf(codes.begin(), codes.size(), isNestedQuery);
}

int32_t TParser::ToLexem(const std::vector<int32_t>& codes, bool isNestedQuery) {
  return ToLexemOf(codes.data(), codes.size(), isNestedQuery);
}

// Looks only at word lexemes: identifiers, numbers, and codes above 28, which is past every
// general symbol code. A lexeme matches when its upper-cased text equals the leading units of the
// desired text.
bool TParser::ToLexem(UStringView text) {
  FDesiredLexem.assign(text);
  UpperAsciiInPlace(FDesiredLexem);
  FDesiredLexemFound = false;
  for (;;) {
    int32_t c = GetNextToken();
    if (c == LexEnd) break;
    bool word = c == LexIdentifier || c == LexNumber || c > 28;
    if (!word || FLexem.empty() || FLexem.size() > FDesiredLexem.size()) continue;
    bool match = true;
    for (size_t i = 0; i < FLexem.size() && match; ++i) match = UpperAscii(FLexem[i]) == FDesiredLexem[i];
    if (match) {
      FDesiredLexemFound = true;
      break;
    }
  }
  return FDesiredLexemFound;
}

// Searches only the symbol table, linearly; an unknown code gives an empty string.
UString TParser::GetSymbolByCode(int32_t code) const {
  for (int32_t i = 0; i < FSymbolLexems->Count(); ++i)
    if (FSymbolLexems->GetValue(i) == code) return FSymbolLexems->GetKey(i);
  return UString();
}

// ---- the SQL dialect ------------------------------------------------------

std::unique_ptr<TSQLParser> TSQLParser::Create(UStringView text) {
  std::unique_ptr<TSQLParser> p(new TSQLParser());
  p->SetupText(text);
  return p;
}

std::unique_ptr<TSQLParser> TSQLParser::Create(MemoryStream& stream, int64_t size, const Encoding* encoding) {
  std::unique_ptr<TSQLParser> p(new TSQLParser());
  p->SetupStream(stream, size, encoding);
  return p;
}

std::unique_ptr<TSQLParser> NewSQLParser(const UString& text) { return TSQLParser::Create(text); }

// Runs the general reset first, then installs the SQL tables and the clause list and fixes the
// decimal separator at '.' whatever the locale.
void TSQLParser::InitParser() {
  TParser::InitParser();
  FSymbolLexems = g_SQLSymbols;
  FKeywordLexems = g_SQLKeywords;
  FClauses = g_SQLClauses;
  FDecSeparator = u'.';
}

// '#' and '$' count as letters, so they can start and continue identifiers.
bool TSQLParser::IsAlpha(char16_t ch) const { return TParser::IsAlpha(ch) || ch == u'#' || ch == u'$'; }

bool TSQLParser::IsStringQuote(char16_t ch) const { return ch == u'\''; }

bool TSQLParser::IsIdentQuote(char16_t ch) const { return ch == u'"'; }

bool TSQLParser::IsInlineComment(char16_t ch, int32_t pos) { return ch == u'-' && GetCharAt(pos + 1) == u'-'; }

bool TSQLParser::IsClauseLexem(int32_t code) const { return FClauses->IndexOf(code) >= 0; }

// Compares positions in the clause list, giving -2 when either code is not a clause. E.g. ORDER
// against WHERE gives 1, since ORDER is last in the list and WHERE first.
int32_t TSQLParser::CompareClauseLexems(int32_t a, int32_t b) const {
  int32_t ia = FClauses->IndexOf(a);
  int32_t ib = FClauses->IndexOf(b);
  if (ia < 0 || ib < 0) return -2;
  return ia > ib ? 1 : (ia < ib ? -1 : 0);
}

// String literals are the only lexemes for which macros are not allowed.
bool TSQLParser::IsMacroAllowed(int32_t code) const { return code != LexString; }

bool TSQLParser::IsSelectModifier(int32_t code) const { return code == lxALL || code == lxDISTINCT; }

bool TSQLParser::IsNumericMacroNameAllowed() const { return false; }

bool TSQLParser::IsFunctionOrConst(UStringView text) const { return text == u"NULL"; }

bool TSQLParser::IsQuasiColumn(UStringView) const { return false; }

}  // namespace kw
