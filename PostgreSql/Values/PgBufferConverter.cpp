/*
 * Turns parameter variants into the PostgreSQL value objects and texts the writers send, and reads
 * text-like column values from the wire into record slots or BLOB writers. The date, time and
 * timestamp coercions either return a timestamp object the caller passed by reference (needFree
 * false) or build a new one and hand over ownership (needFree true). The Resolve* helpers wrap
 * that result in a TSharedRef, so an object built here is released and a caller's object is left
 * alone. Each reader takes exactly its size bytes from the TPgSQLNet, and refusals flush what is
 * left first, so the reader stays on the next value. The money, float4, whole-number and jsonb
 * helpers mirror how the server reads the same value as text.
 */
#include "PostgreSql/Values/PgBufferConverter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <typeinfo>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "Common/RowStore/MemHeapBlob.h"
#include "Platform/DateUtils.h"
#include "Platform/FormatSettings.h"
#include "Platform/SQLTimeStamp.h"
#include "Platform/UnicodeText.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgInterval.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgScalarValues.h"
#include "PostgreSql/Values/PgTextValues.h"

namespace kw {

// This is the refusal every coercion below uses for a variant kind it does not take. It is
// noreturn, so callers need no value after it.
[[noreturn]] void RaiseCannotConvertType() { throw Exception("Cannot convert type"); }

namespace {

// The shared object a by-reference variant names; nullptr for other kinds.
TSharedObject* RefObject(const Variant& v) {
  // Only varByRef variants are asked for their object; every other kind gets nullptr and falls
  // through to the scalar paths.
  return v.VarType() == varByRef ? static_cast<TSharedObject*>(v.AsObject()) : nullptr;
}

bool IsSmallIntegerKind(TVarType t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord;
}

// Only the first sizeof(TSQLTimeStamp) bytes are copied, so for varSQLTimeStampOffset the offset
// fields that follow are dropped.
TSQLTimeStamp SQLTimeStampOf(const Variant& v) {
  TSQLTimeStamp ts;
  const auto& data = v.CustomData();
  std::memcpy(&ts, data.data(), sizeof ts);  // the offset record starts alike
  return ts;
}

bool IsSQLTimeStampKind(TVarType t) { return t == varSQLTimeStamp || t == varSQLTimeStampOffset; }

// The object a record slot holds, as a T (nullptr when it is none). Likely
// is the class the record set puts there: an exact type check is a pointer
// compare, where a dynamic_cast walks the hierarchy per value.
template <class T, class Likely = T>
T* SlotObject(void* dest) {
  // A slot holding a null pointer gives nullptr from both casts below.
  auto* obj = static_cast<TSharedObject*>(kw::ReadValue<void*>(dest));
  if (obj && typeid(*obj) == typeid(Likely)) return static_cast<Likely*>(obj);
  // This covers subclasses of T and other Likely types; it is nullptr when the object is no T.
  return dynamic_cast<T*>(obj);
}

}  // namespace

// ---- coercions

void TPgBufferConverter::VarToFmtBcd(const Variant& value, TBcd& bcd) {
  // Numbers go through decimal text, so PgDecimalToBcd works out precision and scale the same way
  // for every kind.
  const TVarType t = value.VarType();
  if (IsSmallIntegerKind(t)) {
    PgDecimalToBcd(std::to_string(value.AsInteger()), bcd);
  } else if (t == varSingle || t == varDouble) {
    // The shortest fixed text of a finite double is at most about 330 characters (the smallest
    // subnormal needs 324 places after the point), so 400 bytes hold any of them.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value.AsDouble(), std::chars_format::fixed);
    if (r.ec != std::errc()) throw EConvertError("Cannot convert type");
    PgDecimalToBcd(std::string_view(buf, size_t(r.ptr - buf)), bcd);
  } else if (t == varCurrency) {
    PgDecimalToBcd(Utf16ToUtf8(CurrencyToStr(value.AsCurrency())), bcd);
  } else if (t == varLongWord || t == varInt64) {
    // varLongWord is read through AsInt64 because a 32-bit unsigned value can exceed the int32
    // range.
    PgDecimalToBcd(std::to_string(value.AsInt64()), bcd);
  } else if (value.IsString()) {
    bcd = StrToBcd(value.AsString());
  } else if (t == varFMTBcd) {
    // An FMTBcd variant already holds a TBcd, which is copied byte for byte.
    std::memcpy(&bcd, value.CustomData().data(), sizeof bcd);
  } else {
    throw EConvertError("Cannot convert type");
  }
}

TCustomPgTimeStamp* TPgBufferConverter::VarToPgDate(const Variant& value, bool& needFree) {
  const TVarType t = value.VarType();
  needFree = false;
  if (TSharedObject* o = RefObject(value)) {
    if (auto* ts = dynamic_cast<TCustomPgTimeStamp*>(o)) return ts;
    RaiseCannotConvertType();
  }
  // The TSharedRef releases the new date if a conversion below throws before Detach.
  TSharedRef<TPgDate> d(new TPgDate());
  int32_t days = 0;
  if (t == varDouble || t == varDate) {
    TPgDate::FromDateTime(value.AsDouble(), days);
  } else if (IsSQLTimeStampKind(t)) {
    TPgDate::FromSQLTimeStamp(SQLTimeStampOf(value), days);
  } else {
    RaiseCannotConvertType();
  }
  // The sentinel day counts become infinity flags instead of a day number.
  if (days == PgInfinityDays)
    d->SetIsPosInfinity(true);
  else if (days == PgNegInfinityDays)
    d->SetIsNegInfinity(true);
  else
    d->SetDays(days);
  // needFree is set only on success; Detach hands the reference to the caller.
  needFree = true;
  return d.Detach();
}

TCustomPgTimeStamp* TPgBufferConverter::VarToPgTime(const Variant& value, bool withTimeZone, bool& needFree) {
  const TVarType t = value.VarType();
  needFree = false;
  if (TSharedObject* o = RefObject(value)) {
    if (auto* ts = dynamic_cast<TCustomPgTimeStamp*>(o)) return ts;
    RaiseCannotConvertType();
  }
  TSharedRef<TPgTime> tm(new TPgTime());
  int64_t ticks = 0;
  int32_t zone = 0;
  if (t == varDouble || t == varDate || IsSQLTimeStampKind(t)) {
    if (IsSQLTimeStampKind(t))
      TPgTime::FromSQLTimeStamp(SQLTimeStampOf(value), ticks);
    else
      TPgTime::FromDateTime(value.AsDouble(), ticks);
    // The zone is the local offset at the moment of the call, not at the value's date, and stays 0
    // without a time zone.
    if (withTimeZone) zone = GetUtcOffsetSeconds(Now());
  } else {
    RaiseCannotConvertType();
  }
  tm->SetTicks(ticks);
  tm->SetTimeZoneOffset(zone);
  needFree = true;
  return tm.Detach();
}

TCustomPgTimeStamp* TPgBufferConverter::VarToPgTimeStamp(const Variant& value, bool& needFree) {
  const TVarType t = value.VarType();
  needFree = false;
  if (TSharedObject* o = RefObject(value)) {
    if (auto* ts = dynamic_cast<TCustomPgTimeStamp*>(o)) return ts;
    RaiseCannotConvertType();
  }
  TSharedRef<TPgTimeStamp> ts(new TPgTimeStamp());
  int32_t days = 0;
  int64_t ticks = 0;
  if (t == varDouble || t == varDate) {
    TPgTimeStamp::FromDateTime(value.AsDouble(), days, ticks);
  } else if (IsSQLTimeStampKind(t)) {
    TPgTimeStamp::FromSQLTimeStamp(SQLTimeStampOf(value), days, ticks);
  } else {
    RaiseCannotConvertType();
  }
  ts->SetDays(days);
  ts->SetTicks(ticks);
  needFree = true;
  return ts.Detach();
}

UString TPgBufferConverter::IntervalToText(const Variant& value) {
  if (TSharedObject* o = RefObject(value)) {
    auto* i = dynamic_cast<TPgInterval*>(o);
    if (!i) RaiseCannotConvertType();
    UString s = i->AsString();
    // An empty text would not be a valid interval input, while the server reads "0" as a zero
    // interval.
    return s.empty() ? UString(u"0") : s;
  }
  // Only a text or an interval object is taken; numbers are refused rather than read as some unit.
  if (!value.IsString()) RaiseCannotConvertType();
  return value.AsString();
}

int32_t TPgBufferConverter::VarToOID(const Variant& value) {
  if (TSharedObject* o = RefObject(value)) {
    if (auto* lo = dynamic_cast<TPgSQLLargeObject*>(o)) return lo->OID();
    RaiseCannotConvertType();
  }
  // Any other value goes through AsInteger, and its conversion errors propagate.
  return value.AsInteger();
}

UString TPgBufferConverter::VarToCursor(const Variant& value) {
  if (TSharedObject* o = RefObject(value)) {
    if (auto* c = dynamic_cast<TPgRefCursor*>(o)) return c->CursorName();
    RaiseCannotConvertType();
  }
  // Any non-object value is taken as the cursor's name in text.
  return value.AsString();
}

// ---- readers

TBlob* TPgBufferConverter::SlotBlob(void* dest) {
  auto* blob = SlotObject<TBlob, TCompressedBlob>(dest);
  KW_ASSERT(blob != nullptr, "the record slot holds no BLOB");
  return blob;
}

void TPgBufferConverter::ReadString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim) {
  const uint8_t* v = source.ReadView(size);
  StoreAnsiText(v, size_t(size), dest, destSize, trim, source.TextsUtf8());
}

