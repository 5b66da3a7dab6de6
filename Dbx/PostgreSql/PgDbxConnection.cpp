/*
 * Builds and drives the driver's PostgreSQL connection. The driver creates and initialises a
 * TPgConnection, whose CreateSQLConnection makes the provider connection with fixed property
 * defaults and routes its error and notice hooks back to this object. SetOption either stores an
 * option in a field or sets it straight on the provider. Connect later pushes the stored database,
 * port, schema and BCD pair onto the provider, and GetOption reads the stored values back. Connect
 * splits a "host/database" text when no host option was given, and DoConnectionError decides
 * whether a lost session is connected again.
 */
#include "Dbx/PostgreSql/PgDbxConnection.h"

#include <cstring>

#include "Common/Provider/CRTransaction.h"
#include "Dbx/PostgreSql/PgDbxCommand.h"
#include "Dbx/PostgreSql/PgDbxMetaData.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

namespace {

// Framework isolation levels to the provider's.
TCRIsolationLevel ConvertDBXIsoLevelToVexa(int64_t level) {
  // Maps 0, 1 and 2 to read committed, repeatable read and read uncommitted. Any other number
  // throws EConvertError, which SetOption does not catch, so it reaches the option's caller.
  switch (level) {
    case 0: return ilReadCommitted;
    case 1: return ilRepeatableRead;
    case 2: return ilReadUnCommitted;
    default: throw EConvertError(u"Invalid value in ConvertDBXIsoLevelToVexa " + IntToStr(level));
  }
}

}  // namespace

int32_t SSLModeFromText(UStringView text) {
  static const struct {
    const char16_t* Name;
    int32_t Mode;
  } kModes[] = {{u"disable", smDisable}, {u"require", smRequire},    {u"prefer", smPrefer},
                {u"allow", smAllow},     {u"verify-ca", smVerifyCA}, {u"verify-full", smVerifyFull}};
  // Matching ignores letter case, so "Verify-Full" gives smVerifyFull. The six names are distinct,
  // so at most one entry can match.
  for (const auto& m : kModes)
    if (SameTextAscii(text, m.Name)) return m.Mode;
  // Never a plaintext connection for a mode that was misspelt.
  throw EConvertError(u"Invalid SSLMode \"" + UString(text) +
                      u"\": expected disable, allow, prefer, require, verify-ca or verify-full");
}

// ---- driver ----

std::unique_ptr<TCRSQLConnection> TPgDriver::CreateConnection(int32_t ideVer) {
  auto c = std::make_unique<TPgConnection>(ideVer);
  c->Init();
  return c;
}

// ---- connection ----

TPgConnection::~TPgConnection() {
  // The provider connection outlives this part of the object: its hooks
  // must not call back into it.
  if (TPgSQLConnection* pg = PgConnection()) {
    pg->FOnError = nullptr;
    pg->FOnNotice = nullptr;
  }
}

// Returns null when no provider connection exists, because the static_cast of a null pointer stays
// null.
TPgSQLConnection* TPgConnection::PgConnection() const { return static_cast<TPgSQLConnection*>(FConnection.get()); }

DBXResult TPgConnection::GetError(const std::exception& e) {
  // The base result is worked out first and is returned for every error that is not a PostgreSQL
  // login refusal. The size check keeps a short or empty SQLSTATE from matching.
  const DBXResult r = TCRSQLConnection::GetError(e);
  // The server refused the login (SQLSTATE class 28: 28000, 28P01).
  if (auto* pg = dynamic_cast<const EPgError*>(&e))
    if (pg->SqlState().size() == 5 && pg->SqlState().compare(0, 2, u"28") == 0) return DBXErrInvalidUserOrPassword;
  return r;
}

std::unique_ptr<TCRConnection> TPgConnection::CreateSQLConnection() {
  // Every new provider connection starts with these defaults: FMTBCD on, PostgreSQL timestamps
  // off, intervals as text, geometric and composite types off, Unicode and braced UUIDs on.
  // SetOption may later change the BCD, Unicode and UUID properties.
  auto c = CRCreate<TPgSQLConnection>();
  c->SetProp(propEnableFMTBCD, Variant(true));
  c->SetProp(propEnablePgTimeStamps, Variant(false));
  c->SetProp(propIntervalAsString, Variant(true));
  c->SetProp(propEnableGeometrics, Variant(false));
  c->SetProp(propEnableComposites, Variant(false));
  c->SetProp(propUseUnicode, Variant(true));
  c->SetProp(propUuidWithBraces, Variant(true));
  // The fail flag is never touched. DoConnectionError only ever writes reconnect, and only when
  // the error is a PostgreSQL one and reconnection is enabled.
  c->FOnError = [this](const Exception& e, bool& fail, bool& reconnect, int32_t attempt) {
    DoConnectionError(e, fail, reconnect, attempt);
  };
  c->FOnNotice = [this](TPgErrors& notices) { DoNotice(notices); };
  return c;
}

