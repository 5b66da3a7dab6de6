// The session facts the value codecs read, kept in one record that the
// provider's connection owns and keeps current, so that type mapping,
// converters and server-side value objects need no connection class.
#pragma once

#include <cstdint>

#include "Common/Runtime/CRTransactionAccount.h"
#include "Platform/SysUtils.h"
#include "PostgreSql/Values/PgDateStyle.h"

namespace kw {

class TPgSQLProtocol;

// The type-mapping switches (connection properties): the type a column of
// a server type is read as depends on these alone, beside the reader's own.
struct TPgTypeSwitches {
  int32_t CharLength = 1;  // bytes per character of the client character set (1 with Unicode)
  bool UseUnicode = false;
  bool EnablePgTimeStamps = false;
  bool IntervalAsString = false;
  bool EnableGeometrics = false;
  bool EnableFMTBCD = false;
  int32_t BCDPrecision = 0;
  int32_t BCDScale = 0;
  bool RedshiftConnection = false;

  bool operator==(const TPgTypeSwitches&) const = default;
};

class TPgValueContext : public TPgTypeSwitches {
public:
  TPgValueContext() = default;
  TPgValueContext(const TPgValueContext&) = delete;
  TPgValueContext& operator=(const TPgValueContext&) = delete;

  // ---- value formats of the session
  bool IntegerDateTimes = true;  // "show integer_datetimes"
  bool UuidWithBraces = false;
  // "show bytea_output" at connect; the readers still look at every value,
  // since a later SET changes the form.
  bool ByteaOutputAsHex = true;
  int32_t MajorServerVersion = 0;
  int32_t MinorServerVersion = 0;
  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const noexcept {
    return MajorServerVersion > major || (MajorServerVersion == major && MinorServerVersion >= minor);
  }

  // ---- the session itself
  // The protocol object of the connection; null while disconnected.
  TPgSQLProtocol* Protocol = nullptr;
  bool IsConnected() const;
  // What the server reports (ParameterStatus); false and empty without a session.
  bool StandardConformingStrings() const;
  UString ClientEncoding() const;
  // How the session writes dates and times: its DateStyle and TimeZone as
  // last reported (read again after a report), and whether the rows being
  // read follow another statement of their text (Protocol's ReportsMayLag).
  // A reading that depends on them tells the statement being read
  // (TPgSQLStatement::FAnswers). Without a session: ISO, nothing
  // else known.
  const TPgDateOutput& DateOutput() const;

  // ---- transactions: the connection's account
  const TTransactionAccount* Account = nullptr;
  bool InTransaction() const noexcept { return Account && Account->InTransaction(); }
  // Changes whenever a transaction ends (or a session opens or goes), also
  // by a COMMIT or ROLLBACK (TO SAVEPOINT) the application sends as SQL: a
  // server descriptor opened under one value is dead under another.
  uint64_t TransactionSerial() const noexcept { return Account ? Account->Number() + Account->Ends() : 0; }

  // OID of lo_truncate (looked up on first use; 0 unknown).
  int32_t FLoTruncateOid = 0;

private:
  mutable TPgDateOutput FDateOutput;
  // The protocol's report serial FDateOutput was read at.
  mutable uint64_t FDateOutputReport = 0;
};

}  // namespace kw