void TPgBufferConverter::ReadWideString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim) {
  const uint8_t* v = source.ReadView(size);
  StoreWideText(v, size_t(size), dest, destSize, trim, source.TextsUtf8());
}

void TPgBufferConverter::ReadCharText(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim,
                                      bool wide) {
  size_t n = size_t(size);
  uint8_t octal[4];
  // octal gives PgCharText room for a text that is not in the view, so text may point into it; n
  // must be read after the call.
  const uint8_t* text = PgCharText(source.ReadView(size), n, octal);
  if (wide)
    StoreWideText(text, n, dest, destSize, trim, source.TextsUtf8());
  else
    StoreAnsiText(text, n, dest, destSize, trim, source.TextsUtf8());
}

void TPgBufferConverter::ReadMemo(TPgSQLNet& source, int32_t size, TBlobValueWriter& out, bool isJsonb) {
  // The version byte is handled first, so size afterwards counts only the text.
  if (isJsonb) SkipJsonbVersion(source, size);
  // This covers an empty value and a jsonb value that held only its version byte.
  if (size < 1) {
    out.Commit(0);  // an empty text
    return;
  }
  if (source.TextsUtf8()) {
    const uint8_t* v = source.ReadView(size);
    // The bytes are already consumed when a bad UTF-8 sequence raises, so the reader stays
    // aligned.
    if (!IsValidUtf8(reinterpret_cast<const char*>(v), size_t(size))) TPgSQLNet::RaiseNotUtf8();
    std::memcpy(out.Reserve(size_t(size)), v, size_t(size));
    out.Commit(size_t(size));
    return;
  }
  // Without UTF-8 texts the bytes are stored unchecked.
  ReadRawBytes(source, size, out);
}