std::unique_ptr<TCRSQLCommand> TPgConnection::CreateCommand() {
  auto c = std::make_unique<TPgCommand>(FIdeVer);
  c->Init(this);
  return c;
}

std::unique_ptr<TCRSQLMetaData> TPgConnection::CreateMetaData() { return std::make_unique<TPgMetaData>(this); }

std::unique_ptr<TTraceletClient> TPgConnection::CreateMonitorClient() { return std::make_unique<TPgTraceletClient>(); }

bool TPgConnection::StandardConformingStrings() const {
  // Reports true unless a connected value context says otherwise. With no provider connection, no
  // context, or a context that is not connected yet, literals are lexed with standard conforming
  // strings.
  const TPgValueContext* ctx = PgConnection() ? PgConnection()->GetValueContext() : nullptr;
  return !(ctx && ctx->IsConnected()) || ctx->StandardConformingStrings();
}

TSQLLexerFactory TPgConnection::SQLLexer() const {
  // The setting is read once and captured by value. Every parser this factory makes later uses the
  // value from this call, even if the session changes it afterwards.
  const bool scs = StandardConformingStrings();
  return [scs](UStringView text) -> std::unique_ptr<TSQLParser> {
    std::unique_ptr<TPgParser> p = TPgParser::Create(text);
    p->SetStandardConformingStrings(scs);
    return p;
  };
}

DBXResult TPgConnection::Connect(const UString& database, const UString& userName, const UString& password) {
  UString host, db;
  // With a host option set, database is only the database name. Without one, the text is split at
  // its first slash: "srv/sales" gives host "srv" and database "sales", while "srv" alone gives
  // host "srv" and an empty database.
  if (!FHostName.empty()) {
    host = FHostName;
    db = database;
  } else {
    const size_t slash = database.find(u'/');
    host = slash == UString::npos ? database : database.substr(0, slash);
    if (slash != UString::npos) db = database.substr(slash + 1);
  }
  // Properties are set before the base connect reads them. If setting one fails, the error becomes
  // a result and no connect is attempted. With precision 14 and scale 4, the BCD property is
  // "14,4".
  try {
    FConnection->SetProp(propDatabase, Variant(db));
    FConnection->SetProp(propPort, Variant(FPort));
    FConnection->SetProp(propSchema, Variant(FSchemaName));
    FConnection->SetProp(propBCDPrecision, Variant(IntToStr(FBCDPrecision) + u"," + IntToStr(FBCDScale)));
  } catch (const std::exception& e) {
    return GetError(e);
  }
  const DBXResult r = TCRSQLConnection::Connect(host, userName, password);
  // The user name is kept whatever the result. SchemaToQuery in the metadata compares schema names
  // against it.
  FUserName = userName;
  return r;
}

DBXResult TPgConnection::Disconnect() {
  const DBXResult r = TCRSQLConnection::Disconnect();
  // With FHostName cleared, the next Connect splits the database text again unless the host option
  // is set anew.
  FHostName.clear();
  FUserName.clear();
  return r;
}

