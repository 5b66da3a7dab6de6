// Named string property sets (driver and connection properties): keys keep
// the order they were first set in and match ignoring ASCII letter case.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Framework/DBXRuntime.h"

namespace dbxfw {

class TDBXContext;

class TDBXProperties {
public:
  explicit TDBXProperties(TDBXContext* context = nullptr) : FContext(context) {}
  virtual ~TDBXProperties();
  TDBXProperties(const TDBXProperties&) = default;
  TDBXProperties& operator=(const TDBXProperties&) = default;

  TDBXContext* Context() const noexcept { return FContext; }

  // Sets the value of `key`; a new key goes to the end.
  void SetValue(UStringView key, UStringView value);
  // The value of `key`, empty when it is not set.
  UString GetValue(UStringView key) const;
  bool ContainsKey(UStringView key) const noexcept;
  void Remove(UStringView key);
  size_t Count() const noexcept { return FItems.size(); }
  const std::vector<std::pair<UString, UString>>& Items() const noexcept { return FItems; }

  // Typed access in the run-time library's manner (see DBXRuntime.h).
  int32_t GetInteger(UStringView key, int32_t def) const { return StrToIntDef(GetValue(key), def); }
  bool GetBoolean(UStringView key, bool def) const { return StrToBoolDef(GetValue(key), def); }
  void SetInteger(UStringView key, int64_t value) { SetValue(key, IntToStr(value)); }
  void SetBoolean(UStringView key, bool value) { SetValue(key, BoolToStr(value)); }

  // "Key=Value" lines for logs and test messages; the value of every key
  // that names a password is masked.
  UString DebugText() const;

  std::unique_ptr<TDBXProperties> Clone() const { return std::make_unique<TDBXProperties>(*this); }
  // A copy with every key of `overlay` set over it.
  TDBXProperties Merged(const TDBXProperties& overlay) const;

private:
  std::vector<std::pair<UString, UString>>::const_iterator Find(UStringView key) const noexcept;

  TDBXContext* FContext;
  std::vector<std::pair<UString, UString>> FItems;
};

// The framework context handed to drivers and property sets.
class TDBXContext {
public:
  virtual ~TDBXContext();
};

}  // namespace dbxfw