void TPgBufferConverter::SkipJsonbVersion(TPgSQLNet& source, int32_t& size) {
  if (size <= 0) return;
  uint8_t version = source.ReadByte();
  --size;
  // For an unknown version the rest of the value is flushed before PgCheckJsonbVersion reports it,
  // leaving the reader at the next value.
  if (version != PgJsonbVersion) {
    source.FlushReceive(size);
    PgCheckJsonbVersion(&version, 1);
  }
}

void TPgBufferConverter::ReadRawBytes(TPgSQLNet& source, int32_t size, TBlobValueWriter& out) {
  // The bytes are read straight into the writer's reserved space with no intermediate copy.
  source.ReadBytes(out.Reserve(size_t(size)), 0, size);
  out.Commit(size_t(size));
}

void TPgBufferConverter::ReadWideMemo(TPgSQLNet& source, int32_t size, TBlobValueWriter& out, bool isJsonb) {
  if (isJsonb) SkipJsonbVersion(source, size);
  if (size < 1) {
    out.Commit(0);  // an empty text
    return;
  }
  // The view is taken before the range check, so a refused value is still consumed.
  const uint8_t* v = source.ReadView(size);
  // A UTF-8 byte never gives more than one UTF-16 unit.
  if (int64_t(size) * 2 > std::numeric_limits<int32_t>::max()) throw ERangeError("Text value too large");
  // For example, a 1.2e9-byte text would need 2.4e9 bytes and is refused above.
  auto* units = reinterpret_cast<char16_t*>(out.Reserve(size_t(size) * 2));
  bool illFormed = false;
  const size_t n =
      Utf8ToUtf16Units(reinterpret_cast<const char*>(v), size_t(size), units, size_t(size), nullptr, &illFormed);
  // Ill-formed input raises only on a UTF-8 connection; otherwise the units produced are kept.
  if (illFormed && source.TextsUtf8()) TPgSQLNet::RaiseNotUtf8();
  // Only the written units are committed. For example, "hé" (3 bytes) gives 2 units, so 4 of the 6
  // reserved bytes.
  out.Commit(n * 2);
}

