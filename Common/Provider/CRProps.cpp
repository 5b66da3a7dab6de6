/*
 * Checks enumeration property ordinals against their range, and raises the unknown-id assertion
 * that ends each provider's SetProp/GetProp chain.
 */
#include "Common/Provider/CRProps.h"

#include "Common/RowStore/DAConsts.h"

namespace kw {

int32_t EnumPropValue(const Variant& value, int32_t high) {
  const int32_t v = value.AsInteger();
  if (v < 0 || v > high) throw ERangeError(FormatMsg(SPropValueOutOfRange, IntToStr(v)));
  return v;
}

void RaiseUnknownProp(TPropId prop, const char* file, int line) { RaiseAssertion(std::to_string(prop), file, line); }

}  // namespace kw
