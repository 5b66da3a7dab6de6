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

}  // namespace kw
