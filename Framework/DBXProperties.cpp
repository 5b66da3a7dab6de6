/*
 * Keeps property pairs in a vector searched linearly with ASCII case folding, so insertion order
 * survives and a key keeps the spelling it was first set with.
 */
#include "Framework/DBXProperties.h"

#include <algorithm>

namespace dbxfw {

TDBXProperties::~TDBXProperties() = default;
TDBXContext::~TDBXContext() = default;

std::vector<std::pair<UString, UString>>::const_iterator TDBXProperties::Find(UStringView key) const noexcept {
  return std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return SameTextAscii(item.first, key); });
}

void TDBXProperties::SetValue(UStringView key, UStringView value) {
  auto it = Find(key);
  if (it != FItems.end())
    FItems[static_cast<size_t>(it - FItems.begin())].second = UString(value);
  else
    FItems.emplace_back(UString(key), UString(value));
}

UString TDBXProperties::GetValue(UStringView key) const {
  auto it = Find(key);
  return it == FItems.end() ? UString() : it->second;
}

bool TDBXProperties::ContainsKey(UStringView key) const noexcept { return Find(key) != FItems.end(); }

void TDBXProperties::Remove(UStringView key) {
  auto it = Find(key);
  if (it != FItems.end()) FItems.erase(it);
}

TDBXProperties TDBXProperties::Merged(const TDBXProperties& overlay) const {
  TDBXProperties merged(*this);
  // Keys already present keep the base's spelling and position; keys new to the base are appended
  // in the overlay's order.
  for (const auto& [key, value] : overlay.FItems) merged.SetValue(key, value);
  return merged;
}

UString TDBXProperties::DebugText() const {
  UString r;
  for (const auto& [key, value] : FItems) {
    r += key;
    r += u'=';
    // E.g. "DBPassword=secret" prints "DBPassword=*****"; an empty value stays empty.
    if (AsciiLower(key).find(u"password") != UString::npos)
      r += value.empty() ? u"" : u"*****";
    else
      r += value;
    r += u'\n';
  }
  return r;
}

}  // namespace dbxfw
