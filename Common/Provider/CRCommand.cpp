/*
 * Implements the logic every command shares: marker rewriting, statement-kind detection and batch
 * execution. SetSQL is the entry point. It resets the batch settings and, unless param scanning is
 * disabled, runs ParseSQL, which turns each named marker after a colon into '?' and records its
 * position and descriptor. It stores the result through SetSentSQL, which draws a new process-wide
 * version only when the text changes. ExecuteBatch checks the statement kind and the array bounds
 * and creates a child command on first use. LockedExecuteBatch then runs the child under the
 * internal transaction's lock, inside a transaction or savepoint it manages.
 */
#include "Common/Provider/CRCommand.h"

#include <cstdio>

#include "Common/Provider/CRConnection.h"
#include "Common/Runtime/CRParser.h"
#include "Common/Provider/CRTransaction.h"

namespace kw {

namespace {

// Uses CRCreate so the base command's Init() runs as well.
std::unique_ptr<TCRCommand> NewBaseCommand() { return CRCreate<TCRCommand>(); }

// The parser slot is null, so GetParserClass fails unless a subclass's record names a lexer.
const TCRCommandClass kBaseCommandClass = {NewBaseCommand, NewSQLInfo, nullptr, NewTableInfo, NewParamDesc};

// ParseSQL passes omitBlank false, so blanks stay tokens and the token before a colon is the one
// that touches it; kind detection skips blanks.
std::unique_ptr<TSQLParser> MakeLexer(TParserClass cls, const UString& sql, bool omitBlank) {
  auto parser = cls(sql);
  parser->SetOmitBlank(omitBlank);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  return parser;
}

}  // namespace

namespace {

// Versions of texts to send, unique in the process (0 is none).
uint64_t NewTextVersion() noexcept {
  // Only uniqueness is needed, so relaxed order suffices; the first call returns 1, leaving 0 for
  // "none".
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// Each new command draws its own version, so two commands never start with the same one.
TCRCommand::TCRCommand()
    : FParams(std::make_unique<TParamDescs>()),
      FParamsInfo(std::make_unique<TDAParamsInfo>()),
      FSQLVersion(NewTextVersion()) {}

void TCRCommand::SetSentSQL(UString value) {
  // A text equal to the current one keeps its version, so anything cached under that version stays
  // valid.
  if (SameUnits(value, FSQL)) return;
  FSQL = std::move(value);
  FSQLVersion = NewTextVersion();
}

TCRCommand::~TCRCommand() {
  // The child points back here through FBatchOwner, so it is destroyed first, while this object is
  // still whole.
  FBatchCommand.reset();
  // FConnection is null when the connection went first (ConnectionGone), so a destroyed connection
  // is not touched.
  if (FConnection) FConnection->UnregisterCommand(this);
}

const TCRCommandClass& TCRCommand::GetCommandClass() { return kBaseCommandClass; }

TParserClass TCRCommand::GetParserClass() {
  TParserClass cls = GetCommandClass().ParserClass;
  if (!cls) KW_FAIL("Must be overrided");
  return cls;
}

// The SQL info is built by the kind's factory and given the kind's lexer.
std::unique_ptr<TSQLInfo> TCRCommand::CreateSQLInfo() { return GetSQLInfoClass()(GetParserClass()); }

void TCRCommand::AfterParamMarker(UString&, TSQLParser&, TParamDesc*) {}

bool TCRCommand::IsNotParamMarker(int32_t, int32_t) { return false; }

void TCRCommand::CreateBatchCommand() {
  // Created once and reused by every later batch of this command.
  if (FBatchCommand) return;
  KW_ASSERT(FConnection != nullptr, "Assertion failure");
  // The child comes from the connection's command kind. Param scanning is disabled on it, so the
  // text InternalExecuteBatch gives it passes SetSQL without being parsed again.
  FBatchCommand = FConnection->GetCommandClass().New();
  FBatchCommand->FBatchOwner = this;
  FBatchCommand->SetConnection(FConnection);
  FBatchCommand->SetProp(propDisableParamScan, Variant(true));
  FBatchCommand->FTrimFixedChar = FTrimFixedChar;
}

// The base sends the already rewritten text unchanged; a subclass may build a text covering iters
// rows from offset.
UString TCRCommand::GetBatchSQL(int32_t, int32_t) { return FSQL; }

void TCRCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  TCRCommand* batch = GetBatchCommand();
  KW_ASSERT(batch != nullptr, "Assertion failure");
  // SetSQL resets the child's FBatchIters and FBatchOffset to 1 and 0, so they are assigned after
  // it.
  batch->SetSQL(GetBatchSQL(iters, offset));
  batch->FBatchIters = iters;
  batch->FBatchOffset = offset;
  batch->FParamsProcessed = 0;
  batch->Execute();
}

// The base SetCursorState raises ENotSupportedError, so a subclass must supply cursor state for
// this to work.
void TCRCommand::Prepare() { SetCursorState(csPrepared); }

void TCRCommand::Unprepare() {
  SetCursorState(csInactive);
  // The child was prepared on its own and is unprepared along with its owner.
  if (FBatchCommand && FBatchCommand->GetPrepared()) FBatchCommand->Unprepare();
}

void TCRCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  // Only INSERT, UPDATE and DELETE kinds, including the RETURNING forms, may run as a batch.
  if (!IsValidBatchSQL()) throw Exception(SInvalidBatchOperation);
  if (iters < 1 || offset < 0) throw Exception(SInvalidBatchParameters);
  // The sum is taken in 64 bits so a huge offset cannot wrap past the check; e.g. array size 10,
  // offset 8 and iters 3 give 11 > 10, which is rejected. Only the first parameter's array size is
  // checked.
  if (FParams->Count() > 0 &&
      static_cast<int64_t>(iters) + offset > static_cast<int64_t>(FParams->Items(0)->GetArraySize()))
    throw Exception(SInvalidBatchParameters);
  // Created before the lock is taken.
  CreateBatchCommand();
  // The after-execute callback runs once the lock is left, after success
  // and failure alike: a callback that waits for another thread's batch on
  // this connection would otherwise wait for itself.
  try {
    LockedExecuteBatch(iters, offset);
  } catch (...) {
    if (FAfterExecute) FAfterExecute(false);
    throw;
  }
  if (FAfterExecute) FAfterExecute(true);
}

void TCRCommand::LockedExecuteBatch(int32_t iters, int32_t offset) {
  // FConnection is non-null here, as CreateBatchCommand asserted; the Locked guard unlocks on
  // exceptions too.
  TCRTransaction* transaction = FConnection->GetInternalTransaction();
  struct Locked {
    TCRTransaction* t;
    explicit Locked(TCRTransaction* x) : t(x) { t->Lock(); }
    ~Locked() { t->Unlock(); }
  } locked(transaction);
  UString savepoint;
  bool ownTransaction = false;
  // Inside a caller's transaction the batch gets a savepoint; otherwise it starts its own
  // transaction, which it commits or rolls back itself.
  if (NeedBatchTransaction()) {
    if (transaction->GetInTransaction()) {
      savepoint = GetBatchSavepointName(this);
      transaction->Savepoint(savepoint);
    } else {
      transaction->StartTransaction();
      ownTransaction = true;
    }
  } else if (NeedBatchSavepoint() && transaction->GetInTransaction()) {
    savepoint = GetBatchSavepointName(this);
    transaction->Savepoint(savepoint);
  }
  try {
    InternalExecuteBatch(iters, offset);
    // The commit is inside the try, so a failing commit leads to a rollback.
    if (ownTransaction) transaction->Commit();
  } catch (...) {
    // Undo only what this call started; a failing undo must not hide the
    // error of the batch itself.
    try {
      // The savepoint name is set only when a savepoint was taken; GetInTransaction is checked
      // because a failed commit may already have ended the transaction.
      if (!savepoint.empty())
        transaction->RollbackToSavepoint(savepoint);
      else if (ownTransaction && transaction->GetInTransaction())
        transaction->Rollback();
    } catch (...) {}
    throw;
  }
  // The savepoint is no longer needed; keeping it would pile up
  // subtransactions over many batches. A failed release changes nothing.
  if (!savepoint.empty()) {
    try {
      transaction->ReleaseSavepoint(savepoint);
    } catch (...) {}
  }
}

void TCRCommand::SetConnection(TCRConnection* value) {
  // Giving the same connection again neither unregisters nor registers twice.
  if (value == FConnection) return;
  if (FConnection) FConnection->UnregisterCommand(this);
  FConnection = value;
  if (FConnection) FConnection->RegisterCommand(this);
}

void TCRCommand::SessionReset() {
  try {
    // The base SetCursorState raises ENotSupportedError; swallowing it lets base commands be reset
    // too.
    SetCursorState(csInactive);
  } catch (const ENotSupportedError&) {}
  if (FBatchCommand) FBatchCommand->SessionReset();
}

void TCRCommand::ConnectionGone(TCRConnection* connection) {
  // Clears FConnection only for its own connection; any other is ignored.
  if (FConnection == connection) FConnection = nullptr;
}

TSQLInfo* TCRCommand::GetSQLInfo() {
  // While connected, the connection's SQL info is used; a private one is created lazily only for
  // an unconnected command.
  if (FConnection) return FConnection->GetSQLInfo();
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return FSQLInfo.get();
}

void TCRCommand::SetSQL(const UString& value) {
  // qtUnparsed makes IsValidBatchSQL and ParseSQLType detect the kind again for the new text.
  FParsedSQLType = qtUnparsed;
  FBatchIters = 1;
  FBatchOffset = 0;
  FUserSQL = value;
  SetSentSQL(FDisableParamScan ? value : ParseSQL(value, FParams.get(), UString()));
}

UString TCRCommand::ParseSQL(const UString& sql, TParamDescs* params, const UString& renamePrefix) {
  // Marker records are rebuilt on every parse. Descriptors are cleared only when scanning;
  // otherwise the caller's descriptors stay to be matched by name.
  FParamsInfo->Clear();
  if (FScanParams && params) params->Clear();
  // Without a colon there can be no marker, and the text is returned unchanged.
  if (sql.find(u':') == UString::npos) return sql;
  // qtUnknown tells the loop below to take the kind from the first keyword it meets.
  FParsedSQLType = qtUnknown;
  TSQLInfo* info = GetSQLInfo();
  const char16_t lq = info->LeftQuote(), rq = info->RightQuote();
  UString builder;
  // Reserves half as much again, since markers are replaced and prefixes may be added.
  builder.reserve(sql.size() + sql.size() / 2);
  auto parser = MakeLexer(GetParserClass(), sql, false);
  size_t start = 0;
  int32_t code = LexBlank;
  int32_t bracketDepth = 0;
  do {
    int32_t prevCode = code;
    code = parser->GetNextToken();
    if (code == LexColon) {
      // The colon is the character just before the lexer's position; e.g. in "a = :p" it is at 4
      // while CurrPos is 5.
      size_t colon = static_cast<size_t>(parser->CurrPos()) - 1;
      // Copies the text between the end of the previous marker and this colon.
      builder.append(sql, start, colon - start);
      // An array slice a[1:2] or a[lo:hi]: the colon follows its lower bound
      // directly and is no marker.
      const bool slice =
          bracketDepth > 0 && colon > 0 &&
          (prevCode == LexNumber || prevCode == LexIdentifier || sql[colon - 1] == u']' || sql[colon - 1] == u')');
      if (!slice && ParseSQLParam(builder, *parser, sql, params, renamePrefix, prevCode, lq, rq)) {
        // The copy resumes after the tokens the marker consumed.
        start = static_cast<size_t>(parser->CurrPos());
      } else {
        // Not a marker: the colon and whatever followed it stay as written.
        start = colon;
      }
      continue;
    }
    // Bracket depth is tracked by lexeme, since the lexer may report brackets either as symbols or
    // as their own codes.
    if (code == LexSymbol || code == lxLeftSqBracket || code == lxRightSqBracket) {
      const UString& l = parser->Lexem();
      if (l == u"[")
        ++bracketDepth;
      else if (l == u"]" && bracketDepth > 0)
        --bracketDepth;
    }
    // Only the first keyword sets the kind; a later RETURNING can still upgrade INSERT or UPDATE.
    if (FParsedSQLType == qtUnknown) {
      switch (code) {
        case lxSELECT:
        case lxWITH: FParsedSQLType = qtSelect; break;
        case lxINSERT: FParsedSQLType = qtInsert; break;
        case lxUPDATE: FParsedSQLType = qtUpdate; break;
        case lxDELETE: FParsedSQLType = qtDelete; break;
        default:
          if (info->IsCursorSQLType(code)) FParsedSQLType = qtCursor;
      }
    } else if (code == lxRETURNING && info->DetectReturningSQLType()) {
      if (FParsedSQLType == qtInsert)
        FParsedSQLType = qtInsertReturning;
      else if (FParsedSQLType == qtUpdate)
        FParsedSQLType = qtUpdateReturning;
    }
  } while (code != LexEnd);
  // Copies whatever follows the last marker.
  if (start < sql.size()) builder.append(sql, start, UString::npos);
  return builder;
}

bool TCRCommand::ParseSQLParam(UString& builder, TSQLParser& parser, const UString& sql, TParamDescs* params,
                               const UString& renamePrefix, int32_t prevCode, char16_t leftQuote, char16_t rightQuote) {
  int32_t code = parser.GetNextToken();
  bool at = false;
  // The form ":@name" keeps the '@' in the name.
  if (code == LexAt) {
    at = true;
    code = parser.GetNextToken();
  }
  // Identifiers, numbers and keyword codes (100 and above) may name a marker, unless the subclass
  // hook IsNotParamMarker vetoes it. On false the caller copies from the colon, so the tokens read
  // here stay in the text.
  if (!((code == LexIdentifier || code == LexNumber || code >= 100) && !IsNotParamMarker(code, prevCode))) return false;
  UString name = parser.Lexem();
  if (code >= 100) {
    // Keywords come back upper-cased; a name keeps the letters it was written with.
    size_t end = static_cast<size_t>(parser.CurrPos());
    // The name is taken from the source text ending at the lexer's position, so its original case
    // is kept.
    name = sql.substr(end - name.size(), name.size());
  }
  if (at) name.insert(name.begin(), u'@');
  // A number followed directly by an identifier forms one name, e.g. ":1abc" gives "1abc";
  // otherwise the extra token is pushed back.
  if (code == LexNumber) {
    if (parser.GetNextToken() == LexIdentifier)
      name += parser.Lexem();
    else
      parser.Back();
  }
  // A quoted name loses its quotes, e.g. with double quotes ":\"My Name\"" gives My Name.
  if (name.size() >= 2 && name.front() == leftQuote && name.back() == rightQuote)
    name = name.substr(1, name.size() - 2);
  if (params) {
    TParamDesc* param = nullptr;
    // When scanning, every marker adds a descriptor, even a repeated name.
    if (FScanParams) {
      param = AddParam();
      param->SetName(name);
    } else if (params->Count() > FParamsInfo->Count()) {
      // A name the caller did not supply gets no descriptor (not an assertion).
      param = params->FindParam(name);
    }
    // Positions are 1-based: with builder "a = " (size 4) the marker spans [5, 6).
    int32_t position = static_cast<int32_t>(builder.size()) + 1;
    builder += u'?';
    AddParamPosition(this, name, position, static_cast<int32_t>(builder.size()) + 1, param);
    // Lets a subclass append to the text sent right after the '?'.
    AfterParamMarker(builder, parser, param);
  } else {
    // Without a descriptor list, the marker is renamed with the prefix and not replaced by '?'.
    builder += renamePrefix;
    builder += name;
  }
  return true;
}

void TCRCommand::ParseSQLType() { ParseSQLType(FSQL); }

void TCRCommand::ParseSQLType(const UString& sql) {
  // The same text as the last one read reuses its kind without lexing.
  if (FKindRead != qtUnparsed && SameUnits(sql, FKindReadFor)) {
    FParsedSQLType = FKindRead;
    return;
  }
  // The cache is cleared first, so an exception while lexing leaves no stale kind.
  FKindRead = qtUnparsed;
  InternalParseSQLType(sql);
  FKindReadFor = sql;
  FKindRead = FParsedSQLType;
}

namespace {

// A text that names INSERT, UPDATE, DELETE or MERGE anywhere outside strings
// and comments (UPDATE after FOR or KEY locks rows only).
bool NamesWrite(TParser& parser) {
  UString previous;
  for (int32_t code; (code = parser.GetNextToken()) != LexEnd;) {
    UString word = AsciiUpperCase(parser.Lexem());
    if (code == lxINSERT || code == lxDELETE || word == u"MERGE") return true;
    // E.g. "SELECT ... FOR UPDATE" or "FOR NO KEY UPDATE" only locks rows and does not count as a
    // write.
    if (code == lxUPDATE && previous != u"FOR" && previous != u"KEY") return true;
    previous = std::move(word);
  }
  return false;
}

}  // namespace

void TCRCommand::InternalParseSQLType(const UString& sql) {
  FParsedSQLType = qtUnknown;
  TSQLInfo* info = GetSQLInfo();
  auto parser = MakeLexer(GetParserClass(), sql, true);
  int32_t code = parser->GetNextToken();
  if (code == lxWITH) {
    // The statement after the common table expressions decides: a WITH
    // that inserts, updates or deletes is no query.
    code = parser->ToLexem({lxSELECT, lxINSERT, lxUPDATE, lxDELETE});
    // No such keyword was found, so the WITH statement is treated as a query.
    if (code == LexEnd) code = lxWITH;
    // A query whose expressions write cannot be declared as a cursor: like
    // other texts that return rows but are no plain query, it is read whole.
    if (code == lxSELECT || code == lxWITH) {
      // A fresh lexer is used because the first one has already moved past the text; on a write,
      // the kind stays qtUnknown.
      auto again = MakeLexer(GetParserClass(), sql, true);
      if (NamesWrite(*again)) return;
    }
  }
  switch (code) {
    case lxSELECT: {
      FParsedSQLType = qtSelect;
      // INTO met before FROM gives qtSelectInto; neither keyword gives qtSelectProc.
      int32_t found = parser->ToLexem({lxFROM, lxINTO});
      if (found == lxINTO)
        FParsedSQLType = qtSelectInto;
      else if (found != lxFROM)
        FParsedSQLType = qtSelectProc;
      break;
    }
    case lxWITH: FParsedSQLType = qtSelect; break;
    case lxINSERT:
    case lxUPDATE:
      FParsedSQLType = code == lxINSERT ? qtInsert : qtUpdate;
      // A RETURNING anywhere after INSERT or UPDATE upgrades the kind, when the database's SQL
      // info supports it.
      if (info->DetectReturningSQLType() && parser->ToLexem(lxRETURNING) == lxRETURNING)
        FParsedSQLType = code == lxINSERT ? qtInsertReturning : qtUpdateReturning;
      break;
    case lxDELETE: FParsedSQLType = qtDelete; break;
    default:
      if (info->IsCursorSQLType(code)) FParsedSQLType = qtCursor;
  }
}

bool TCRCommand::IsValidBatchSQL() {
  // The kind is detected lazily, the first time it is needed after SetSQL.
  if (FParsedSQLType == qtUnparsed) ParseSQLType();
  switch (FParsedSQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning: return true;
    default: return false;
  }
}

TParamDesc* TCRCommand::AddParam() {
  // The descriptor comes from the kind's factory, points back to this command and is owned by
  // FParams.
  auto param = GetParamDescClass()();
  param->FCommand = this;
  TParamDesc* p = param.get();
  FParams->Add(std::move(param));
  return p;
}

// The base command cannot take a cursor.
void TCRCommand::SetCursor(TCRCursor*) { throw Exception(SOperationNotSupported); }

bool TCRCommand::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case propScanParams: {
      bool v = value.AsBoolean();
      if (v != FScanParams) {
        FScanParams = v;
        // Switching scanning on while a text is set rescans it, so descriptors are built for its
        // markers.
        if (v && !FUserSQL.empty()) ParseSQL();
      }
      return true;
    }
    case propDisableParamScan: FDisableParamScan = value.AsBoolean(); return true;
    case propQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case propEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case propEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case propBatchIters: FBatchIters = value.AsInteger(); return true;
    case propBatchOffset: FBatchOffset = value.AsInteger(); return true;
    // These properties are accepted and ignored.
    case propReserved29:
    case propReserved31:
    case propParamsProcessed:
    case propCommandTimeout:
    case propReserved92: return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

bool TCRCommand::GetProp(TPropId prop, Variant& value) {
  // The value is cleared first, so an unknown property leaves no old value behind.
  value = Variant();
  switch (prop) {
    case propScanParams: value = Variant(FScanParams); return true;
    case propDisableParamScan: value = Variant(FDisableParamScan); return true;
    case propQuoteNames: value = Variant(FQuoteNames); return true;
    case propReserved29: value = Variant(true); return true;
    case propReserved32:
    case propReserved40:
    case propReserved92: value = Variant(false); return true;
    case propParamsProcessed: value = Variant(FParamsProcessed); return true;
    case propCommandTimeout: value = Variant(int32_t(0)); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

TDAParamInfo* AddParamPosition(TCRCommand* command, const UString& paramName, int32_t startPosition,
                               int32_t endPosition, TParamDesc* paramRef) {
  auto info = std::make_unique<TDAParamInfo>();
  info->ParamName = paramName;
  info->StartPosition = startPosition;
  info->EndPosition = endPosition;
  info->ParamRef = paramRef;
  TDAParamInfo* p = info.get();
  command->GetParamsInfo()->Add(std::move(info));
  return p;
}

UString GetBatchSavepointName(const TCRCommand* command) {
  char hex[17];
  // The command's address makes the name distinct per command; e.g. 0x1A2B gives
  // "SAVEPOINT_BU_0000000000001A2B". The buffer holds 16 digits and the terminator.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(command)));
  return u"SAVEPOINT_BU_" + Utf8ToUtf16(hex);
}

}  // namespace kw
