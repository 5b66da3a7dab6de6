#include "Common/Provider/CRProps.h"

namespace kw {

void RaiseUnknownProp(TPropId prop, const char* file, int line) { RaiseAssertion(std::to_string(prop), file, line); }

}  // namespace kw
