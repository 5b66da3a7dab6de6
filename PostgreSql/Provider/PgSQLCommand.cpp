#include "PostgreSql/Provider/PgSQLCommand.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <tuple>
#include <utility>
#include <unordered_map>

#include "Common/Provider/CRTransaction.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRParser.h"
#include "Platform/SqlStatements.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "PostgreSql/Protocol/PgTypeOids.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgProcInfo.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgRead.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLInfo.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

namespace {

std::unique_ptr<TCRCommand> NewPgSQLCommand() { return CRCreate<TPgSQLCommand>(); }

bool HasInputPart(TParamDirection d) { return d == pdUnknown || d == pdInput || d == pdInputOutput; }
bool HasOutputPart(TParamDirection d) { return d == pdOutput || d == pdInputOutput || d == pdResult; }

bool IsSymbolLexem(TSQLParser& p, int32_t code, char16_t ch) {
  return (code == LexSymbol || TParser::IsSymbolCode(code)) && p.Lexem().size() == 1 && p.Lexem()[0] == ch;
}

// The largest number of parameters one Bind may carry.
constexpr int32_t kMaxBindParams = 65535;

}  // namespace

// ====================================================================== parameters

void TPgSQLParamDesc::SetNull(bool value) {
  FIsNull = value;
  if (FData.VarType() != varByRef && FArraySize == 1 && !FArray) FData = Variant();
}

TPgCursor* TPgSQLParamDesc::GetAsCursor() {
  if (FData.VarType() != varByRef) return nullptr;
  auto* obj = static_cast<TSharedObject*>(FData.AsObject());
  if (!obj) return nullptr;
  auto* cursor = dynamic_cast<TPgCursor*>(obj);
  if (!cursor) throw EInvalidCast("Invalid class typecast");
  return cursor;
}

void TPgSQLParamDesc::SetAsCursor(TPgCursor* value) { SetObject(value); }

void TPgSQLParamDesc::AdoptObject(TSharedObject* obj) {
  SetObject(obj);
  if (FOwnedObject != obj) TSharedObject::Free(FOwnedObject);
  FOwnedObject = obj;
}

TPgSQLParamDesc::~TPgSQLParamDesc() {
  FData = Variant();
  TSharedObject::Free(FOwnedObject);
}

std::unique_ptr<TParamDesc> NewPgSQLParamDesc() { return CRCreate<TPgSQLParamDesc>(); }

// ====================================================================== life

const TCRCommandClass& PgSQLCommandClass() {
  static const TCRCommandClass cls = {NewPgSQLCommand, NewPgSQLInfo, NewPgLexer, NewTableInfo, NewPgSQLParamDesc};
  return cls;
}

const TCRCommandClass& TPgSQLCommand::GetCommandClass() { return PgSQLCommandClass(); }

TPgSQLCommand::TPgSQLCommand() : FCursor(new TPgCursor()) { FCursorRef = FCursor; }

TPgSQLCommand::~TPgSQLCommand() {
  // A REFCURSOR in use first, so the command's own statement (and a cursor
  // connection it holds) is given back too.
  if (FCursorRef != FCursor) TSharedObject::Free(FCursorRef);
  FCursorRef = FCursor;
  try {
    if (GetPrepared()) Unprepare();
  } catch (...) {}
  FCursorRef = nullptr;
  if (FCursor) {
    if (FConnection && FConnection->GetProtocol() && FCursor->StmtHandle())
      FConnection->GetProtocol()->DetachStmt(FCursor->StmtHandle());
    FCursor->Release();
  }
}

void TPgSQLCommand::SetConnection(TCRConnection* value) {
  if (value == FConnection) return;
  TCRCommand::SetConnection(value);
  FConnection = static_cast<TPgSQLConnection*>(value);
  FUsedConnection = FConnection;
  if (TPgRead* read = Read()) read->Forget();
}

void TPgSQLCommand::ConnectionGone(TCRConnection* connection) {
  TCRCommand::ConnectionGone(connection);
  if (connection == FConnection) {
    FConnection = nullptr;
    FUsedConnection = nullptr;
    if (TPgRead* read = Read()) read->OwnerGone();
    FCursorRef->SetState(csInactive);
    FCursorRef->FreeStatement();
  }
}

void TPgSQLCommand::SessionReset() {
  // A statement on the cursor session lives on: only the connection's own
  // session was opened again.
  TPgRead* read = Read();
  if (read && read->OnSession()) return;
  // The failure the statement's result ended with, which its reader has
  // not reached yet, stays the reader's (after the rows it holds).
  if (TPgSQLStatement* stmt = GetStatement(); stmt && stmt->FPendingFailure && read)
    read->Fail(std::exchange(stmt->FPendingFailure, nullptr));
  // The server-side statements and cursors went with the old session. A
  // prepared command stays prepared: its statement, gone from the server,
  // is prepared again at its next run (as explicitly as it was), once.
  if (FCursorRef != FCursor) SetCursor(nullptr);
  if (GetPrepared()) {
    FCursor->SetState(csPrepared);
    if (TPgSQLStatement* stmt = GetStatement()) stmt->FPrepared = false;
  } else {
    FCursor->SetState(csInactive);
    FCursor->FreeStatement();
    FInParamRefs.clear();
    FExplicitlyPrepared = false;
  }
  if (FBatchCommand) FBatchCommand->SessionReset();
}

TCursorState TPgSQLCommand::GetCursorState() { return FCursorRef->State(); }
void TPgSQLCommand::SetCursorState(TCursorState value) { FCursorRef->SetState(value); }
bool TPgSQLCommand::GetPrepared() { return GetCursorState() > csParsed; }
TCRCursor* TPgSQLCommand::GetCursor() { return FCursorRef; }
TPgSQLStatement* TPgSQLCommand::GetStatement() const { return FCursorRef->StmtHandle(); }

void TPgSQLCommand::SetCursor(TCRCursor* value) {
  if (value == FCursorRef) return;
  if (FCursorRef != FCursor) FCursorRef->Release();
  if (value) {
    auto* cursor = dynamic_cast<TPgCursor*>(value);
    if (!cursor) throw EInvalidCast("Invalid class typecast");
    cursor->AddRef();
    FCursorRef = cursor;
    FNativePreparation = cursor->State() < csPrepared;
    FExplicitlyPrepared = !FNativePreparation;
  } else {
    FCursorRef = FCursor;
  }
}

TPgSQLConnection* TPgSQLCommand::CheckConnection() const {
  if (!FConnection) throw Exception(UString(SConnectionNotDefined));
  FConnection->GetInternalTransaction()->CheckNotLost();
  return FConnection;
}

// ====================================================================== properties

bool TPgSQLCommand::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propCommandTimeout: FCommandTimeout = value.AsInteger(); return true;
    case propForceSimpleProtocol: FForceSimpleProtocol = value.AsBoolean(); return true;
    case propOIDAsInt: FOIDAsInt = value.AsBoolean(); return true;
    case propUseParamTypes: FUseParamTypes = value.AsBoolean(); return true;
    case propFieldsAsText: FFieldsAsText = value.AsBoolean(); return true;
    case propDistinctParams: {
      bool v = value.AsBoolean();
      if (v != FDistinctParams) {
        FDistinctParams = v;
        if (!FUserSQL.empty()) SetSQL(FUserSQL);
      }
      return true;
    }
    default: return TCRCommand::SetProp(prop, value);
  }
}

bool TPgSQLCommand::GetProp(TPropId prop, Variant& value) {
  value = Variant();
  switch (prop) {
    case propCommandTimeout: value = Variant(FCommandTimeout); return true;
    case propRowsAffected: value = Variant(FRowsAffected); return true;
    case propLastInsertId: value = Variant(FLastInsertOID); return true;
    case propForceSimpleProtocol: value = Variant(FForceSimpleProtocol); return true;
    case propOIDAsInt: value = Variant(FOIDAsInt); return true;
    case propUseParamTypes: value = Variant(FUseParamTypes); return true;
    case propFieldsAsText: value = Variant(FFieldsAsText); return true;
    case propDistinctParams: value = Variant(FDistinctParams); return true;
    default: return TCRCommand::GetProp(prop, value);
  }
}

// ====================================================================== SQL text

namespace {

// How the session's server reads '...' (a backslash escapes in it with
// standard_conforming_strings off); as a modern server does without one.
bool StandardStrings(TPgSQLConnection* connection) {
  return !connection || connection->GetSQLInfo()->GetStandardConformingStrings();
}

}  // namespace

