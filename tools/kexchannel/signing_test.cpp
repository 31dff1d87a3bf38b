// The publisher's side of signed channels: keys, the growing sequence, and what verify says.
#include "kexchannel/lib/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kex::publisher {
namespace {

// Each test gets a channel holding only simple/latest.json and a fresh key in a separate temporary
// directory, outside the channel tree, so signing is allowed. public_line_ is that key's public
// line, the form check_channel_signature takes.
class Signing : public testing::Test {
 protected:
  void SetUp() override {
    test::write_text(channel_.sub("simple/latest.json"), R"({"product":"p"})");
    std::string err;
    ASSERT_TRUE(generate_signing_key(keys_.sub("k.pem"), &public_line_, &err)) << err;
  }

  // Signs with an explicit clock and a one-hour default lifetime, so tests place now and expiry
  // exactly. A failure is recorded, but the test goes on with an empty signature.
  ChannelSignature sign(int64_t now, int64_t lifetime = 3600) {
    SignOptions o;
    o.channelDir = channel_.path();
    o.keyFile = keys_.sub("k.pem");
    o.now = now;
    o.lifetime = lifetime;
    ChannelSignature s;
    std::string err;
    EXPECT_TRUE(sign_channel(o, &s, &err)) << err;
    return s;
  }

  test::TempDir channel_, keys_;
  std::string public_line_;
};

// The rows sign one after another on the same channel. The sequence is the later of previous + 1
// and now, so the same second gives t + 1, a clock set back 100 s still gives t + 2, and a jump to
// t + 1000 takes the time again.
TEST_F(Signing, TheSequenceOnlyGrows) {
  const int64_t t = 1800000000;
  struct Row {
    const char* name;
    int64_t now;
    int64_t sequence;
  } rows[] = {
      {"first: the time", t, t},
      {"same second", t, t + 1},
      {"clock went back", t - 100, t + 2},
      {"later: the time again", t + 1000, t + 1000},
  };
  for (const Row& r : rows) EXPECT_EQ(sign(r.now).sequence, r.sequence) << r.name;
}

// The key is written with mode 0600, and a second generate into the same path fails and leaves its
// bytes unchanged. Signing refuses a key inside the channel whether it is there directly or
// reached through a symlinked directory, and neither attempt leaves a .sig file.
TEST_F(Signing, KeysAreNeverOverwrittenNorKeptInTheChannel) {
  const std::string key = keys_.sub("k.pem");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = test::read_text(key);
  std::string line, err;
  EXPECT_FALSE(generate_signing_key(key, &line, &err));
  EXPECT_EQ(test::read_text(key), before);

  std::filesystem::copy_file(key, channel_.sub("k.pem"));
  std::filesystem::create_directory_symlink(channel_.path(), keys_.sub("link"));
  for (const std::string& inside : {channel_.sub("k.pem"), keys_.sub("link/k.pem")}) {
    SignOptions o;
    o.channelDir = channel_.path();
    o.keyFile = inside;
    EXPECT_FALSE(sign_channel(o, nullptr, &err)) << inside;
    EXPECT_NE(err.find("inside the channel tree"), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(channel_.sub("simple/latest.json.sig")));
}

// Walks one channel through the states launchers judge: unsigned (no problem, present false),
// valid at t + 1, expired one lifetime later, checked against another key, tampered with, and
// finally re-signed over a pointer that then changed, which is caught even without a key.
TEST_F(Signing, VerifySaysWhatLaunchersWouldRefuse) {
  const int64_t t = 1800000000;
  bool present = true;
  ChannelSignature s;
  EXPECT_EQ(check_channel_signature(channel_.path(), public_line_, t, &present, &s), "");
  EXPECT_FALSE(present);

  sign(t);
  EXPECT_EQ(check_channel_signature(channel_.path(), public_line_, t + 1, &present, &s), "");
  EXPECT_TRUE(present);
  // At t + 3600, exactly one lifetime after signing, the signature already counts as expired.
  EXPECT_NE(check_channel_signature(channel_.path(), public_line_, t + 3600, &present, &s).find("expired"),
            std::string::npos);
  std::string other, err;
  ASSERT_TRUE(generate_signing_key(keys_.sub("other.pem"), &other, &err)) << err;
  EXPECT_NE(check_channel_signature(channel_.path(), other, t + 1, &present, &s).find("not by the given one"),
            std::string::npos);

  const std::string sig_file = channel_.sub("simple/latest.json.sig");
  std::string doc = test::read_text(sig_file);
  // "\"sequence\":" is 11 characters long, so this overwrites the first digit of the sequence
  // number with 9.
  doc.replace(doc.find("\"sequence\":") + 11, 1, "9");
  test::write_text(sig_file, doc);
  EXPECT_NE(check_channel_signature(channel_.path(), public_line_, t + 1, &present, &s).find("bad signature"),
            std::string::npos);

  sign(t);
  test::write_text(channel_.sub("simple/latest.json"), R"({"product":"q"})");
  EXPECT_NE(check_channel_signature(channel_.path(), "", t + 1, &present, &s).find("names another pointer"),
            std::string::npos);
}

}  // namespace
}  // namespace kex::publisher
