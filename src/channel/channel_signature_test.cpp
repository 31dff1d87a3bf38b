// The signature document and its check, with a document signed once by the publisher's
// tool: the same vectors run against libcrypto here and against CNG under Wine.
#include "channel/channel_signature.h"

#include <gtest/gtest.h>

#include <string>

namespace kex {
namespace {

constexpr char kKey[] = "kex-p256:BNo6r6/0NR9FFwSFD5CEguOetCJEfHwzdu3l52CrYpY6AyQNaJTZABEN0+bL47spwHYzOCM4ynhTmiwe9Te3Ldg=";
// A second well-formed key, used both as the wrong verifier and as a nextKey.
constexpr char kOtherKey[] =
    "kex-p256:BLQqkaK0w83LWGVp3BnGSu5y59tWAU4YNIbsVa8FT+4JOUe28mnYUQbJwKuEqKINEWL/63DtHhN871AL9PsYSeA=";
constexpr char kDoc[] =
    R"({"format":"kex-channel-signature-1","algorithm":"ecdsa-p256-sha256","keyId":"c617d58d70eff6cf",)"
    R"("pointerSha256":"bb157861a164e35cdde9d726b0af9ce2765a8f530c35d9e45732b94ee65e9557","sequence":1797482287,)"
    R"("signedAt":"2026-12-17T04:38:07Z","expiresAt":"2026-12-17T16:38:07Z",)"
    R"("signature":"2l50XB72T0Z6C4cdcDqTnd5MZnPWA7F3Ik8oqGWJlK0SXxGh0cXkBRwGlsbsWvkbeU8ENlVuN7/cb29oiIszJw=="})";

// Replaces only the first occurrence. It fails the test when from is absent, so a stale row cannot
// silently run the unmodified document.
std::string with(std::string doc, const std::string& from, const std::string& to) {
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Returns the 65-byte point, or an empty string after recording a failure.
std::string point_of(const char* line) {
  std::string p;
  EXPECT_TRUE(public_key_parse(line, &p)) << line;
  return p;
}

// Each row mutates kDoc in one place. The "no such day" row touches only expiresAt because
// signedAt has T04, and 2026 is not a leap year. "expires before signed" makes both times equal,
// so equality is refused as well. The last two rows pad with spaces to the limit and to one byte
// past it, showing the limit is inclusive.
TEST(ChannelSignature, ReadsOnlyTheDocumentItKnows) {
  const std::string doc = kDoc;
  struct Row {
    const char* name;
    std::string text;
    SignatureParse want;
  } rows[] = {
      {"as signed", doc, SignatureParse::kOk},
      {"with a next key", with(doc, R"("signature")", std::string(R"("nextKey":")") + kOtherKey + R"(","signature")"),
       SignatureParse::kOk},
      {"another algorithm", with(doc, "ecdsa-p256-sha256", "ecdsa-p384-sha384"), SignatureParse::kUnsupported},
      {"another format", with(doc, "kex-channel-signature-1", "kex-channel-signature-2"), SignatureParse::kUnsupported},
      {"algorithm missing", with(doc, R"("algorithm":"ecdsa-p256-sha256",)", ""), SignatureParse::kMalformed},
      {"a member the signature does not cover", with(doc, R"("sequence")", R"("extra":1,"sequence")"),
       SignatureParse::kMalformed},
      {"a repeated member", with(doc, R"("sequence")", R"("sequence":9999999999,"sequence")"),
       SignatureParse::kMalformed},
      {"sequence 0", with(doc, "1797482287", "0"), SignatureParse::kMalformed},
      {"sequence a fraction", with(doc, "1797482287", "1797482287.5"), SignatureParse::kMalformed},
      {"sequence a string", with(doc, "1797482287", "\"1797482287\""), SignatureParse::kMalformed},
      {"key id upper case", with(doc, "c617d58d70eff6cf", "C6E2220D0A98E385"), SignatureParse::kMalformed},
      {"digest short", with(doc, "bb157861", "bb15786"), SignatureParse::kMalformed},
      {"no such day", with(doc, "2026-12-17T16", "2026-02-29T16"), SignatureParse::kMalformed},
      {"time without zone", with(doc, "16:38:07Z", "16:38:07+"), SignatureParse::kMalformed},
      {"expires before signed", with(doc, "2026-12-17T16:38:07Z", "2026-12-17T04:38:07Z"),
       SignatureParse::kMalformed},
      {"signature one byte short", with(doc, "iIszJw==", "iIsz"), SignatureParse::kMalformed},
      {"signature not canonical base64", with(doc, "iIszJw==", "iIszJx=="), SignatureParse::kMalformed},
      {"next key not a key", with(doc, R"("signature")", R"("nextKey":"kex-p256:AAAA","signature")"),
       SignatureParse::kMalformed},
      {"not an object", "[" + doc + "]", SignatureParse::kMalformed},
      {"over 64 KiB", doc + std::string(CHANNEL_SIGNATURE_MAX_BYTES - doc.size() + 1, ' '), SignatureParse::kMalformed},
      {"64 KiB exactly", doc + std::string(CHANNEL_SIGNATURE_MAX_BYTES - doc.size(), ' '), SignatureParse::kOk},
  };
  // A fresh ChannelSignature per row keeps one row's fields from leaking into the next.
  for (const Row& r : rows) {
    ChannelSignature s;
    EXPECT_EQ(channel_signature_parse(r.text.data(), r.text.size(), &s), r.want) << r.name;
  }
}

TEST(ChannelSignature, VerifiesOnlyWhatTheKeySigned) {
  const std::string doc = kDoc;
  ChannelSignature good;
  ASSERT_EQ(channel_signature_parse(doc.data(), doc.size(), &good), SignatureParse::kOk);
  const std::string point = point_of(kKey);
  EXPECT_EQ(good.keyId, public_key_id(point));
  EXPECT_TRUE(channel_signature_verify(good, point));

  // Index 64 is the last byte of Y. Flipping its low bit keeps the 0x04 lead and the length, so
  // public_key_parse still accepts the line and only the verifier can refuse it.
  std::string off_curve = point;
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  struct Row {
    const char* name;
    std::string text;
    std::string point;
  } rows[] = {
      {"other key", doc, point_of(kOtherKey)},
      {"point off the curve", doc, off_curve},
      {"sequence raised", with(doc, "1797482287", "1797482288"), point},
      {"other pointer", with(doc, "bb157861", "bb157862"), point},
      {"expiry moved", with(doc, "2026-12-17T16:38:07Z", "2027-12-17T16:38:07Z"), point},
      {"next key slipped in",
       with(doc, R"("signature")", std::string(R"("nextKey":")") + kOtherKey + R"(","signature")"), point},
      {"signature changed", with(doc, "2l50XB72", "2l50XB73"), point},
      {"r zero", with(doc, "2l50XB72T0Z6C4cdcDqTnd5MZnPWA7F3Ik8oqGWJlK0", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
       point},
  };
  for (const Row& r : rows) {
    ChannelSignature s;
    ASSERT_EQ(channel_signature_parse(r.text.data(), r.text.size(), &s), SignatureParse::kOk) << r.name;
    EXPECT_FALSE(channel_signature_verify(s, r.point)) << r.name;
  }
}

// The times cover the epoch start, 2000's leap day (divisible by 400), 2100 with no Feb 29 so Mar
// 1 follows Feb 28, and the last second of the range.
TEST(ChannelSignature, WritesWhatItReads) {
  const std::string doc = kDoc;
  ChannelSignature s;
  ASSERT_EQ(channel_signature_parse(doc.data(), doc.size(), &s), SignatureParse::kOk);
  EXPECT_EQ(channel_signature_document(s), doc + "\n");
  for (const char* t : {"1970-01-01T00:00:00Z", "2000-02-29T23:59:59Z", "2100-03-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    int64_t secs = 0;
    ASSERT_TRUE(utc_time_parse(t, &secs)) << t;
    EXPECT_EQ(utc_time_format(secs), t);
  }
  // The rejected lines have an empty payload, the wrong prefix, no prefix, and a trailing space.
  for (const char* bad : {"kex-p256:", "kex-p384:BNo6", "BNo6r6/0NR9FFwSFD5CEguOetCJEfHwzdu3l52CrYpY6AyQNaJTZABEN0+bL47spwHYzOCM4ynhTmiwe9Te3Ldg=",
                          "kex-p256:BNo6r6/0NR9FFwSFD5CEguOetCJEfHwzdu3l52CrYpY6AyQNaJTZABEN0+bL47spwHYzOCM4ynhTmiwe9Te3Ldg= "}) {
    std::string p;
    EXPECT_FALSE(public_key_parse(bad, &p)) << bad;
  }
}

}  // namespace
}  // namespace kex