bool TPgSQLCommand::ReadingHolds(const UString& value) const {
  if (FReadVersion != GetSQLVersion() || FParsedSQLType == qtUnparsed || FReadScs != StandardStrings(FConnection) ||
      !SameUnits(value, FUserSQL))
    return false;
  // Without markers only a scan that drops the parameters reads otherwise.
  if (FParamsInfo->Count() == 0) return !FScanParams || FParams->Count() == 0;
  // Markers bound to no parameter are bound to none again while no
  // parameter has a name to bind them by; scanned or rewritten ones are
  // bound to the parameters anew.
  if (FScanParams || FDisableParamScan) return false;
  for (int32_t i = 0; i < FParamsInfo->Count(); ++i)
    if (FParamsInfo->Items(i)->ParamRef) return false;
  if (FDistinctParams)
    for (int32_t i = 0; i < FParams->Count(); ++i)
      if (!FParams->Items(i)->GetName().empty()) return false;
  return true;
}

void TPgSQLCommand::SetSQL(const UString& value) {
  // The same text again, unprepared, read the same way: what the last call
  // made of it holds.
  if (!GetPrepared() && ReadingHolds(value)) {
    FBatchIters = 1;
    FBatchOffset = 0;
    return;
  }
  // A statement prepared for the old text (and its parameter references)
  // must not outlive it.
  if (GetPrepared() && FCursorRef == FCursor) Unprepare();
  FProcCallEnd = -1;
  FReadVersion = 0;
  TCRCommand::SetSQL(value);
  if (FParsedSQLType == qtUnparsed) ParseSQLType();
  if (FDisableParamScan && !FBatchOwner && FParams->Count() > 0) RewriteQuestionMarkers();
  FReadVersion = GetSQLVersion();
  FReadScs = StandardStrings(FConnection);
}

std::unique_ptr<TPgParser> TPgSQLCommand::TextLexer(const UString& sql) const {
  // Every lexeme, blanks and comments too, read the way this session's
  // server reads strings.
  auto parser = TPgParser::Create(sql);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  if (FConnection) parser->SetStandardConformingStrings(FConnection->GetSQLInfo()->GetStandardConformingStrings());
  return parser;
}

namespace {

// The statement commits the transaction (COMMIT, END, PREPARE TRANSACTION,
// COMMIT AND CHAIN).
bool Commits(const TSqlStatement& statement) {
  const TSqlTransactionEffect effect = TransactionEffect(statement);
  return effect == TSqlTransactionEffect::Commits ||
         (effect == TSqlTransactionEffect::Chains && (statement.First == u"COMMIT" || statement.First == u"END"));
}

}  // namespace

void TPgSQLCommand::RewriteQuestionMarkers() {
  // A text taken as it stands with parameters (the simple loader writes "?"
  // for each): the markers become "$n", bound to the parameters in order.
  FParamsInfo->Clear();
  if (FSQL.find(u'?') == UString::npos) return;
  auto parser = TextLexer(FSQL);
  UString out;
  out.reserve(FSQL.size() + 16);
  size_t start = 0;
  int32_t n = 0;
  int32_t code;
  while ((code = parser->GetNextToken()) != LexEnd) {
    if (code != lxQuestion && !IsSymbolLexem(*parser, code, u'?')) continue;
    size_t at = static_cast<size_t>(parser->CurrPos()) - 1;
    out.append(FSQL, start, at - start);
    TParamDesc* param = n < FParams->Count() ? FParams->Items(n) : nullptr;
    int32_t startPos = static_cast<int32_t>(out.size()) + 1;
    out += u"$" + IntToStr(++n);
    AddParamPosition(this, param ? param->GetName() : UString(), startPos, static_cast<int32_t>(out.size()) + 1, param);
    start = at + 1;
  }
  out.append(FSQL, start, UString::npos);
  SetSentSQL(std::move(out));
}

UString TPgSQLCommand::ParseSQL(const UString& sql, TParamDescs* params, const UString&) {
  KW_ASSERT(params != nullptr, "ParseSQL without parameters");
  FParamsInfo->Clear();
  if (FScanParams) params->Clear();
  ParseSQLType(sql);
  FLeftmostBracket = FRightmostBracket = 0;
  FValuesLeft = FValuesRight = 0;
  FValuesSpliceable = false;
  // Without a ":" there is no marker: the text stays as it is.
  if (sql.find(u':') == UString::npos) return sql;

  auto parser = TextLexer(sql);

  // Parameters by name (ASCII case folded) and their numbers, so long
  // texts with many markers are rewritten in linear time.
  std::unordered_map<UString, std::pair<TParamDesc*, int32_t>> byName;
  for (int32_t i = 0; i < params->Count(); ++i)
    byName.emplace(AsciiUpperCase(params->Items(i)->GetName()), std::make_pair(params->Items(i), i + 1));

  UString out;
  out.reserve(sql.size() + sql.size() / 2);
  size_t start = 0;  // first character of sql not yet copied
  int32_t depth = 0, squareDepth = 0;
  int32_t prevCode = LexEnd;  // the previous lexeme that is no blank or comment
  UString prevLexem;
  // VALUES bookkeeping: 0 none yet, 1 VALUES seen, 2 inside its list, 3 list closed
  int valuesState = 0;
  bool spliceable = true;
  bool afterList = false;
  bool returning = false;  // RETURNING follows the list: what comes after is its
  auto flush = [&](size_t upTo) {
    out.append(sql, start, upTo - start);
    start = upTo;
  };

  int32_t code;
  while ((code = parser->GetNextToken()) != LexEnd) {
    if (code == LexBlank || code == LexComment) continue;
    const size_t end = static_cast<size_t>(parser->CurrPos());
    if (code == lxColon) {
      const size_t colon = end - 1;
      // An array slice a[1:2] or a[lo:hi]: no marker.
      const bool slice = squareDepth > 0 && (prevCode == LexNumber || prevCode == LexIdentifier ||
                                             (prevCode == LexSymbol && (prevLexem == u"]" || prevLexem == u")")) ||
                                             prevCode == lxRightBracket);
      int32_t next = parser->GetNextToken();
      const bool marker = !slice && (next == LexIdentifier || next == LexNumber || next >= 100);
      if (!marker) {
        // A "::" cast or anything else: copied as written.
        if (next == LexEnd) break;
        prevCode = next;
        prevLexem = parser->Lexem();
        continue;
      }
      const size_t nameEnd = static_cast<size_t>(parser->CurrPos());
      UString name = sql.substr(colon + 1, nameEnd - colon - 1);
      if (name.size() >= 2 && name.front() == u'"' && name.back() == u'"') name = name.substr(1, name.size() - 2);
      flush(colon);
      start = nameEnd;
      TParamDesc* param = nullptr;
      int32_t number = 0;
      if (FDistinctParams) {
        auto it = byName.find(AsciiUpperCase(name));
        if (it != byName.end()) std::tie(param, number) = it->second;
      }
      if (!param && FScanParams) {
        param = AddParam();
        param->SetName(name);
        number = params->Count();
        byName.emplace(AsciiUpperCase(name), std::make_pair(param, number));
      }
      if (!param) number = FParamsInfo->Count() + 1;
      int32_t startPos = static_cast<int32_t>(out.size()) + 1;
      out += u"$" + IntToStr(number);
      AddParamPosition(this, name, startPos, static_cast<int32_t>(out.size()) + 1, param);
      if (valuesState != 2) spliceable = false;
      prevCode = next;
      prevLexem = name;
      continue;
    }
    if (code == lxLeftBracket) {
      if (depth == 0) {
        flush(end);
        FLeftmostBracket = static_cast<int32_t>(out.size());
        if (valuesState == 1) {
          valuesState = 2;
          FValuesLeft = FLeftmostBracket;
        } else if (valuesState == 3) {
          spliceable = false;
        }
      }
      ++depth;
    } else if (code == lxRightBracket) {
      if (depth > 0 && --depth == 0) {
        flush(end);
        FRightmostBracket = static_cast<int32_t>(out.size());
        if (valuesState == 2) {
          valuesState = 3;
          FValuesRight = FRightmostBracket;
          afterList = true;
        }
      }
    } else if (code == LexSymbol || TParser::IsSymbolCode(code)) {
      const UString& l = parser->Lexem();
      if (l == u"[")
        ++squareDepth;
      else if (l == u"]" && squareDepth > 0)
        --squareDepth;
      else if (depth == 0 && valuesState == 3 && !returning && l != u";")
        spliceable = false;
    } else if (depth == 0) {
      if (code == lxVALUES) {
        if (valuesState != 0) spliceable = false;
        valuesState = 1;
      } else if (valuesState == 1) {
        spliceable = false;  // VALUES not followed by its list (DEFAULT VALUES, ...)
      } else if (valuesState == 3 && afterList) {
        // Only RETURNING may follow the list (ON CONFLICT, a second row, ...).
        if (code == lxRETURNING)
          returning = true;
        else
          spliceable = false;
        afterList = false;
      }
    }
    prevCode = code;
    prevLexem = parser->Lexem();
  }
  flush(sql.size());
  FValuesSpliceable = spliceable && valuesState == 3 &&
                      (FParsedSQLType == qtInsert || FParsedSQLType == qtInsertReturning) && FParamsInfo->Count() > 0;
  return out;
}