void TPgBufferConverter::ReadGuid(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool withBraces) {
  const uint8_t* v = source.ReadView(size);
  StoreGuidText(v, size_t(size), dest, destSize, withBraces);
}

void TPgBufferConverter::ReadPgCursor(TPgSQLNet& source, int32_t size, void* dest, TPgValueContext* connection) {
  UString name = source.ReadString(size);
  auto* cursor = SlotObject<TPgRefCursor>(dest);
  KW_ASSERT(cursor != nullptr, "the record slot holds no REFCURSOR value");
  // The slot's existing cursor object is reused and bound to this connection under the new name.
  cursor->Assign(connection, name);
}

// ---- shared by both converters

void TPgBufferConverter::SetSlotLargeObjectOID(void* dest, int32_t oid) {
  auto* lo = SlotObject<TPgSQLLargeObject>(dest);
  KW_ASSERT(lo != nullptr, "the record slot holds no large object");
  lo->SetOID(oid);
  TPgObjectsUtils::LargeObjectResetOldOID(lo);
}

void TPgBufferConverter::SkipUnreadable(TPgSQLNet& source, int32_t size, uint16_t dataType) {
  // The value is flushed before throwing, so the next value is still read from its start.
  source.FlushReceive(size);
  // Cursor names reach only output parameters; a result column of them is
  // read as text when the query says so.
  if (dataType == fdtCursor)
    throw EConvertError(
        "A REFCURSOR column cannot be read: select it as text (column::text), or call the function as a stored "
        "procedure to read the cursor's rows");
  throw EConvertError("Cannot read a value of data type " + std::to_string(dataType));
}

TTimeStampParts TPgBufferConverter::ResolveDate(const Variant& value) {
  bool needFree;
  TCustomPgTimeStamp* d = VarToPgDate(value, needFree);
  // The owner releases only an object the coercion built; a caller's by-reference object is
  // untouched.
  TSharedRef<TCustomPgTimeStamp> owner(needFree ? d : nullptr);
  TTimeStampParts p;
  p.Days = d->Days();
  // Ticks matter only for infinities, so a finite date sends 0 ticks.
  p.Ticks = d->IsInfinity() ? d->Ticks() : 0;
  p.Zone = PgNoTimeZone;
  return p;
}

TTimeStampParts TPgBufferConverter::ResolveTime(const Variant& value, bool withTimeZone) {
  bool needFree;
  TCustomPgTimeStamp* t = VarToPgTime(value, withTimeZone, needFree);
  TSharedRef<TCustomPgTimeStamp> owner(needFree ? t : nullptr);
  TTimeStampParts p;
  p.Ticks = t->Ticks();
  // The check comes after the object was obtained, so the owner above still releases it.
  if (t->IsInfinity()) throw EConvertError("Invalid TIME value: infinity");
  if (auto* time = dynamic_cast<TPgTime*>(t)) {
    p.Zone = time->StoredTimeZoneOffset();
    if (p.Zone == PgNoTimeZone) p.Zone = GetUtcOffsetSeconds(Now());
  } else {
    // Any other value object: its time of day, zoned as its date-time is.
    p.Zone = LocalUtcOffsetAt(t->Days(), t->Ticks());
  }
  return p;
}

