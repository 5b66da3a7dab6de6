/*
 * Defines the UTF-16 message texts of the dataset layer and FormatMsg, which puts one argument
 * into such a text.
 */
#include "Common/DAConsts.h"

namespace kw {

const char16_t SFieldNameNotFound[] = u"Field %s not found";
const char16_t SCannotConvertType[] = u"Cannot convert type";
const char16_t SFieldNotBlob[] = u"Field is not BLOB";
const char16_t SAttributeNotFound[] = u"Attribute %s not found";
const char16_t SInvalidSharedObject[] = u"Invalid SharedObject";
const char16_t SValueTooLong[] = u"Value is too long for field %s";
const char16_t SInvalidBlob[] = u"Invalid BLOB";
const char16_t SBlobMustBeInCachedMode[] = u"Blob must be in cached mode";
const char16_t SCannotChangeIsUnicode[] = u"Cannot change IsUnicode if Size > 0";
const char16_t SInvalidBlobPosition[] = u"Invalid BLOB position";

// Only the first %s is replaced, and the inserted argument is not scanned again. A text without %s
// comes back unchanged. FormatMsg(SFieldNameNotFound, u"ID") gives "Field ID not found".
UString FormatMsg(const char16_t* text, UStringView arg) {
  UString s(text);
  auto p = s.find(u"%s");
  if (p != UString::npos) s.replace(p, 2, arg);
  return s;
}

}  // namespace kw