const TPgSQLCommand::TStatementsRead& TPgSQLCommand::StatementsRead() const {
  TStatementsRead& r = FStatementsRead;
  const bool scs = StandardStrings(FConnection);
  if (r.Version == GetSQLVersion() && r.Scs == scs) return r;
  r = TStatementsRead();
  TSqlStatements statements(FSQL, scs);
  uint32_t place = 0;
  for (TSqlStatement statement; statements.Next(statement); ++place) {
    const TSqlTransactionEffect effect = TransactionEffect(statement);
    r.Controls |= effect != TSqlTransactionEffect::None && effect != TSqlTransactionEffect::Begins;
    if (Commits(statement)) r.CommitsAt.push_back(place);
  }
  r.Several = place > 1;
  r.Version = GetSQLVersion();
  r.Scs = scs;
  return r;
}

// Only the command's own text counts (not a cursor's FETCH).
bool TPgSQLCommand::HasSeveralStatements() { return FCursorRef == FCursor && StatementsRead().Several; }
bool TPgSQLCommand::ControlsTransaction() const { return FCursorRef == FCursor && StatementsRead().Controls; }

bool TPgSQLCommand::CommitsAt(uint32_t place) {
  if (FCursorRef != FCursor) return false;
  const std::vector<uint32_t>& at = StatementsRead().CommitsAt;
  return std::binary_search(at.begin(), at.end(), place);
}

const UString& TPgSQLCommand::GetStatementText() const {
  static const UString kNone;
  if (FCursorRef == FCursor) return FSQL;
  auto* ref = dynamic_cast<TPgRefCursor*>(FCursorRef);
  return ref ? ref->CursorName() : kNone;
}

TParsedSQLType TPgSQLCommand::GetEffectiveSQLType() const { return FCursorRef != FCursor ? qtCursor : FParsedSQLType; }

// ====================================================================== path

bool TPgSQLCommand::UseSimpleProtocol() const {
  if (FForceSimpleProtocol) return true;
  if (!FConnection) return true;
  if (FConnection->GetRedshiftConnection() && FRecordSet &&
      (FRecordSet->GetUniDirectional() || !FRecordSet->GetFetchAll()))
    return true;
  if (FBatchCommand) {
    TParsedSQLType t = GetEffectiveSQLType();
    if (t != qtInsert && t != qtInsertReturning) return true;
  }
  const TProtocolVersion v = FConnection->GetProtocolVersion();
  if (v == pv20) return true;
  if (FRecordSet && FRecordSet->GetCursorWithHold() && !FRecordSet->GetFetchAll()) return true;
  if (v == pvAuto && !FExplicitlyPrepared && !(FRecordSet && FRecordSet->GetExplicitlyPrepared())) return true;
  return false;
}

int16_t TPgSQLCommand::GetFormatCode(uint16_t dataType, int32_t, bool isColumn) const {
  if ((isColumn && FFieldsAsText) || UseSimpleProtocol()) return 0;
  switch (dataType) {
    case fdtUnknown:
    case fdtString:
    case fdtGuid:
    case fdtPgVoid:
    case fdtPgName:
    case fdtPgChar:
    case fdtPgBit:
    case fdtPgVarBit: return 0;
    case fdtObject: return FConnection && FConnection->GetEnableComposites() ? 1 : 0;
    case fdtPgInterval:
      // A parameter goes as text, for the server to read a caller's text.
      return !isColumn || (FConnection && FConnection->GetIntervalAsString()) ? 0 : 1;
    case fdtPgPoint:
    case fdtPgLSeg:
    case fdtPgBox:
    case fdtPgPath:
    case fdtPgPolygon:
    case fdtPgCircle: return FConnection && FConnection->GetEnableGeometrics() ? 1 : 0;
    default: return 1;
  }
}

void TPgSQLCommand::BeginImplicitTransaction() {
  // AutoCommit off: statements outside a transaction open one, which stays
  // open until the application commits or rolls back.
  if (FInternal || FBatchOwner || !FConnection || FConnection->FAutoCommit || !FConnection->GetConnected()) return;
  if (FConnection->GetInTransaction()) return;
  FConnection->GetInternalTransaction()->StartTransaction();
}

bool TPgSQLCommand::WantsCursorConnection() {
  if (GetEffectiveSQLType() != qtSelect || !FRecordSet) return false;
  // A cursor is declared for one statement: a text of several is read
  // whole. The cursor session serves one reader at a time: while another
  // holds it, the rows come whole on the connection's own session.
  return (FConnection->GetRedshiftConnection() ||
          (!FRecordSet->GetFetchAll() && !FRecordSet->GetCursorWithHold() && !FConnection->GetInTransaction() &&
           (Read()->HoldsSession() || FConnection->CursorSessionFree()))) &&
         !HasSeveralStatements();
}

void TPgSQLCommand::ChooseUsedConnection() {
  FUsedConnection = FConnection;
  TPgRead* read = Read();
  if (!read) return;
  read->LeaveSession();
  if (WantsCursorConnection()) FUsedConnection = read->TakeSession(*FConnection);
}

void TPgSQLCommand::ReadyUsedConnection() {
  if (!GetPrepared() || !UsesOwnCursor()) return;
  // A statement prepared for the other session (a transaction began or
  // ended since, the cursor session is taken) or for a cursor session since
  // replaced is prepared again.
  TPgRead* read = Read();
  if (!read) return;
  const bool wanted = WantsCursorConnection();
  if (wanted != read->OnSession() || (wanted && read->SessionMoved(*FConnection))) PrepareAgain();
  // The reader's own transaction there, ended with the reader.
  if (read->OnSession() && !read->HoldsSession()) read->Begin();
}

void TPgSQLCommand::PrepareAgain() {
  const bool keep = FExplicitlyPrepared;
  // How its reader fetches is the reader's, not the statement's.
  std::optional<std::tuple<bool, bool, int32_t>> fetching;
  if (const TPgSQLStatement* stmt = GetStatement())
    fetching.emplace(stmt->FFetchAll, stmt->FWithHold, stmt->FFetchSize);
  Unprepare();
  FExplicitlyPrepared = keep;
  Prepare();
  if (TPgSQLStatement* stmt = GetStatement(); stmt && fetching)
    std::tie(stmt->FFetchAll, stmt->FWithHold, stmt->FFetchSize) = *fetching;
}

TPgRead* TPgSQLCommand::Read() const { return FRecordSet ? &FRecordSet->Read() : nullptr; }

void TPgSQLCommand::EndCursorTransaction(bool commit) {
  if (TPgRead* read = Read()) read->End(commit);
}

void TPgSQLCommand::RollBackCursorTransaction() noexcept {
  if (TPgRead* read = Read()) read->RollBack();
}

void TPgSQLCommand::GiveBackCursorConnection() {
  FUsedConnection = FConnection;
  if (TPgRead* read = Read()) read->GiveBack();
}

void TPgSQLCommand::RaiseServerError(TPgSQLConnection* carrier, const EPgError& e) {
  if (!carrier) carrier = FConnection;
  if (!carrier) throw EPgError(e);
  carrier->RaiseProtocolError(e);
}

// ====================================================================== prepare

void TPgSQLCommand::CountParams() {
  FInParamsCount = FOutParamsCount = 0;
  FInParamRefs.clear();
  const bool extended = !UseSimpleProtocol();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    TParamDesc* p = FParams->Items(i);
    if (SendsParam(i)) {
      ++FInParamsCount;
      if (extended) FInParamRefs.push_back(p);
    }
    if (HasOutputPart(p->GetParamType())) {
      ++FOutParamsCount;
      // A REFCURSOR output gets its (empty) cursor value before it runs, so
      // the record set can follow it.
      auto* pp = dynamic_cast<TPgSQLParamDesc*>(p);
      if (pp && p->GetDataType() == fdtCursor && !pp->GetAsCursor()) pp->AdoptObject(new TPgRefCursor());
    }
  }
}