TTimeStampParts TPgBufferConverter::ResolveTimeStamp(const Variant& value) {
  TTimeStampParts p;
  // A timestamp never carries a zone here; its days and ticks are taken as local time.
  p.Zone = PgNoTimeZone;
  bool needFree;
  TCustomPgTimeStamp* t = VarToPgTimeStamp(value, needFree);
  TSharedRef<TCustomPgTimeStamp> owner(needFree ? t : nullptr);
  p.Days = t->Days();
  p.Ticks = t->Ticks();
  return p;
}

// NUMERIC digits are base-10000 groups, and group i has weight Weight - i. For example, "12.5" is
// Weight 0 with Digits {12, 5000}; the loop starts at group 1, finds 5000 and refuses the text.
void TPgBufferConverter::CheckWholeText(const UString& text) {
  TPgNumeric num;
  try {
    StrToPgNumeric(text, num);
  } catch (const EConvertError&) {
    // A text that does not parse passes here.
    return;  // not a number: the integer conversion says so
  }
  // Groups of a weight below 0 lie after the point.
  for (int32_t i = std::max(num.Weight + 1, 0); i < num.NDigits; ++i)
    if (num.Digits[i] != 0)
      throw EConvertError(u"Value " + text + u" has a fraction, which an integer parameter does not hold");
}

int64_t TPgBufferConverter::CurrencyToCents(int64_t scaled) {
  // Currency is scaled by 10^4, and / and % truncate toward zero. For example, 1.2350 is 12350,
  // giving q 123 and r 50, so 124 cents; -12350 gives q -123 and r -50, so -124.
  int64_t q = scaled / 100, r = scaled % 100;
  if (r >= 50)
    ++q;
  else if (r <= -50)
    --q;
  return q;
}

int64_t TPgBufferConverter::MoneyCents(const Variant& value) {
  if (value.VarType() == varCurrency) return CurrencyToCents(value.AsCurrency());
  // Any other number from its exact digits: the whole groups, then the
  // first two places and the third, which alone rounds (half away from zero).
  TPgNumeric num;
  VarToPgNumeric(value, num);
  // The message shows an FMTBcd value as its BCD text and any other kind by AsString. The int64
  // return type only lets it sit in return statements.
  const auto outOfRange = [&]() -> int64_t {
    TBcd bcd;
    if (value.VarType() == varFMTBcd) std::memcpy(&bcd, value.CustomData().data(), sizeof bcd);
    throw ERangeError(u"Value " + (value.VarType() == varFMTBcd ? BcdToStr(bcd) : value.AsString()) +
                      u" is out of range for type money");
  };
  // Only a positive or negative sign is taken; any other sign value is refused as out of range.
  if (num.Sign != PgNumericPositive && num.Sign != PgNumericNegative) return outOfRange();
  // This is the base-10000 group of the given weight, or 0 where no digit is stored.
  const auto digit = [&](int32_t weight) -> uint64_t {
    const int32_t i = num.Weight - weight;
    return i >= 0 && i < num.NDigits ? num.Digits[i] : 0;
  };
  uint64_t cents = 0;
  // The whole groups run from the highest weight down to 0, with each step checked for overflow.
  for (int32_t w = std::max(num.Weight, 0); w >= 0; --w)
    if (__builtin_mul_overflow(cents, uint64_t(10000), &cents) || __builtin_add_overflow(cents, digit(w), &cents))
      return outOfRange();
  // Only the first group after the point counts: its first two places are the cents and its third
  // rounds. For example, 12.345 is {12, 3450}: 1200 + 34 + 1 gives 1235 cents, and 0.0049 gives 0.
  const uint64_t fraction = digit(-1);
  if (__builtin_mul_overflow(cents, uint64_t(100), &cents) ||
      __builtin_add_overflow(cents, fraction / 100 + (fraction / 10 % 10 >= 5 ? 1 : 0), &cents))
    return outOfRange();
  const bool negative = num.Sign == PgNumericNegative;
  // A negative value may reach 2^63 cents, one more than the positive limit.
  if (cents > uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0)) return outOfRange();
  // Unsigned negation wraps, so -2^63 is formed without signed overflow.
  return negative ? int64_t(uint64_t(0) - cents) : int64_t(cents);
}