DBXResult TPgConnection::SetOption(int32_t code, const TOptionValue& value) {
  const UString text(value.Text);
  switch (code) {
    case optIsolation:
      FConnection->GetInternalTransaction()->SetProp(
          propIsolationLevel, Variant(static_cast<int32_t>(ConvertDBXIsoLevelToVexa(value.Int))));
      return DBXErrNone;
    // For "db.local:5433" the host becomes "db.local" and the port 5433. If the text after the
    // colon is not a number, the conversion throws before either assignment, so the whole text
    // stays the host and FPort is unchanged.
    case optHostName: {
      FHostName = text;
      const size_t colon = text.find(u':');
      if (colon != UString::npos) {
        try {
          FPort = static_cast<int32_t>(OptionTextToInt(UStringView(text).substr(colon + 1)));
          FHostName = text.substr(0, colon);
        } catch (const EConvertError&) {
          // Not a port: the whole text names the host.
        }
      }
      return DBXErrNone;
    }
    case optServerPort: FPort = static_cast<int32_t>(OptionTextToInt(text)); return DBXErrNone;
    case optSchemaName: {
      // An empty schema means "public". The server's current schema is changed at once only when
      // the name differs and the connection is up; otherwise the name waits in FSchemaName for
      // Connect.
      const UString schema = text.empty() ? UString(u"public") : text;
      if (schema != FSchemaName && FConnection->GetConnected()) PgConnection()->SetCurrentSchema(schema);
      FSchemaName = schema;
      return DBXErrNone;
    }
    case optConnectionTimeout: FConnection->SetProp(propConnectionTimeout, Variant(value.Int)); return DBXErrNone;
    case optServerCharSet:
    case optCharset: FConnection->SetProp(propCharset, Variant(text)); return DBXErrNone;
    case optEnableBCD:
      // The base SetOption handles the option first, and the provider property then copies
      // FEnableBCD.
      TCRSQLConnection::SetOption(code, value);
      FConnection->SetProp(propEnableFMTBCD, Variant(FEnableBCD));
      return DBXErrNone;
    case optIPVersion: {
      // Any other text gives 0, including an empty or misspelt one. Unlike SSL mode and protocol
      // version, no error is raised here.
      int32_t v = 0;
      if (SameTextAscii(text, u"IPv6")) v = 1;
      if (SameTextAscii(text, u"IPBoth")) v = 2;
      FConnection->SetProp(propIPVersion, Variant(v));
      return DBXErrNone;
    }
    case optBCDPrecision: {
      // The provider gets the text as written, but the stored pair is capped. "18,6" stores 14 and
      // 4, "10" stores 10 and 0, and a blank text stores 0 and 0. Connect later sends the capped
      // pair in place of the raw text.
      FConnection->SetProp(propBCDPrecision, Variant(text));
      int32_t p = 0, s = 0;
      const size_t comma = text.find(u',');
      if (text.find_first_not_of(u" \t\r\n") != UString::npos) {
        p = static_cast<int32_t>(OptionTextToInt(UStringView(text).substr(0, comma)));
        if (comma != UString::npos) s = static_cast<int32_t>(OptionTextToInt(UStringView(text).substr(comma + 1)));
      }
      FBCDPrecision = std::min(p, 14);
      FBCDScale = std::min(s, 4);
      return DBXErrNone;
    }
    case optUseUnicode: FConnection->SetProp(propUseUnicode, Variant(value.Int != 0)); return DBXErrNone;
    // These flags are only stored here. The metadata reads FOIDAsLargeObject and FUnknownAsString
    // when it works out column types.
    case optOIDAsLargeObject: FOIDAsLargeObject = value.Int != 0; return DBXErrNone;
    case optExtendedFieldsInfo: FExtendedFieldsInfo = value.Int != 0; return DBXErrNone;
    case optUnknownAsString: FUnknownAsString = value.Int != 0; return DBXErrNone;
    case optUnpreparedExecute: FUnpreparedExecute = value.Int != 0; return DBXErrNone;
    case optDetectParamTypes: FDetectParamTypes = value.Int != 0; return DBXErrNone;
    case optCursorWithHold: FCursorWithHold = value.Int != 0; return DBXErrNone;
    case optSkipTransError: FSkipTransError = value.Int != 0; return DBXErrNone;
    // An unknown mode throws before SetProp runs, so the property keeps its previous mode.
    case optSSLMode: FConnection->SetProp(propSSLMode, Variant(SSLModeFromText(text))); return DBXErrNone;
    case optSSLCACert: FConnection->SetProp(propSSLCA, Variant(text)); return DBXErrNone;
    case optSSLCert: FConnection->SetProp(propSSLCert, Variant(text)); return DBXErrNone;
    case optSSLKey: FConnection->SetProp(propSSLKey, Variant(text)); return DBXErrNone;
    case optSSLCipherList: FConnection->SetProp(propSSLCipher, Variant(text)); return DBXErrNone;
    case optProtocolVersion: {
      // Enumeration names, matched as the run-time library matches them
      // (ignoring letter case).
      int32_t v = -1;
      if (SameTextAscii(text, u"pv20")) v = pv20;
      if (SameTextAscii(text, u"pv30")) v = pv30;
      if (SameTextAscii(text, u"pvAuto")) v = pvAuto;
      // The value -1 marks no match. The error is thrown before any property is set.
      if (v < 0) throw EConvertError(u"Invalid ProtocolVersion \"" + text + u"\": expected pv20, pv30 or pvAuto");
      FConnection->SetProp(propProtocolVersion, Variant(v));
      return DBXErrNone;
    }
    case optApplicationName: FConnection->SetProp(propApplicationName, Variant(text)); return DBXErrNone;
    case optUuidWithBraces: FConnection->SetProp(propUuidWithBraces, Variant(value.Int != 0)); return DBXErrNone;
    default: return TCRSQLConnection::SetOption(code, value);
  }
}