bool TPgSQLCommand::ParamKindsChanged() const {
  int32_t in = 0, out = 0;
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    if (SendsParam(i)) ++in;
    if (HasOutputPart(FParams->Items(i)->GetParamType())) ++out;
  }
  return in != FInParamsCount || out != FOutParamsCount;
}

void TPgSQLCommand::DescribeStatementParams() {
  TPgSQLStatement* stmt = GetStatement();
  TPgSQLItemDescs& descs = FUsedConnection->GetProtocol()->DescribeParams(stmt);
  // A batch statement numbers the rows' markers on: its owner binds them.
  if (!FBatchOwner && static_cast<int32_t>(descs.size()) != FInParamsCount) throw Exception(UString(SInvalidParams));
  FDateTimeMarkers.clear();
  for (size_t i = 0; i < descs.size(); ++i) {
    const uint16_t type = TPgSQLTypes::GetInternalType(descs[i].TypeOid);
    descs[i].FormatCode = GetFormatCode(type, descs[i].TypeModifier, false);
    if (TPgBufferConverter::IsDateTimeType(type)) FDateTimeMarkers.push_back(int32_t(i));
    if (!FBatchOwner)
      if (auto* p = dynamic_cast<TPgSQLParamDesc*>(FInParamRefs[i])) p->FTypeOID = descs[i].TypeOid;
  }
}

void TPgSQLCommand::DescribeStatementFields() {
  TPgSQLItemDescs& fields = FUsedConnection->GetProtocol()->DescribeFields(GetStatement());
  for (TPgSQLItemDesc& f : fields) {
    const uint16_t type = TPgSQLTypes::GetInternalType(f.TypeOid);
    // Output parameters read a numeric as its text (ReadOutParams).
    f.FormatCode = type == fdtPgNumeric && FOutParamsCount > 0 ? int16_t(0) : GetFormatCode(type, f.TypeModifier, true);
  }
}

bool TPgSQLCommand::StatementSessionGone() const {
  const TPgRead* read = Read();
  return read && read->SessionReplaced();
}

void TPgSQLCommand::UnprepareStatement() {
  TPgSQLStatement* stmt = GetStatement();
  if (!stmt) return;
  stmt->FPrepared = false;
  if (FUsedConnection && FUsedConnection->GetProtocol() && !StatementSessionGone())
    FUsedConnection->GetProtocol()->UnPrepareStmt(stmt);
}

void TPgSQLCommand::Prepare() {
  const TCursorState state = GetCursorState();
  if (state > csPrepared) return;
  if (state != csInactive && GetStatement() && GetStatement()->FPrepared) return;
  CheckConnection();
  BeginImplicitTransaction();
  ChooseUsedConnection();
  try {
    if (FCursorRef == FCursor) {
      if (std::all_of(FSQL.begin(), FSQL.end(), [](char16_t c) { return c <= u' '; }))
        throw Exception(UString(SEmptySQLStatement));
    } else if (!FUsedConnection->GetInTransaction()) {
      throw Exception(UString(SRefCursorNeedTransaction));
    }
    CountParams();
    FCursorRef->CreateStatement();
    GetStatement()->FSensitive = FSensitive;
    if (!UseSimpleProtocol()) {
      TPgSQLProtocol* protocol = FUsedConnection->GetProtocol();
      if (!protocol) throw Exception(UString(SConnectionIsClosed));
      std::vector<int32_t> types;
      if (FUseParamTypes && FCursorRef == FCursor)
        for (TParamDesc* p : FInParamRefs)
          types.push_back(TPgSQLTypes::DataTypeToOID(p->GetDataType(), p->GetSubDataType()));
      TPgSQLStatement* stmt = GetStatement();
      try {
        FUsedConnection->NoteRequestSent();
        protocol->PrepareStmt(stmt, GetStatementText(), GetEffectiveSQLType(), types);
        stmt->FPrepared = true;
        DescribeStatementParams();
        DescribeStatementFields();
      } catch (...) {
        try {
          if (FUsedConnection->GetProtocol() && stmt->FPrepared) UnprepareStatement();
        } catch (...) {}
        FCursorRef->FreeStatement();
        throw;
      }
      FUsedConnection->SyncSessionState();
    }
    SetCursorState(csPrepared);
  } catch (const EPgError& e) {
    TPgSQLConnection* carrier = FUsedConnection;
    RollBackCursorTransaction();
    GiveBackCursorConnection();
    RaiseServerError(carrier, e);
  } catch (...) {
    RollBackCursorTransaction();
    GiveBackCursorConnection();
    throw;
  }
}