float TPgBufferConverter::DoubleToSingleChecked(double value) {
  // NaN and infinities are passed through by a plain cast.
  if (!std::isfinite(value)) return float(value);
  // The literal road sends the double's shortest text and the server reads
  // it as a float4: the same rounding here (a float cast of the double would
  // round twice), and the same refusal of what overflows or reads as zero.
  const std::string text = PgDoubleToText(value);
  const float f = PgTextToSingle(text);
  // For example, 1e300 becomes inf and 1e-50 becomes 0; both are refused.
  if (std::isinf(f) || (f == 0 && value != 0)) throw ERangeError("Value " + text + " is out of range for a float4");
  return f;
}

void TPgBufferConverter::VarToPgNumeric(const Variant& value, TPgNumeric& num) {
  const TVarType t = value.VarType();
  if (IsSmallIntegerKind(t) || t == varBoolean) {
    Int64ToPgNumeric(value.AsInteger(), num);  // true is -1, as the literal road writes it
  } else if (t == varLongWord || t == varInt64) {
    Int64ToPgNumeric(value.AsInt64(), num);
  } else if (t == varUInt64) {
    // A uint64 goes through text because values above the int64 maximum do not fit AsInt64.
    StrToPgNumeric(value.AsString(), num);
  } else if (t == varSingle || t == varDouble) {
    DoubleToPgNumeric(value.AsDouble(), num);
  } else if (t == varCurrency) {
    StrToPgNumeric(CurrencyToStr(value.AsCurrency()), num);
  } else if (value.IsString()) {
    StrToPgNumeric(value.AsString(), num);
  } else if (t == varFMTBcd) {
    TBcd bcd;
    std::memcpy(&bcd, value.CustomData().data(), sizeof bcd);
    BcdToPgNumeric(bcd, num);
  } else {
    RaiseCannotConvertType();
  }
}

void TPgBufferConverter::WriteTextBytes(const Variant& value, TPgSQLNet& dest, bool /*useUnicode*/, bool isJsonb) {
  // jsonb travels as a version byte and the text; bytes that already start
  // with the version byte are taken as the binary form itself.
  auto version = [&](const uint8_t* first, size_t n) {
    // The version byte is written only for jsonb whose data does not already start with it. This
    // must run before the data is written.
    if (isJsonb && !(n > 0 && first[0] == PgJsonbVersion)) dest.WriteByte(PgJsonbVersion);
  };
  const TVarType t = value.VarType();
  if (t == varByteArray) {
    const auto& b = value.Bytes();
    version(b.data(), b.size());
    dest.WriteBytes(b.data(), 0, b.size());
  } else if (t == varByRef) {
    auto* blob = dynamic_cast<TBlob*>(RefObject(value));
    if (!blob) RaiseCannotConvertType();
    if (blob->IsUnicode()) {
      // The system code page is UTF-8 here.
      std::string s = Utf16ToUtf8(blob->GetAsWideString());
      version(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      dest.WriteBytes(s.data(), 0, s.size());
    } else {
      PPieceHeader first = blob->FirstPiece();
      // Only the first piece's first byte is tested. A BLOB with no pieces has n 0, so it gets the
      // version byte.
      version(first ? PieceData(first) : nullptr, first ? size_t(first->Used) : 0);
      // Pieces are written in chain order, with Used bytes from each.
      for (PPieceHeader p = first; p; p = p->Next) dest.WriteBytes(PieceData(p), 0, size_t(p->Used));
    }
  } else {
    // A varString is 8-bit text written as it is; every other kind is converted to UTF-8 through
    // AsString.
    std::string s = value.VarType() == varString ? value.AsAnsiString() : Utf16ToUtf8(value.AsString());
    version(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    dest.WriteBytes(s.data(), 0, s.size());
  }
}

// The text buffer needs 37 bytes, for 32 hex digits, 4 hyphens and the terminating 0.
void TPgBufferConverter::FormatUuid(const uint8_t* b, char* text) {
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[o++] = '-';
    // Each byte is written high nibble first, so 0xAB becomes "ab".
    text[o++] = kHex[b[i] >> 4];
    text[o++] = kHex[b[i] & 15];
  }
  text[o] = 0;
}

}  // namespace kw
