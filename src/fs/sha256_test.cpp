#include "fs/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fs/sha256_compress.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every digest lands in a buffer one byte longer than required, pre-filled, so a missing
// terminator or a write past it shows.
constexpr char kFill = '#';
struct HexOut {
  char bytes[SHA256_HEX_SIZE + 1];
  HexOut() { std::memset(bytes, kFill, sizeof bytes); }
  bool untouched() const {
    for (char c : bytes) {
      if (c != kFill) return false;
    }
    return true;
  }
  // The digest text, after checking the terminator is where it belongs.
  std::string take() const {
    EXPECT_EQ(bytes[64], '\0') << "no NUL at index 64";
    EXPECT_EQ(bytes[65], kFill) << "wrote past the 65-byte digest";
    return std::string(bytes, std::find(bytes, bytes + 64, '\0'));
  }
};

// Which code hashes: the public functions (with the compression the CPU gets), or one
// compression forced through the test hooks.
enum class Route { kPublic, kPortable, kAccelerated };

const char* name_of(Route route) {
  switch (route) {
    case Route::kPublic: return "Public";
    case Route::kPortable: return "Portable";
    case Route::kAccelerated: return "Accelerated";
  }
  return "Unknown";
}
void PrintTo(Route route, std::ostream* os) { *os << name_of(route); }
std::string route_name(const testing::TestParamInfo<Route>& info) { return name_of(info.param); }

// Feeds data through update calls whose sizes next_piece picks (it gets the bytes left and
// may return 0 for an empty update; longer answers are clamped).
std::string hash_stream(Route route, std::string_view data,
                        const std::function<size_t(size_t)>& next_piece) {
  Sha256Context ctx;
  sha256_init(&ctx);
  const Sha256CompressFn compress =
      route == Route::kAccelerated ? sha256_compress_shani : sha256_compress_portable;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = next_piece(data.size() - pos);
    if (n > data.size() - pos) n = data.size() - pos;
    if (route == Route::kPublic) {
      sha256_update(&ctx, data.data() + pos, n);
    } else {
      sha256_update_with(compress, &ctx, data.data() + pos, n);
    }
    pos += n;
  }
  HexOut out;
  if (route == Route::kPublic) {
    sha256_final_hex(&ctx, out.bytes);
  } else {
    sha256_final_hex_with(compress, &ctx, out.bytes);
  }
  return out.take();
}

std::string hash_buffer(Route route, std::string_view data) {
  HexOut out;
  switch (route) {
    case Route::kPublic: sha256_hex_of_buffer(data.data(), data.size(), out.bytes); break;
    case Route::kPortable:
      sha256_hex_of_buffer_with(sha256_compress_portable, data.data(), data.size(), out.bytes);
      break;
    case Route::kAccelerated:
      sha256_hex_of_buffer_with(sha256_compress_shani, data.data(), data.size(), out.bytes);
      break;
  }
  return out.take();
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Piece sizes that hit every path of update: empty calls, pieces that stay inside the
// buffered block, pieces that fill it exactly, and runs of whole blocks from an
// unaligned position.
std::function<size_t(size_t)> random_pieces(uint32_t seed) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen](size_t) -> size_t {
    switch ((*gen)() % 5) {
      case 0: return 0;
      case 1: return 1 + (*gen)() % 63;
      case 2: return 64;
      case 3: return 65 + (*gen)() % 300;
      default: return (*gen)() % 70000;
    }
  };
}

struct KnownVector {
  const char* name;
  std::string message;
  const char* digest;
};

// FIPS 180-4 example messages, and the lengths around the point where the 8-byte length
// no longer fits behind the 0x80 byte in the last block (expected digests from sha256sum).
const std::vector<KnownVector>& known_vectors() {
  static const std::vector<KnownVector> vectors = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 x a", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 x a", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 x a", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 x a", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 x a", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"one million x a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

class Sha256RouteTest : public testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam() == Route::kAccelerated && !sha256_cpu_has_shani()) {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
  }
};

TEST_P(Sha256RouteTest, KnownDigestsWholeAndByteByByte) {
  for (const KnownVector& v : known_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hash_buffer(GetParam(), v.message), v.digest);
    EXPECT_EQ(hash_stream(GetParam(), v.message, [](size_t) { return size_t{1}; }), v.digest);
  }
}