void TPgSQLCommand::Unprepare() {
  if (FCursorRef != FCursor && !FNativePreparation) return;
  FInParamRefs.clear();
  // A failure to close on the server still frees everything here.
  std::exception_ptr failure;
  if (GetPrepared()) {
    TPgSQLStatement* stmt = GetStatement();
    TPgSQLProtocol* protocol = FUsedConnection ? FUsedConnection->GetProtocol() : nullptr;
    try {
      CloseStatement();
      if (stmt && stmt->FPrepared) UnprepareStatement();
    } catch (...) {
      failure = std::current_exception();
    }
    if (protocol && stmt) protocol->DetachStmt(stmt);
    FCursorRef->FreeStatement();
    try {
      GiveBackCursorConnection();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  FExplicitlyPrepared = false;
  TCRCommand::Unprepare();
  if (failure) std::rethrow_exception(failure);
}

void TPgSQLCommand::CloseStatement() {
  if (GetCursorState() < csBound) return;
  TPgSQLProtocol* protocol = FUsedConnection ? FUsedConnection->GetProtocol() : nullptr;
  // The failure the statement's result ended with, unread yet, is the
  // close's to tell.
  std::exception_ptr failure;
  // A statement of a cursor session since replaced died with its session:
  // its names may be another's there now. The failure its result met
  // before the session went is told all the same.
  TPgSQLStatement* stmt = GetStatement();
  if (protocol && stmt && !StatementSessionGone()) {
    try {
      protocol->EndResult(stmt);
    } catch (...) {
      failure = std::current_exception();
    }
    protocol->CloseStmt(stmt);
  } else if (stmt) {
    failure = std::exchange(stmt->FPendingFailure, nullptr);
  }
  SetCursorState(csPrepared);
  // The reader is done: its transaction on the cursor session commits (a
  // failure is raised: its work is lost), or rolls back after its
  // statement failed.
  if (!failure) return EndCursorTransaction(true);
  RollBackCursorTransaction();
  std::rethrow_exception(failure);
}

void TPgSQLCommand::BreakExec() {
  if (GetCursorState() != csInactive && FUsedConnection) FUsedConnection->BreakExec();
}

// ====================================================================== execute

void TPgSQLCommand::Execute() {
  if (GetCursorState() > csPrepared) return;
  try {
    InternalExecute();
  } catch (...) {
    if (!FRecordSet && FAfterExecute) FAfterExecute(false);
    throw;
  }
  if (!FRecordSet && FAfterExecute) FAfterExecute(true);
}

void TPgSQLCommand::InternalExecute() {
  CheckConnection();
  BeginImplicitTransaction();
  const bool autoPrepared = !GetPrepared();
  FExplicitlyPrepared = !FRecordSet && !autoPrepared;
  if (autoPrepared) {
    Prepare();
  } else {
    // A statement the session discarded since (DEALLOCATE ALL, DISCARD
    // ALL) is prepared again, as one that moved to the other road is.
    TPgSQLStatement* stmt = GetStatement();
    const TPgSQLProtocol* protocol = FUsedConnection ? FUsedConnection->GetProtocol() : nullptr;
    const bool onServer = stmt && stmt->FPrepared && (!protocol || protocol->PreparedOnServer(stmt));
    const bool simple = UseSimpleProtocol();
    if (onServer == simple) PrepareAgain();
  }
  // A prepared statement the session dropped where no answer showed it (a
  // function's DEALLOCATE ALL) is refused by name: outside a transaction
  // nothing of it ran, so it is prepared again and run once more.
  if (!ExecuteOnce(true)) {
    PrepareAgain();
    ExecuteOnce(false);
  }
  FUsedConnection->StatementRan(GetStatementText());
  FUsedConnection->SyncSessionState();
  if (autoPrepared) Unprepare();
}

bool TPgSQLCommand::ExecuteOnce(bool mayRunAgain) {
  ReadyUsedConnection();
  const TCursorState saved = GetCursorState();
  const bool simple = UseSimpleProtocol();
  TPgSQLStatement* stmt = GetStatement();
  stmt->FSensitive = FSensitive;
  try {
    ExecuteLargeObjectParams();
    TPgSQLProtocol* protocol = FUsedConnection->GetProtocol();
    if (!protocol || !protocol->Connected())
      throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, u"The connection to the server is closed");
    std::string inlined;
    const std::string_view sql = simple ? InlineSQL(inlined) : std::string_view();
    protocol->SetTimeout(FCommandTimeout);
    protocol->SetRowsAffected(stmt, 0);
    // Each commit of the text is judged by its own answer.
    stmt->FCommitsAt = TCommitsAtProc::Of<&TPgSQLCommand::CommitsAt>(this);
    FUsedConnection->NoteRequestSent();
    if (simple)
      protocol->ExecuteStmt(stmt, sql, GetEffectiveSQLType());
    else {
      ChooseValueFormats(stmt);
      protocol->BindExecutePreparedStmt(stmt, TBindParamProc::Of<&TPgSQLCommand::BindParamValue>(this));
    }
    SetCursorState(csExecuted);
    if (NeedReadOutParams() && FCommandType != ctCursor) ReadOutParams();
    if (!FRecordSet && FCommandType != ctCursor) CloseStatement();
    // Nothing reads on from a statement's result once its outputs are read
    // (the simple road learns whether rows come only once it ran).
    if (!simple && FCommandType == ctStatement) EndCursorTransaction(true);
    FLastInsertOID = protocol->LastInsertOID(stmt);
    FUsedConnection->SetLastInsertId(FLastInsertOID);
    FRowsAffected = GetEffectiveSQLType() == qtSelect ? 0 : protocol->GetRowsAffected(stmt);
  } catch (const std::exception& ex) {
    FRowsAffected = 0;
    // The failure is the session's that carried the exchange, whatever the
    // clean-up below gives back.
    TPgSQLConnection* carrier = FUsedConnection;
    // A statement that failed on the cursor session leaves none of its work.
    RollBackCursorTransaction();
    auto* pe = dynamic_cast<const EPgError*>(&ex);
    const bool dropped =
        !simple && pe && carrier && carrier->GetProtocol() && carrier->GetProtocol()->NamesPreparedStatement(*pe, stmt);
    if (simple) {
      if (GetPrepared()) {
        try {
          Unprepare();
        } catch (...) {}
      }
    } else {
      SetCursorState(saved);
      // Gone from the session: the next run prepares it anew.
      if (dropped) stmt->FPrepared = false;
    }
    if (dropped && mayRunAgain && !carrier->GetInTransaction()) return false;
    // A text that ran whole, failed for what its answers said (a commit
    // answered ROLLBACK, a setting changed under its rows), did what it did.
    if (carrier && (stmt->FAnswers.CommitRolledBack || stmt->FAnswers.RowsRefused))
      carrier->StatementRan(GetStatementText());
    if (pe) RaiseServerError(carrier, *pe);
    if (carrier) carrier->SyncSessionState();
    throw;
  }
  return true;
}

void TPgSQLCommand::ExecuteLargeObjectParams() {
  TPgValueContext* context = FUsedConnection->GetValueContext();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    const uint16_t t = FParams->Items(i)->GetDataType();
    if (t != fdtBlob && t != fdtPgLargeObject) continue;
    auto* p = dynamic_cast<TPgSQLParamDesc*>(FParams->Items(i));
    if (!p || p->GetArraySize() > 1) continue;
    if (t == fdtBlob && p->FTypeOID == PgOid::Oid && !FOIDAsInt) {
      auto* blob = dynamic_cast<TBlob*>(p->GetNull() ? nullptr : p->GetObject());
      if (!blob) continue;
      TSharedRef<TPgSQLLargeObject> lo(new TPgSQLLargeObject(context));
      lo->Assign(blob);
      lo->CreateObject();
      lo->WriteBlob();
      // The parameter now carries the new object (its OID goes out).
      p->AdoptObject(lo.Detach());
    } else if (p->GetDataType() == fdtPgLargeObject && !p->GetNull()) {
      auto* lo = dynamic_cast<TPgSQLLargeObject*>(p->GetObject());
      if (lo && lo->Cached() && !lo->IsEmpty()) lo->WriteBlob();
    }
  }
}

void TPgSQLCommand::WriteParamLiteral(std::string& out, TParamDesc* param, int32_t row) {
  if (param->GetItemNull(row) || param->GetDataType() == fdtCursor) {
    out += "null";
    return;
  }
  TPgValueContext* context = FUsedConnection->GetValueContext();
  const Variant& value = *param->GetItemPtr(row);
  // A numeric output no BCD holds keeps its text: it goes as that number.
  uint16_t type = param->GetDataType();
  if ((type == fdtFMTBCD || type == fdtBCD) && value.IsString()) type = fdtPgNumeric;
  TPgTextConverter::WriteLiteral(out, value, type, param->GetSubDataType(), FUsedConnection->GetUseUnicode(), true,
                                 FUsedConnection->VersionIsEqualOrHigher(8, 2), true, context);
}

std::string_view TPgSQLCommand::InlineSQL(std::string& out) {
  if (FCursorRef != FCursor) {
    AppendUtf8(out, GetStatementText());
    return out;
  }
  const TInlineTemplate& t = InlineTemplate();
  // Without markers the kept text goes as it stands.
  if (t.Markers.empty()) return t.Text;
  out.reserve(t.Text.size() + 16 * t.Markers.size());
  size_t pos = 0;
  for (int32_t i = 0; i < int32_t(t.Markers.size()); ++i) {
    out.append(t.Text, pos, t.Markers[size_t(i)] - pos);
    TDAParamInfo* info = FParamsInfo->Items(i);
    TParamDesc* param = info->ParamRef ? info->ParamRef : (i < FParams->Count() ? FParams->Items(i) : nullptr);
    if (!param) throw Exception(UString(SInvalidParams));
    WriteParamLiteral(out, param, 0);
    pos = t.Markers[size_t(i)];
  }
  out.append(t.Text, pos);
  return out;
}

const TPgSQLCommand::TInlineTemplate& TPgSQLCommand::InlineTemplate() {
  TInlineTemplate& t = FInlineTemplate;
  const int32_t n = FParamsInfo->Count();
  bool same = t.Version == GetSQLVersion() && t.Positions.size() == size_t(n);
  for (int32_t i = 0; same && i < n; ++i) {
    const TDAParamInfo* info = FParamsInfo->Items(i);
    same = t.Positions[size_t(i)] == std::make_pair(info->StartPosition, info->EndPosition);
  }
  if (same) return t;
  t = TInlineTemplate();
  const UStringView sql = FSQL;
  size_t pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    const TDAParamInfo* info = FParamsInfo->Items(i);
    const size_t start = size_t(info->StartPosition - 1), end = size_t(info->EndPosition - 1);
    AppendUtf8(t.Text, sql.substr(pos, start - pos));
    t.Markers.push_back(t.Text.size());
    t.Positions.emplace_back(info->StartPosition, info->EndPosition);
    pos = end;
  }
  AppendUtf8(t.Text, sql.substr(pos));
  t.Version = GetSQLVersion();
  return t;
}

TParamDesc* TPgSQLCommand::MarkerParam(int32_t index, int32_t& row) const {
  if (FBatchOwner) {
    TDAParamsInfo* infos = FBatchOwner->GetParamsInfo();
    const int32_t n = infos->Count();
    KW_ASSERT(n > 0, "batch statement without markers");
    TParamDesc* param = infos->Items(index % n)->ParamRef;
    if (!param) throw Exception(UString(SInvalidParams));
    row = FBatchOffset + index / n;
    return param;
  }
  KW_ASSERT(index >= 0 && size_t(index) < FInParamRefs.size(), "parameter without a descriptor");
  row = 0;
  return FInParamRefs[size_t(index)];
}

void TPgSQLCommand::ChooseValueFormats(TPgSQLStatement* stmt) {
  for (const int32_t i : FDateTimeMarkers) {
    TPgSQLItemDesc& d = stmt->FParams[size_t(i)];
    int32_t row;
    TParamDesc* param = MarkerParam(i, row);
    const uint16_t type = TPgSQLTypes::GetInternalType(d.TypeOid);
    d.FormatCode = TPgBufferConverter::GoesAsWritten(*param->GetItemPtr(row), type)
                       ? int16_t(0)
                       : GetFormatCode(type, d.TypeModifier, false);
  }
}

