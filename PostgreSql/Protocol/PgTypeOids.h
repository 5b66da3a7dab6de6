// PostgreSQL type OIDs the driver names, each once (values from pg_type).
#pragma once

#include <cstdint>

namespace kw::PgOid {

// PostgreSQL's boolean type.
constexpr int32_t Bool = 16;
constexpr int32_t Bytea = 17;
constexpr int32_t Char = 18;  // "char", one byte
constexpr int32_t Name = 19;
// Int8, Int2 and Int4 are PostgreSQL's 8-, 2- and 4-byte integers; their OIDs follow pg_type's
// numbering, not their size.
constexpr int32_t Int8 = 20;
constexpr int32_t Int2 = 21;
constexpr int32_t Int4 = 23;
constexpr int32_t Text = 25;
constexpr int32_t Oid = 26;
constexpr int32_t Json = 114;
constexpr int32_t Point = 600;
constexpr int32_t LSeg = 601;
constexpr int32_t Path = 602;
constexpr int32_t Box = 603;
constexpr int32_t Polygon = 604;
constexpr int32_t Float4 = 700;
constexpr int32_t Float8 = 701;
// The type PostgreSQL gives a literal whose type it has not resolved.
constexpr int32_t Unknown = 705;
constexpr int32_t Circle = 718;
constexpr int32_t Money = 790;
// Blank-padded character(n), as distinct from the one-byte Char above.
constexpr int32_t BpChar = 1042;
constexpr int32_t VarChar = 1043;
constexpr int32_t Date = 1082;
constexpr int32_t Time = 1083;
constexpr int32_t Timestamp = 1114;
constexpr int32_t TimestampTZ = 1184;
constexpr int32_t Interval = 1186;
constexpr int32_t TimeTZ = 1266;
constexpr int32_t Bit = 1560;
constexpr int32_t VarBit = 1562;
constexpr int32_t Numeric = 1700;
// Its value is a cursor's name; a function returning it hands back a cursor to fetch from.
constexpr int32_t RefCursor = 1790;
// Return type of a function that returns nothing.
constexpr int32_t Void = 2278;
constexpr int32_t Uuid = 2950;
constexpr int32_t Jsonb = 3802;

}  // namespace kw::PgOid
