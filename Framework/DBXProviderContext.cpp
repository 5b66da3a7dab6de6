/*
 * Turns the server's product version into a fixed-width text and runs scripts statement by
 * statement inside one transaction.
 */
#include "Framework/DBXProviderContext.h"

#include "Framework/DBXSqlText.h"

namespace dbxfw {

TDBXProviderContext::~TDBXProviderContext() = default;

UString TDBXProviderContext::GetVersion() { return NormalizeVersion(GetVendorProperty(u"ProductVersion")); }

UString NormalizeVersion(UStringView v) {
  int32_t parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    int64_t n = 0;
    while (i < v.size() && v[i] >= u'0' && v[i] <= u'9' && i - start < 9) n = n * 10 + (v[i++] - u'0');
    if (i == start) break;
    parts[part] = static_cast<int32_t>(n);
    if (i < v.size() && v[i] == u'.')
      ++i;
    else
      break;
  }
  auto pad = [](int32_t n, size_t width) {
    UString s = IntToStr(n);
    if (s.size() < width) s.insert(0, width - s.size(), u'0');
    return s;
  };
  // A part longer than its width is kept whole, e.g. "123.4" becomes "123.04.0000".
  return pad(parts[0], 2) + u"." + pad(parts[1], 2) + u"." + pad(parts[2], 4);
}

void ExecuteScript(TDBXProviderContext& context, UStringView script) {
  auto statements = SplitScript(script);
  // An empty script opens no transaction.
  if (statements.empty()) return;
  context.StartTransaction();
  try {
    for (auto& s : statements) context.ExecuteStatement(s);
  } catch (...) {
    try {
      context.Rollback();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  context.Commit();
}

}  // namespace dbxfw