void TPgSQLCommand::BindParamValue(TPgSQLNet& dest, int32_t index, TPgSQLItemDesc* itemDesc) {
  int32_t row;
  TParamDesc* param = MarkerParam(index, row);
  const bool isNull = FBatchOwner ? param->GetItemNull(row) : param->GetNull();
  const TPgValueContext& context = *FUsedConnection->GetValueContext();
  if (isNull) {
    TPgBinaryConverter::WriteValue(Variant::Null(), dest, fdtUnknown, fdtUnknown, context);
    return;
  }
  // Values go out in the form the server described for the marker.
  static constexpr TPgDetectFlags kBindFlags{
      .LongStrings = true, .FlatBuffers = true, .OIDAsInt = true, .UnknownAsString = true};
  TPgDetectedType t = FUsedConnection->GetTypes()->Detect(itemDesc->TypeOid, itemDesc->TypeModifier, kBindFlags);
  TPgBinaryConverter::WriteValue(param->GetItemValue(row), dest, t.DataType, t.SubDataType, context);
}

// ====================================================================== output parameters

bool TPgSQLCommand::NeedReadOutParams() {
  CheckConnection();
  if (!GetPrepared() || FCursorRef != FCursor) return false;
  TPgSQLProtocol* protocol = FUsedConnection->GetProtocol();
  TPgSQLStatement* stmt = GetStatement();
  if (!protocol || !stmt || !protocol->RowsReturn(stmt)) return false;
  return FOutParamsCount > 0 || protocol->IsVoidFunc(stmt) || !FRecordSet ||
         (FRecordSet && FRecordSet->GetDescribeExecute());
}

// The result column types an output parameter may take.
static bool IsOutParamTypeCompatible(uint16_t paramType, uint16_t fieldType) {
  switch (paramType) {
    case fdtObject:
    case fdtPgDate:
    case fdtPgTime:
    case fdtPgTimeStamp:
    case fdtPgInterval:
    case fdtPgTimeStampTZ:
    case fdtPgPoint:
    case fdtPgLSeg:
    case fdtPgBox:
    case fdtPgPath:
    case fdtPgPolygon:
    case fdtPgCircle: return paramType == fieldType;
    case fdtBlob: return fieldType == fdtBlob || fieldType == fdtMemo || fieldType == fdtWideMemo;
    case fdtMemo:
    case fdtWideMemo:
      return fieldType == paramType || fieldType == fdtString || fieldType == fdtWideString || fieldType == fdtBlob ||
             fieldType == fdtMemo || fieldType == fdtWideMemo;
    default: return true;
  }
}

namespace {

bool IsNumericText(const TFieldDesc* field) {
  const uint16_t sub = field->SubDataType();
  return (sub == fdtPgNumeric || sub == fdtPgNumericUnbounded) && field->DataType() != fdtFMTBCD;
}

// A numeric output read as text: the server's text (the zeros of its scale
// kept) for a parameter described as text; otherwise a BCD where the number
// fits one, as a column of the type reads, and its text where it does not
// (more digits than a BCD holds, NaN, the infinities), for the getters to
// read or refuse.
Variant NumericOutputValue(const TParamDesc* param, const Variant& text) {
  switch (param->GetDataType()) {
    case fdtString:
    case fdtWideString:
    case fdtMemo:
    case fdtWideMemo: return text;
    default: break;
  }
  TBcd bcd;
  try {
    PgDecimalToBcd(Utf16ToUtf8(text.AsString()), bcd);
  } catch (const ERangeError&) {
    return text;
  } catch (const EConvertError&) {
    return text;
  }
  return Variant::FromCustom(varFMTBcd, &bcd, sizeof bcd);
}

}  // namespace

void TPgSQLCommand::ReadOutParams() {
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetTrimFixedChar(FTrimFixedChar);
  rs->SetProp(propFetchRows, Variant(int32_t(1)));
  rs->SetProp(propFlatBuffers, Variant(false));
  rs->SetProp(propOIDAsInt, Variant(true));
  rs->SetProp(propCursorAsString, Variant(true));
  rs->SetNumericAsText(true);
  rs->SetConnection(FUsedConnection);
  TPgSQLCommand* cmd = rs->GetPgCommand();
  cmd->FInternal = true;
  cmd->FFieldsAsText = FFieldsAsText;
  cmd->SetCursor(FCursorRef);
  if (UseSimpleProtocol()) cmd->FForceSimpleProtocol = true;
  // A batch ran its statement once per row: one result per row.
  if (FBatchOwner) rs->SetJoinResults(true);
  rs->Open();

  void* recBuf = nullptr;
  rs->AllocRecBuf(recBuf);
  struct Free {
    TPgSQLRecordSet* rs;
    void*& buf;
    ~Free() {
      if (buf) rs->FreeRecBuf(buf);
      try {
        rs->Close();
      } catch (...) {}
    }
  } freeBuf{rs.get(), recBuf};

  // A batch's parameters are its owner's, walked in order as for a single
  // run: output arguments that have no marker in the text are filled too.
  TParamDescs* params = FBatchOwner ? FBatchOwner->GetParams() : FParams.get();
  const bool batch = FBatchOwner != nullptr;
  int32_t row = batch ? FBatchOffset : 0;
  // Top-level columns in order (the rows are all fetched: they stay put).
  std::vector<TFieldDesc*> columns;
  for (int32_t f = 0; f < rs->FFields.Count(); ++f)
    if (!rs->FFields[f]->HasParent()) columns.push_back(rs->FFields[f]);
  for (;;) {
    rs->GetNextRecord(recBuf);
    if (rs->GetEOF()) break;
    // A batch fills one parameter row per result row; otherwise the first
    // row gives the values and later rows are read past.
    if (!batch && row > 0) continue;
    size_t column = 0;
    for (int32_t i = 0; i < params->Count() && column < columns.size(); ++i) {
      TParamDesc* p = params->Items(i);
      if (!p || !HasOutputPart(p->GetParamType())) continue;
      TFieldDesc* field = columns[column++];
      if (!IsOutParamTypeCompatible(p->GetDataType(), field->DataType()))
        throw Exception(FormatMsg(SInvalidOutParamDataType, p->GetName()));
      if (rs->GetNull(field, recBuf)) {
        p->SetItemNull(row, true);
        continue;
      }
      if (p->GetArraySize() <= 1) p->SetNull(false);
      const uint16_t ft = field->DataType();
      if (!field->IsComplex() || ft == fdtHeapString || ft == fdtHeapWideString) {
        Variant v;
        rs->GetFieldAsVariant(field, recBuf, v);
        if (p->GetDataType() == fdtCursor) {
          auto* pp = static_cast<TPgSQLParamDesc*>(p);
          auto* ref = dynamic_cast<TPgRefCursor*>(pp->GetAsCursor());
          if (!ref) {
            ref = new TPgRefCursor();
            pp->AdoptObject(ref);
          }
          ref->Assign(FUsedConnection->GetValueContext(), v.AsString());
        } else if (p->GetDataType() == fdtPgLargeObject) {
          auto* lo = dynamic_cast<TPgSQLLargeObject*>(p->GetObject());
          if (!lo) {
            lo = new TPgSQLLargeObject(FUsedConnection->GetValueContext());
            static_cast<TPgSQLParamDesc*>(p)->AdoptObject(lo);
          }
          lo->SetOID(v.AsInteger());
          TPgObjectsUtils::LargeObjectResetOldOID(lo);
        } else {
          p->SetItemValue(row, IsNumericText(field) ? NumericOutputValue(p, v) : v);
        }
      } else if (field->IsBlob()) {
        TBlob* blob = rs->GetBlob(field, recBuf);
        const uint16_t pt = p->GetDataType();
        if ((pt == fdtBytes || pt == fdtVarBytes) && ft == fdtBlob) {
          // Binary data stays bytes (its text would garble them).
          p->SetItemValue(row, Variant::FromBytes(blob->GetAsBytes()));
        } else if (pt != fdtBlob && pt != fdtMemo && pt != fdtWideMemo) {
          // A scalar parameter takes the text (converted when it is read).
          const Variant text(blob->GetAsWideString());
          p->SetItemValue(row, IsNumericText(field) ? NumericOutputValue(p, text) : text);
        } else if (batch) {
          // A row of an array parameter takes the value itself (its items
          // own no objects).
          p->SetItemValue(row,
                          pt == fdtBlob ? Variant::FromBytes(blob->GetAsBytes()) : Variant(blob->GetAsWideString()));
        } else {
          auto* own = dynamic_cast<TBlob*>(p->GetNull() ? nullptr : p->GetObject());
          if (!own) {
            own = new TCompressedBlob(blob->IsUnicode());
            static_cast<TPgSQLParamDesc*>(p)->AdoptObject(own);
          }
          own->Assign(blob);
        }
      }
    }
    ++row;
  }
}

