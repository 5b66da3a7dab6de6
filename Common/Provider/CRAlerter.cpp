/*
 * Alerter property access: setting auto-commit is accepted and ignored, reads clear the value
 * first, and other properties reach KW_UNKNOWN_PROP.
 */
#include "Common/Provider/CRAlerter.h"

namespace kw {

bool TCRAlerter::SetProp(TPropId prop, const Variant&) {
  if (prop == propAutoCommit) return true;
  KW_UNKNOWN_PROP(prop);
}

bool TCRAlerter::GetProp(TPropId prop, Variant& value) {
  value = Variant();
  KW_UNKNOWN_PROP(prop);
}

}  // namespace kw