DBXResult TPgConnection::GetOption(int32_t code, void* buffer, int32_t limit, int32_t& length) {
  // The text is written as UTF-16, and its length is reported in bytes, two per character:
  // "public" reports 12.
  auto text = [&](const UString& t) {
    CopyTextOut(t, static_cast<char16_t*>(buffer), limit);
    length = static_cast<int32_t>(2 * t.size());
    return DBXErrNone;
  };
  auto flag = [&](bool v) {
    *static_cast<uint8_t*>(buffer) = v ? 1 : 0;  // one byte fits any limit
    length = 1;
    return DBXErrNone;
  };
  try {
    switch (code) {
      case optSchemaName: return text(FSchemaName);
      case optBCDPrecision: {
        // This length counts characters: precision 14 and scale 4 give "14,4" and a length of 4.
        const UString t = IntToStr(FBCDPrecision) + u"," + IntToStr(FBCDScale);
        CopyTextOut(t, static_cast<char16_t*>(buffer), limit);
        length = static_cast<int32_t>(t.size());
        return DBXErrNone;
      }
      case optUseUnicode: return text(OptionBoolText(GetPropBool(FConnection.get(), propUseUnicode)));
      case optUuidWithBraces:
        CopyTextOut(OptionBoolText(GetPropBool(FConnection.get(), propUuidWithBraces)), static_cast<char16_t*>(buffer),
                    limit);
        return DBXErrNone;
      case optOIDAsLargeObject: return flag(FOIDAsLargeObject);
      case optExtendedFieldsInfo: return flag(FExtendedFieldsInfo);
      case optUnknownAsString: return flag(FUnknownAsString);
      case optUnpreparedExecute: return flag(FUnpreparedExecute);
      case optDetectParamTypes: return flag(FDetectParamTypes);
      case optCursorWithHold: return flag(FCursorWithHold);
      case optSkipTransError: return flag(FSkipTransError);
      default: break;
    }
  } catch (...) {
    return DBXErrNone;
  }
  // All codes not answered above are handled by the base class.
  return TCRSQLConnection::GetOption(code, buffer, limit, length);
}

void TPgConnection::DoConnectionError(const Exception& e, bool&, bool& reconnect, int32_t reconnectAttempt) {
  // Unless reconnection is enabled and the error is a PostgreSQL one, reconnect keeps whatever
  // value the provider passed in.
  if (!FReconnect) return;
  auto* pg = dynamic_cast<const EPgError*>(&e);
  if (!pg) return;
  TCRTransaction* tx = FConnection->GetInternalTransaction();
  // Only a session that is gone is connected again (not for a fatal error
  // of an earlier session that a reader hands on now).
  reconnect = !FInConnectError && reconnectAttempt <= 2 && (reconnectAttempt > 0 || FConnection->IsFatalError(e)) &&
              !(tx && tx->GetInTransaction());
}

namespace {

TTraceReport ReportOf(const EPgError& e, UString message) {
  const TPgErrorFields& f = e.Fields();
  // A client-side error carries no severity or SQLSTATE, so both are left empty. A server error
  // uses SeverityWord when it is present and SeverityText otherwise.
  if (!e.IsServerError()) return {UString(), UString(), std::move(message), e.Sensitive()};
  return {f.SeverityWord.empty() ? f.SeverityText : f.SeverityWord, f.SqlState, std::move(message), e.Sensitive()};
}

}  // namespace

TTraceReport TPgConnection::TraceReport(const std::exception& e, UString message) const {
  if (auto* pg = dynamic_cast<const EPgError*>(&e)) return ReportOf(*pg, std::move(message));
  return TCRSQLConnection::TraceReport(e, std::move(message));
}

void TPgConnection::DoNotice(TPgErrors& notices) {
  // Notices are dropped unless tracing is on.
  if (!Tracing()) return;
  for (int32_t i = 0; i < notices.Count(); ++i) {
    int32_t id = 0;
    UString text;
    try {
      // A notice of a sensitive text is masked whole: it may echo what
      // the text hides. It is the statement's it was read for, or one that
      // arrives while a sensitive statement runs.
      const EPgError& notice = *notices.GetError(i);
      text = u"Notice: " + ReportText(ReportOf(notice, notice.Message()), RunsSensitiveText());
    } catch (...) {
      continue;
    }
    // Each notice is sent as a start event carrying its text and then an end event with empty
    // text, and both calls share the id variable.
    SendTraceEvent(*this, true, tekNotice, text, this, {}, 0, nullptr, id);
    SendTraceEvent(*this, false, tekNotice, UString(), this, {}, 0, nullptr, id);
  }
}

}  // namespace kw