// ====================================================================== REFCURSOR values

TPgCursor* TPgSQLCommand::GetFirstCursor() {
  TPgCursor* first = nullptr;
  FNextCursorRef = nullptr;
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    auto* p = dynamic_cast<TPgSQLParamDesc*>(FParams->Items(i));
    if (!p || !HasOutputPart(p->GetParamType()) || p->GetDataType() != fdtCursor) continue;
    TPgCursor* c = p->GetAsCursor();
    if (!first) {
      first = c;
      if (!first) return nullptr;
    } else {
      FNextCursorRef = c;
      break;
    }
  }
  return first;
}

TPgCursor* TPgSQLCommand::GetNextCursor() {
  TPgCursor* result = FNextCursorRef;
  if (!result) return nullptr;
  FNextCursorRef = nullptr;
  bool passed = false;
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    auto* p = dynamic_cast<TPgSQLParamDesc*>(FParams->Items(i));
    if (!p || !HasOutputPart(p->GetParamType()) || p->GetDataType() != fdtCursor) continue;
    TPgCursor* c = p->GetAsCursor();
    if (passed && c && c->CanFetch()) {
      FNextCursorRef = c;
      break;
    }
    if (c == result) passed = true;
  }
  return result;
}

// ====================================================================== batches

bool TPgSQLCommand::BatchReturnsRows() const {
  return FRecordSet &&
         (FCommandType == ctCursor || FParsedSQLType == qtInsertReturning || FParsedSQLType == qtUpdateReturning);
}

bool TPgSQLCommand::NeedBatchTransaction() {
  // Rows a record set reads come after the batch returned: a commit in
  // between would drop them. Such a batch runs as one request, which the
  // server applies whole or not at all.
  return !BatchReturnsRows();
}

bool TPgSQLCommand::IsValidBatchSQL() { return TCRCommand::IsValidBatchSQL() || FParsedSQLType == qtSelectProc; }

void TPgSQLCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  if (GetCursorState() > csPrepared) return;
  CheckConnection();
  BeginImplicitTransaction();
  TCRCommand::ExecuteBatch(iters, offset);
}

void TPgSQLCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  auto* batch = static_cast<TPgSQLCommand*>(GetBatchCommand());
  KW_ASSERT(batch != nullptr, "no batch command");
  const int32_t markers = FParamsInfo->Count();
  const bool insert = FParsedSQLType == qtInsert || FParsedSQLType == qtInsertReturning;
  // Rows may share one statement only as a multi-row VALUES list; any other
  // INSERT runs once per row (repeated statements in one round trip).
  const bool splice = insert && FValuesSpliceable && markers <= kMaxBindParams;
  // Rows the statement returns are read by this command's record set from
  // the batch statement, which must then outlive its execution. A later
  // pass would discard the rows of the one before, so all rows go in one
  // pass, with the values written into the text when they would not fit
  // one request's parameters.
  const bool returnsRows = BatchReturnsRows();
  const bool onePass = returnsRows && int64_t(markers) * iters > kMaxBindParams;
  const bool extended = FConnection->GetProtocolVersion() == pv30 && insert && markers > 0 && splice && !onePass;
  batch->FForceSimpleProtocol = !extended;
  const bool usePrepared = !batch->UseSimpleProtocol();
  FRowsAffected = 0;
  FParamsProcessed = 0;
  int32_t perPass = markers > 0 ? std::max(1, kMaxBindParams / markers) : kMaxBindParams;
  if (returnsRows) perPass = iters;
  perPass = std::min(perPass, iters);
  int32_t done = 0;
  while (done < iters) {
    const int32_t count = std::min(perPass, iters - done);
    if (batch->FForceSimpleProtocol || batch->GetUserSQL() != FUserSQL || count != FLastBatchIters || !usePrepared) {
      if (batch->GetPrepared()) batch->Unprepare();
      UString sql = BuildBatchSQL(!usePrepared, count, offset + done, splice);
      batch->TCRCommand::SetSQL(sql);
      batch->FUserSQL = FUserSQL;
      batch->FParsedSQLType = FParsedSQLType;
      if (usePrepared || returnsRows) batch->Prepare();
    }
    if (FCommandType == ctCursor && usePrepared) {
      TPgSQLStatement* mine = GetStatement();
      TPgSQLStatement* theirs = batch->GetStatement();
      if (mine && theirs) {
        theirs->FFetchAll = mine->FFetchAll;
        theirs->FWithHold = mine->FWithHold;
        theirs->FFetchSize = mine->FFetchSize;
      }
    }
    batch->FBatchIters = 1;
    batch->FBatchOffset = offset + done;
    batch->FCommandType = returnsRows ? ctCursor : FCommandType;
    batch->Execute();
    FRowsAffected += batch->FRowsAffected;
    FParamsProcessed += count;
    FLastInsertOID = batch->FLastInsertOID;
    FLastBatchIters = count;
    done += count;
  }
  SetCursorState(csExecuted);
  if (usePrepared && !GetPrepared() && batch->GetPrepared()) batch->Unprepare();
}

UString TPgSQLCommand::BuildBatchSQL(bool inlineValues, int32_t count, int32_t offset, bool splice) {
  // Positions are those of FSQL; the text used is FSQL without the blanks
  // around it.
  size_t b = 0, e = FSQL.size();
  while (b < e && FSQL[b] <= u' ') ++b;
  while (e > b && FSQL[e - 1] <= u' ') --e;
  const int32_t markers = FParamsInfo->Count();
  int32_t number = 0;  // running "$n" across rows
  UString out;
  std::string literal;
  auto appendRow = [&](size_t from, size_t to, int32_t row) {
    size_t pos = from;
    for (int32_t i = 0; i < markers; ++i) {
      TDAParamInfo* info = FParamsInfo->Items(i);
      size_t s = size_t(info->StartPosition - 1), t = size_t(info->EndPosition - 1);
      if (s < from || t > to) continue;
      out.append(FSQL, pos, s - pos);
      if (inlineValues) {
        TParamDesc* p = info->ParamRef;
        if (!p) throw Exception(UString(SInvalidParams));
        literal.clear();
        WriteParamLiteral(literal, p, row);
        out += Utf8ToUtf16(literal);
      } else {
        out += u"$" + IntToStr(++number);
      }
      pos = t;
    }
    out.append(FSQL, pos, to - pos);
  };
  const bool insert = FParsedSQLType == qtInsert || FParsedSQLType == qtInsertReturning;
  if (insert && markers > 0 && splice) {
    const size_t l = size_t(FValuesLeft) - 1, r = size_t(FValuesRight);
    out.append(FSQL, b, l - b);
    for (int32_t row = 0; row < count; ++row) {
      if (row > 0) out += u",";
      appendRow(l, r, offset + row);
    }
    out.append(FSQL, r, e - r);
    return out;
  }
  switch (FParsedSQLType) {
    case qtInsert:
    case qtInsertReturning:
    case qtUpdate:
    case qtDelete:
    case qtUpdateReturning:
    case qtSelectProc: {
      // Nothing of one copy may reach the next: a line break ends a
      // trailing line comment before the separator, which a statement
      // ending in ";" (comments aside) has already.
      bool endsWithSemicolon = false;
      auto parser = TextLexer(FSQL);
      for (int32_t code; (code = parser->GetNextToken()) != LexEnd;)
        if (code != LexBlank && code != LexComment) endsWithSemicolon = IsSymbolLexem(*parser, code, u';');
      for (int32_t row = 0; row < count; ++row) {
        appendRow(b, e, offset + row);
        out += endsWithSemicolon ? u"\n" : u"\n;";
      }
      return out;
    }
    default: return UString();
  }
}

// ====================================================================== stored procedures

void TPgSQLCommand::GetProcParamsInfo(const UString& schema, const UString& name, int32_t overload, TPgProcInfo& info) {
  TPgSQLConnection* c = CheckConnection();
  TPgProcLookup lookup;
  lookup.Schema = schema;
  lookup.Name = name;
  lookup.Overload = overload;
  lookup.MajorVersion = c->GetMajorServerVersion();
  lookup.MinorVersion = c->GetMinorServerVersion();
  if (schema.empty()) {
    lookup.SchemaListLiterals = c->BuildSchemaOrderCase(0);
    lookup.SchemaOrderCase = c->BuildSchemaOrderCase(1);
  }
  bool found = false;
  std::vector<UString> row = c->QueryRow(BuildProcLookupSQL(lookup, *c->GetSQLInfo()), found);
  if (!found) throw Exception(FormatMsg2(SStoredProcNotFound, schema, name));
  ReadProcLookupRow(row, info);
}