TEST_P(Sha256RouteTest, AnySplitOfOneMebibyteGivesThePortableDigest) {
  const std::string data = random_bytes(1 << 20, 0x5eed);
  const std::string expected = hash_buffer(Route::kPortable, data);

  EXPECT_EQ(hash_buffer(GetParam(), data), expected);
  EXPECT_EQ(hash_stream(GetParam(), data, [](size_t) { return size_t{1}; }), expected);
  EXPECT_EQ(hash_stream(GetParam(), data, [](size_t) { return size_t{64}; }), expected);
  // A first piece that leaves the buffered block misaligned for everything after it.
  bool first = true;
  EXPECT_EQ(hash_stream(GetParam(), data,
                        [&first](size_t left) { return std::exchange(first, false) ? 3 : left; }),
            expected);
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(testing::Message() << "split seed " << seed);
    EXPECT_EQ(hash_stream(GetParam(), data, random_pieces(seed)), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, Sha256RouteTest,
                         testing::Values(Route::kPublic, Route::kPortable, Route::kAccelerated),
                         route_name);

TEST(Sha256Test, InitDiscardsEarlierInput) {
  // A context abandoned mid-block, with whole blocks counted, must start over on init.
  const std::string junk(100, 'x');
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, junk.data(), junk.size());
  sha256_init(&ctx);
  sha256_update(&ctx, "abc", 3);
  HexOut out;
  sha256_final_hex(&ctx, out.bytes);
  EXPECT_EQ(out.take(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, NullPointerWithZeroCount) {
  HexOut out;
  sha256_hex_of_buffer(nullptr, 0, out.bytes);
  EXPECT_EQ(out.take(), kEmptyDigest);
}

TEST(Sha256Test, ThreadsHashingAtOnceAgree) {
  // Verification workers hash on several threads with their own contexts; no state may
  // be shared behind their backs (this is what the thread sanitizer build looks at).
  const std::string data = random_bytes(1 << 20, 0xbeef);
  const std::string expected = hash_buffer(Route::kPortable, data);
  constexpr int kThreads = 4;
  std::vector<std::string> digests(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      digests[i] = hash_stream(Route::kPublic, data, random_pieces(100 + i));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(digests[i], expected) << "thread " << i;
}

TEST(Sha256Test, DetectionAgreesWithTheKernelsCpuFlags) {
  // A wrong feature bit would quietly skip the accelerated tests above, or pick SHA
  // instructions on a CPU that faults on them; a wrong choice would not change a single
  // digest, only make every verification several times slower.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) break;
  }
  if (line.rfind("flags", 0) != 0) GTEST_SKIP() << "no /proc/cpuinfo flags line";
  std::istringstream words(line.substr(line.find(':') + 1));
  bool sha = false, sse41 = false, ssse3 = false;
  for (std::string w; words >> w;) {
    sha |= w == "sha_ni";
    sse41 |= w == "sse4_1";
    ssse3 |= w == "ssse3";
  }
  EXPECT_EQ(sha256_cpu_has_shani(), sha && sse41 && ssse3);
  EXPECT_EQ(sha256_compress_auto(), sha256_cpu_has_shani() ? sha256_compress_shani
                                                           : sha256_compress_portable);
}

std::string pattern_bytes(size_t n) {
  // Period 251 so that no two 64 KiB read blocks look alike.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Sha256FileTest, DigestsAroundTheReadBlock) {
  // Expected digests from sha256sum of the same bytes.
  struct Row {
    size_t size;
    const char* digest;
  };
  const Row rows[] = {
      {0, kEmptyDigest},
      {65536, "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
      {65537, "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "size " << row.size);
    const std::string path = dir.sub(std::to_string(row.size) + ".bin");
    test::write_text(path, pattern_bytes(row.size));
    HexOut out;
    ASSERT_TRUE(sha256_hex_of_file(path.c_str(), out.bytes));
    EXPECT_EQ(out.take(), row.digest);
  }
}

TEST(Sha256FileTest, FailureLeavesOutputUntouched) {
  test::TempDir dir;
  test::write_text(dir.sub("sub/present"), "x");
  const std::string rows[] = {
      dir.sub("missing"),
      dir.sub("missing-dir/file"),
      dir.sub("sub"),            // a directory: cannot be opened, or the read fails
      dir.sub("bad-\xff-utf8"),  // refused before the disk is touched
  };
  for (const std::string& path : rows) {
    SCOPED_TRACE(path);
    HexOut out;
    EXPECT_FALSE(sha256_hex_of_file(path.c_str(), out.bytes));
    EXPECT_TRUE(out.untouched());
  }
}

}  // namespace
}  // namespace kex
