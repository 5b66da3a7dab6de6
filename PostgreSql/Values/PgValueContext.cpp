#include "PostgreSql/Values/PgValueContext.h"

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

bool TPgValueContext::IsConnected() const { return Protocol && Protocol->Connected(); }

bool TPgValueContext::StandardConformingStrings() const {
  return IsConnected() && Protocol->GetServerParameter(u"standard_conforming_strings") == u"on";
}

UString TPgValueContext::ClientEncoding() const {
  return IsConnected() ? Protocol->GetServerParameter(u"client_encoding") : UString();
}

const TPgDateOutput& TPgValueContext::DateOutput() const {
  const uint64_t report = Protocol ? Protocol->ParameterReport() : 0;
  if (report != FDateOutputReport) {
    FDateOutput =
        report ? PgDateOutput(Protocol->GetServerParameter(u"DateStyle"), Protocol->GetServerParameter(u"TimeZone"))
               : TPgDateOutput();
    FDateOutputReport = report;
  }
  FDateOutput.ReportsMayLag = report && Protocol->ReportsMayLag();
  // A value read by the session's settings: should its statement change
  // them while it runs, its rows are refused.
  FDateOutput.ReadBySettings = Protocol ? Protocol->ReadBySettingsFlag() : nullptr;
  return FDateOutput;
}

}  // namespace kw