void TPgSQLCommand::AddProcParam(const UString& name, int32_t typeOID, char16_t mode) {
  TParamDirection dir;
  switch (mode) {
    case u'b': dir = pdInputOutput; break;
    case u'i':
    case u'v': dir = pdInput; break;
    case u'o':
    case u't': dir = pdOutput; break;
    case u'r': dir = pdResult; break;
    default: KW_FAIL("unknown argument mode");
  }
  TParamDesc* p = AddParam();
  p->SetName(name);
  p->SetParamType(dir);
  const TPgDetectFlags flags{.LongStrings = true,
                             .FlatBuffers = true,
                             .OIDAsInt = FOIDAsInt,
                             .EnableBCD = FEnableBCD,
                             .EnableFMTBCD = FEnableFMTBCD,
                             .UnknownAsString = true};
  TPgDetectedType t = CheckConnection()->GetTypes()->Detect(typeOID, -1, flags);
  p->SetDataType(t.DataType);
  p->SetSubDataType(t.SubDataType);
  p->SetSize(t.Length);
  if (auto* pp = dynamic_cast<TPgSQLParamDesc*>(p)) pp->FTypeOID = typeOID;
}

namespace {

struct TProcCallArg {
  TParamDesc* Param;
  UString TypeName;  // for the cast; empty: none
  bool Variadic = false;
};

}  // namespace

void TPgSQLCommand::InitProcParams(const UString& name, int32_t overload) {
  TPgSQLConnection* c = CheckConnection();
  TPgSQLInfo& info = PgSQLInfo();
  TSQLObjectInfo parts;
  info.SplitObjectName(name, parts);
  UString schema = info.NormalizeName(parts.Schema, false, true);
  UString proc = info.NormalizeName(parts.Name, false, true);
  if (schema.empty() && !c->GetMultipleSchema()) schema = info.NormalizeName(c->GetCachedSchema(), false, true);
  TPgProcInfo pi;
  GetProcParamsInfo(schema, proc, overload, pi);
  FProcInfo = std::make_unique<TPgProcInfo>(pi);
  FParams->Clear();
  bool allInput = true;
  for (const UString& m : pi.ArgModes)
    if (m != u"i" && m != u"v") allInput = false;
  if (!pi.IsProcedure && !pi.ReturnsSet && pi.ReturnType != PgOid::Void && allInput)
    AddProcParam(u"result", pi.ReturnType, u'r');
  std::vector<UString> used;
  for (size_t i = 0; i < pi.ArgTypes.size(); ++i) {
    UString n = i < pi.ArgNames.size() ? info.UnQuote(pi.ArgNames[i]) : UString();
    std::replace(n.begin(), n.end(), u' ', u'_');
    if (n.empty()) n = IntToStr(int64_t(i) + 1);
    UString unique = n;
    for (int k = 1; FParams->FindParam(unique); ++k) unique = n + u"_" + IntToStr(k);
    char16_t mode = i < pi.ArgModes.size() && !pi.ArgModes[i].empty() ? pi.ArgModes[i][0] : u'i';
    if (pi.ReturnsSet && mode == u'b') mode = u'i';
    if (pi.ReturnsSet && mode != u'i' && mode != u'v') continue;
    AddProcParam(unique, pi.ArgTypes[i], mode);
    auto* p = static_cast<TPgSQLParamDesc*>(FParams->Last());
    p->FArgIndex = int32_t(i);
  }
}

void TPgSQLCommand::CreateProcCall(const UString& nameText, bool needDescribe, bool) {
  // An overload number may follow after ":" (outside quotes).
  UString name = nameText;
  int32_t overload = 1;
  bool inQuote = false;
  for (size_t i = 0; i < nameText.size(); ++i) {
    if (nameText[i] == u'"') inQuote = !inQuote;
    if (!inQuote && nameText[i] == u':') {
      name = nameText.substr(0, i);
      overload = StrToInt32(TrimText(UStringView(nameText).substr(i + 1)));
      if (overload == 0) overload = 1;
      break;
    }
  }
  FProcInfo.reset();
  if (needDescribe) {
    InitProcParams(name, overload);
    FProcArgsGiven = -1;
  }
  FProcCallName = name;
  BuildProcCall();
}

int32_t TPgSQLCommand::ProcCallEnd() const {
  const int32_t count = FParams->Count();
  if (FProcArgsGiven < 0) return -1;
  // A procedure's OUT argument after them keeps them in place.
  const bool procedure = FProcInfo && FProcInfo->IsProcedure;
  int32_t end = -1;
  for (int32_t i = count - 1; i >= FProcArgsGiven; --i) {
    const TParamDirection d = FParams->Items(i)->GetParamType();
    if (procedure && d == pdOutput) break;
    if (HasInputPart(d)) end = i;
  }
  return end;
}

bool TPgSQLCommand::ProcArgLeftOut(int32_t i) const {
  return FProcCallEnd >= 0 && i >= FProcCallEnd && HasInputPart(FParams->Items(i)->GetParamType());
}

bool TPgSQLCommand::SendsParam(int32_t i) const {
  return HasInputPart(FParams->Items(i)->GetParamType()) && !ProcArgLeftOut(i);
}

bool TPgSQLCommand::GiveProcArgs(int32_t given) {
  FProcArgsGiven = given;
  if (ProcCallEnd() == FProcCallEnd) return false;
  BuildProcCall();
  return true;
}

void TPgSQLCommand::BuildProcCall() {
  const UString& name = FProcCallName;
  FProcCallEnd = ProcCallEnd();
  TPgSQLInfo& info = PgSQLInfo();
  UString target;
  if (FProcInfo) {
    target = info.IdentifierIfNeed(FProcInfo->Schema) + u"." + info.IdentifierIfNeed(FProcInfo->Name);
  } else {
    TSQLObjectInfo parts;
    info.SplitObjectName(name, parts);
    if (!parts.Schema.empty()) target = info.IdentifierIfNeed(info.NormalizeName(parts.Schema, false, true)) + u".";
    target += info.IdentifierIfNeed(info.NormalizeName(parts.Name, false, true));
  }
  const bool procedure = FProcInfo && FProcInfo->IsProcedure;
  int32_t outParts = 0;
  for (int32_t i = 0; i < FParams->Count(); ++i)
    if (HasOutputPart(FParams->Items(i)->GetParamType())) ++outParts;
  UString head = procedure ? u"CALL " : (outParts == 1 ? u"SELECT " : u"SELECT * FROM ");
  UString user = head + target + u"(", sent = user;
  FParamsInfo->Clear();
  int32_t number = 0;
  bool first = true;
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    auto* p = FParams->Items(i);
    const TParamDirection d = p->GetParamType();
    if (ProcArgLeftOut(i)) continue;
    auto* pp = dynamic_cast<TPgSQLParamDesc*>(p);
    const int32_t arg = pp ? pp->FArgIndex : -1;
    UString cast, prefix;
    if (FProcInfo && arg >= 0) {
      if (size_t(arg) < FProcInfo->ArgTypeNames.size() && !FProcInfo->ArgTypeNames[size_t(arg)].empty())
        cast = u"::" + FProcInfo->ArgTypeNames[size_t(arg)];
      if (size_t(arg) < FProcInfo->ArgModes.size() && FProcInfo->ArgModes[size_t(arg)] == u"v") prefix = u"VARIADIC ";
    }
    if (d == pdInput || d == pdInputOutput) {
      if (!first) {
        user += u", ";
        sent += u", ";
      }
      first = false;
      user += prefix + u":" + info.IdentifierIfNeed(p->GetName()) + cast;
      sent += prefix;
      int32_t startPos = static_cast<int32_t>(sent.size()) + 1;
      sent += u"$" + IntToStr(++number);
      AddParamPosition(this, p->GetName(), startPos, static_cast<int32_t>(sent.size()) + 1, p);
      sent += cast;
    } else if (procedure && d == pdOutput) {
      // A procedure's OUT argument is written as a placeholder NULL.
      if (!first) {
        user += u", ";
        sent += u", ";
      }
      first = false;
      user += u"NULL" + cast;
      sent += u"NULL" + cast;
    }
  }
  user += u")";
  sent += u")";
  SetSentSQL(std::move(sent));
  FUserSQL = user;
  FReadVersion = 0;
  FParsedSQLType = procedure ? qtSelectProc : qtSelect;
}

}  // namespace kw
