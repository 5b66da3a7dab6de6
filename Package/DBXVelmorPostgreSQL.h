// The driver class the framework creates for "VelmorPostgreSQL", the typed
// view of its connection properties with their defaults, the framework
// versions the package is built for, and the driver's registration.
#pragma once

#include <array>

#include "Framework/DBXDriver.h"

namespace fenwrap {

using dbxfw::TDBXDriverDef;
using dbxfw::TDBXProperties;
using dbxfw::UString;
using dbxfw::UStringView;

inline constexpr UStringView kDriverName = u"VelmorPostgreSQL";

// One framework host the package can be built for.
struct THostVersion {
  int32_t Number;             // the host's version number (15 for the "150" host)
  UStringView Suffix;         // appended to the framework's package names
  int32_t Framework() const;  // the suffix as a number
};

inline constexpr std::array<THostVersion, 23> kHostVersions = {{
    {6, u"60"},   {7, u"70"},   {9, u"90"},   {10, u"100"}, {11, u"110"}, {12, u"120"}, {14, u"140"}, {15, u"150"},
    {16, u"160"}, {17, u"170"}, {18, u"180"}, {19, u"190"}, {20, u"200"}, {21, u"210"}, {22, u"220"}, {23, u"230"},
    {24, u"240"}, {25, u"250"}, {26, u"260"}, {27, u"270"}, {28, u"280"}, {29, u"290"}, {30, u"300"},
}};

// The row this build is for (FENWRAP_HOST_SUFFIX, "230" by default).
const THostVersion& SelectedHost();

class TDBXVelmorPostgreSQLProperties : public TDBXProperties {
public:
  explicit TDBXVelmorPostgreSQLProperties(dbxfw::TDBXContext* context) : TDBXProperties(context) {}

  UString HostName() const { return GetValue(u"HostName"); }
  void SetHostName(UStringView v) { SetValue(u"HostName", v); }
  UString DataBase() const { return GetValue(u"Database"); }
  void SetDataBase(UStringView v) { SetValue(u"Database", v); }
  UString SchemaName() const { return GetValue(u"SchemaName"); }
  void SetSchemaName(UStringView v) { SetValue(u"SchemaName", v); }
  UString UserName() const { return GetValue(u"User_Name"); }
  void SetUserName(UStringView v) { SetValue(u"User_Name", v); }
  UString Password() const { return GetValue(u"Password"); }
  void SetPassword(UStringView v) { SetValue(u"Password", v); }
  int32_t BlobSize() const { return GetInteger(u"MaxBlobSize", -1); }
  void SetBlobSize(int32_t v) { SetInteger(u"MaxBlobSize", v); }
  bool FetchAll() const { return GetBoolean(u"FetchAll", true); }
  void SetFetchAll(bool v) { SetBoolean(u"FetchAll", v); }
  bool UseQuoteChar() const { return GetBoolean(u"UseQuoteChar", false); }
  void SetUseQuoteChar(bool v) { SetBoolean(u"UseQuoteChar", v); }
  bool UseUnicode() const { return GetBoolean(u"UseUnicode", true); }
  void SetUseUnicode(bool v) { SetBoolean(u"UseUnicode", v); }
  UString IPVersion() const { return GetValue(u"IPVersion"); }
  void SetIPVersion(UStringView v) { SetValue(u"IPVersion", v); }
  bool UuidWithBraces() const { return GetBoolean(u"UuidWithBraces", true); }
  void SetUuidWithBraces(bool v) { SetBoolean(u"UuidWithBraces", v); }
};

// The property set a driver of the given host's build starts with.
std::unique_ptr<TDBXVelmorPostgreSQLProperties> MakeDriverProperties(const TDBXDriverDef& def,
                                                                     const THostVersion& host);
// Whether that build registers with the SQL-connection component and
// unloads the driver at finalisation (hosts from 210 on).
bool RegistersWithSQLConnection(const THostVersion& host);

class TDBXVelmorPostgreSQLDriver : public dbxfw::TDBXDynalinkDriverNative {
public:
  explicit TDBXVelmorPostgreSQLDriver(const TDBXDriverDef& def);
  static const dbxfw::TDBXDriverLoaderClass& GetDriverLoaderClass();
  // The driver "class" the registry creates drivers with.
  static std::unique_ptr<dbxfw::TDBXDriver> Create(const TDBXDriverDef& def);
};

void DBXVelmorPostgreSQLInitialization();
void DBXVelmorPostgreSQLFinalization();

}  // namespace fenwrap
