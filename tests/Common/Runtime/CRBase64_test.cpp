#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "Common/Runtime/CRBase64.h"

using namespace kw;

namespace {
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// OpenSSL's block encoder as the oracle.
std::string OpenSslEncode(const TBytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TBytes RandomBytes(std::mt19937& rng, size_t n) {
  TBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TBytes DecodeStream(const TBytes& text) {
  MemoryStream in(0), out(0);
  in.Write(text, 0, static_cast<int32_t>(text.size()));
  in.SetPosition(0);
  TBase64::Decode(&in, &out);
  return out.ToArray();
}
}  // namespace

TEST(CRBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(S(TBase64::Encode(B(plain))), text);
    EXPECT_EQ(S(TBase64::Decode(B(text))), plain);
    EXPECT_EQ(S(DecodeStream(B(text))), plain);
  }
  EXPECT_EQ(S(TBase64::Encode(B("xfoobar"), 1, 4)), "Zm9vYg==");
  EXPECT_EQ(S(TBase64::Decode(B("..Zm8=.."), 2, 4)), "fo");
  EXPECT_THROW(TBase64::Encode(B("abc"), 2, 2), ERangeError);
}

TEST(CRBase64, AgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; n += 1 + n / 10) {
    const TBytes data = RandomBytes(rng, n);
    const std::string expected = OpenSslEncode(data);
    ASSERT_EQ(S(TBase64::Encode(data)), expected);
    ASSERT_EQ(TBase64::Decode(B(expected)), data);
  }
}

TEST(CRBase64, LenientDecoding) {
  struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks skipped
      {"Zm 9v Ym Fy", "foobar"},   // blanks skipped
      {"Zm8", "fo"},               // unpadded trailing group
      {"Zg", "f"},
      {"Zm8=Zm9v", "fo"},  // a second text after "=" is ignored
      {"Zm9v=YmFy", "foo"},
      {"Zm\xff\x80"
       "9v",
       "foo"},  // bytes with the high bit set are skipped
      {"=", ""},
      {"Z", ""},  // six bits make no byte
      {"!!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(S(TBase64::Decode(B(c.text))), c.plain);
    EXPECT_EQ(S(DecodeStream(B(c.text))), c.plain);
  }
}

TEST(CRBase64, StreamsAgreeWithArraysAcrossBlocks) {
  std::mt19937 rng(11);
  const TBytes data = RandomBytes(rng, 200000);  // several 65535-byte blocks
  MemoryStream in(0), text(0), back(0);
  in.Write(data, 0, static_cast<int32_t>(data.size()));
  in.SetPosition(0);
  TBase64::Encode(&in, &text);
  EXPECT_EQ(S(text.ToArray()), OpenSslEncode(data));

  // Line breaks every 76 characters shift the groups across every block
  // boundary.
  const std::string encoded = OpenSslEncode(data);
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  EXPECT_EQ(DecodeStream(B(wrapped)), data);

  // A group straddling the first block boundary exactly.
  std::string straddle(65533, ' ');
  straddle += "Zm9vYmFy";
  EXPECT_EQ(S(DecodeStream(B(straddle))), "foobar");

  // Exactly one block, ending in an unpadded partial group.
  std::string oneBlock(65535 - 7, '\n');
  oneBlock += "Zm9vYmE";
  EXPECT_EQ(S(DecodeStream(B(oneBlock))), "fooba");

  // The output is cut where the decoded bytes end, from the output position.
  MemoryStream src(0), dst(0);
  src.Write(B("Zm9v"), 0, 4);
  src.SetPosition(0);
  dst.Write(B("0123456789"), 0, 10);
  dst.SetPosition(2);
  TBase64::Decode(&src, &dst);
  EXPECT_EQ(S(dst.ToArray()), "01foo");
}

TEST(CRBase64, StreamDecodingEndsOnAnyInput) {
  // Whole blocks of bytes outside the alphabet, with a few alphabet
  // characters among them that never complete a group inside one block.
  std::string junk;
  for (int k = 0; k < 5; ++k) {
    junk += std::string(65534, '\n');
    junk += "Z";
  }
  junk += "g";
  EXPECT_EQ(DecodeStream(B(junk)), TBase64::Decode(B("ZZZZZg")));
  EXPECT_EQ(TBase64::Decode(B("ZZZZZg")).size(), 4u);
  EXPECT_EQ(DecodeStream(B(std::string(300000, '*'))), TBytes{});
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    const TBytes noise = RandomBytes(rng, 140000);
    EXPECT_EQ(DecodeStream(noise), TBase64::Decode(noise));
  }
}

TEST(CRBase64, StreamArgumentsAreChecked) {
  MemoryStream a(0), b(0);
  for (auto call : {+[](MemoryStream*x, MemoryStream*y) { TBase64::Encode(x, y); },
                    +[](MemoryStream*x, MemoryStream*y) { TBase64::Decode(x, y); }}) {
    try {
      call(&a, &a);
      FAIL() << "same stream accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Invalid input arguments");
    }
    EXPECT_THROW(call(nullptr, &b), Exception);
    EXPECT_THROW(call(&a, nullptr), Exception);
  }
}
