// The publisher against the launcher's rules: what it writes passes them, what it refuses
// leaves the channel as it was, and what a later release repeats is stored once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "channel/channel_validators.h"
#include "channel/package_entry.h"
#include "fs/fs.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/gzip_copy.h"
#include "kexchannel/lib/pointer_check.h"
#include "kexchannel/lib/program_chunks.h"
#include "kexchannel/lib/prune.h"
#include "kexchannel/lib/publish.h"
#include "kexchannel/lib/serve.h"
#include "kexchannel/lib/verify.h"
#include "support/gzip_text.h"
#include "support/pe_builder.h"
#include "support/temp_dir.h"
#include "update/content_cuts.h"
#include "update/shared_manifest.h"

namespace kex::publisher {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Deterministic filler: the same n and seed always give the same bytes, one mt19937 draw per byte.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Every client needs Client.exe; the generated PE image serves as it.
void write_client_exe(const std::string& dir) {
  test::write_pe_image(dir + "/Client.exe", test::PeImageOptions{});
}

// A small client: Client.exe, a program file, and files in every shared tree, one of them
// larger than the 4 KiB chunks the tests publish with and one empty.
std::string make_client(const TempDir& t, const std::string& name = "client") {
  // name lets one TempDir hold several clients, such as "old" and "new" in the refusal test.
  std::string dir = t.sub(name);
  write_client_exe(dir);
  write_text(dir + "/Bin/engine.dll", noise(3000, 1));
  write_text(dir + "/Data/items.pak", noise(10000, 2));
  write_text(dir + "/Data/empty.idx", "");
  write_text(dir + "/Map/world.map", noise(500, 3));
  write_text(dir + "/Sound/theme.ogg", noise(700, 4));
  write_text(dir + "/Localization/zh-CN/strings.txt", std::string(6000, 'a'));
  return dir;
}

// Outcome of one publish_client call: ok and err from its result, notices in the order the notice
// callback got them, and stats from its counters.
struct Published {
  bool ok = false;
  std::string err;
  std::vector<std::string> notices;
  PublishStats stats;
};

// Fills in the client, channel, version, schema and 4096-byte chunks, then runs adjust last. A
// case can therefore override any of these; the refusal cases switch schema 2 to 3 or 4 this way.
Published publish(const std::string& client, const std::string& channel, int schema, const std::string& version,
                  std::function<void(PublishOptions&)> adjust = nullptr) {
  PublishOptions o;
  o.clientDir = client;
  o.channelDir = channel;
  o.version = version;
  o.schema = schema;
  o.chunkSize = 4096;
  Published p;
  // The callback captures p by reference; publish_client returns before p is returned.
  o.notice = [&p](const std::string& line) { p.notices.push_back(line); };
  if (adjust) adjust(o);
  p.ok = publish_client(o, &p.stats, &p.err);
  return p;
}

PointerContents pointer_of(const std::string& channel) {
  PointerContents c;
  std::vector<std::string> problems;
  pointer_check(read_text(channel_file(channel, kPointerPath)), &c, &problems);
  // gtest evaluates the streamed message only when the expectation fails, so front() is never
  // taken on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  return c;
}

// verify_channel's problem lines; an empty vector means the channel passes.
std::vector<std::string> problems_of(const std::string& channel) {
  VerifyResult r;
  verify_channel(channel, &r);
  return r.problems;
}

// Every file of the tree (relative path -> content).
std::map<std::string, std::string> tree(const std::string& root, const std::string& rel = "") {
  // Recurses into subdirectories and merges their maps. Keys are relative to root and use '/', so
  // two trees compare equal just when they hold the same files with the same bytes; empty
  // directories leave no key.
  std::map<std::string, std::string> out;
  std::vector<FsDirEntry> entries;
  fs_list_directory((rel.empty() ? root : root + "/" + rel).c_str(), &entries);
  for (const FsDirEntry& e : entries) {
    std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == FsKind::kDirectory) {
      out.merge(tree(root, r));
    } else {
      out[r] = read_text(root + "/" + r);
    }
  }
  return out;
}

// A set, so comparisons ignore chunk order and repeated names.
std::set<std::string> chunk_files(const PackageEntry& e) {
  std::set<std::string> out;
  for (const PackageChunk& c : e.chunks) out.insert(c.file);
  return out;
}

// mode holds the upper 16 bits of the entry's external attributes, where zip keeps Unix file
// modes; mtime has the zip format's 2-second steps.
struct ZipEntry {
  std::string content;
  uint32_t mode = 0;
  time_t mtime = 0;
};

// Joins a package's chunks the way a launcher does and reads the zip back.
std::vector<std::pair<std::string, ZipEntry>> unpack(const TempDir& t, const std::string& channel, const PackageEntry& e) {
  // Chunks are joined in the pointer's order, and their total must equal the package's bytes. The
  // zip goes to joined.zip in t, outside the channel, overwritten on each call.
  std::string joined;
  for (const PackageChunk& c : e.chunks) joined += read_text(channel_file(channel, c.file));
  EXPECT_EQ(e.bytes, static_cast<int64_t>(joined.size()));
  std::string path = t.sub("joined.zip");
  write_text(path, joined);
  std::vector<std::pair<std::string, ZipEntry>> out;
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on opening, so a badly joined
  // package fails here.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    ADD_FAILURE() << "not a zip";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry;
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &os, &attributes);
    // E.g. 0100750: a regular file (0100000) with permissions 0750, as the layout test expects for
    // engine.dll.
    entry.mode = attributes >> 16;
    entry.mtime = st.mtime;
    entry.content.resize(st.size);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, entry.content.data(), st.size));
    zip_fclose(f);
    out.emplace_back(st.name, entry);
  }
  zip_close(z);
  return out;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, ZipEntry>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Accepted: any four-part decimal 127 address, localhost in any letter case, and ::1 bare or in
// brackets. Refused: unspecified addresses, other hosts, extra or missing parts, parts over 255,
// leading zeros, a trailing space or dot, and the empty string.
TEST(Serve, LoopbackAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},    {"127.1.2.3", true},   {"localhost", true},     {"LocalHost", true},
      {"::1", true},          {"[::1]", true},       {"0.0.0.0", false},      {"::", false},
      {"192.168.1.5", false}, {"10.0.0.1", false},   {"127.0.0.1.5", false},  {"127.0.0", false},
      {"127.0.0.256", false}, {"127.0.0.1 ", false}, {"127.example", false},  {"", false},
      {"0127.0.0.1", false},  {"localhost.", false}, {"example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << "'" << c.host << "'";
  }
}

TEST(Publish, EachLayoutPassesTheLaunchersRules) {
  for (int schema : {2, 3, 4}) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    TempDir t;
    std::string client = make_client(t);
    // 0750 on engine.dll must come back from the program zip as mode 0100750.
    ASSERT_EQ(0, ::chmod((client + "/Bin/engine.dll").c_str(), 0750));
    std::string channel = t.sub("channel");
    Published p = publish(client, channel, schema, "1.2.3", [](PublishOptions& o) {
      o.revision = "r7";
      // Only schema 3 takes slots; the other schemas publish without them.
      if (o.schema == 3) o.slots = {{"base", {"Data/", "Localization/"}}, {"maps", {"Map/", "Sound/"}}};
    });
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));

    PointerContents c = pointer_of(channel);
    EXPECT_EQ(schema, c.client.schema);
    EXPECT_STREQ("1.2.3", c.client.version);
    EXPECT_STREQ("r7", c.client.revision);

    auto program = unpack(t, channel, c.client.platformPackage);
    // Bin/engine.dll sorts before Client.exe, so program[0] is engine.dll.
    EXPECT_EQ((std::vector<std::string>{"Bin/engine.dll", "Client.exe"}), names(program));
    EXPECT_EQ(noise(3000, 1), program[0].second.content);
    EXPECT_EQ(0100750u, program[0].second.mode);
    struct stat st;
    ASSERT_EQ(0, ::stat((client + "/Bin/engine.dll").c_str(), &st));
    EXPECT_LE(std::abs(static_cast<long>(st.st_mtime - program[0].second.mtime)), 2);  // zip times have 2 s steps

    if (schema == 2) {
      ASSERT_EQ(1, c.client.sharedPackageCount);
      EXPECT_EQ((std::vector<std::string>{"Data/empty.idx", "Data/items.pak", "Localization/zh-CN/strings.txt",
                                          "Map/world.map", "Sound/theme.ogg"}),
                names(unpack(t, channel, c.client.sharedPackages[0].entry)));
    } else if (schema == 3) {
      ASSERT_EQ(2, c.client.sharedPackageCount);
      EXPECT_STREQ("base", c.client.sharedPackages[0].id);
      EXPECT_EQ((std::vector<std::string>{"Data/empty.idx", "Data/items.pak", "Localization/zh-CN/strings.txt"}),
                names(unpack(t, channel, c.client.sharedPackages[0].entry)));
      EXPECT_EQ((std::vector<std::string>{"Map/world.map", "Sound/theme.ogg"}),
                names(unpack(t, channel, c.client.sharedPackages[1].entry)));
    } else {
      std::string text = read_text(channel_file(channel, c.client.manifestPath));
      SharedFileManifest m;
      char err[512] = "";
      ASSERT_EQ(1, manifest_parse(c.client, text.data(), text.size(), &m, err, sizeof err)) << err;
      // Beside it, the copy that servers send to launchers asking for it compressed.
      const std::string gz = read_text(channel_file(channel, c.client.manifestPath) + ".gz");
      EXPECT_EQ(text, test::gunzip_text(gz));
      EXPECT_LT(gz.size(), text.size() / 2);
      ASSERT_EQ(5u, m.entries.size());
      // The entries follow the path order of the five shared files, so index 0 is Data/empty.idx,
      // 1 is items.pak, 2 the 6000-letter file and 3 world.map.
      const SharedFileEntry& big = m.entries[1];
      EXPECT_EQ("Data/items.pak", big.path);
      // 10000 bytes cut by content: chunks of 1024 to 4096 bytes.
      ASSERT_GE(big.chunkCount, 3);
      ASSERT_LE(big.chunkCount, 9);
      std::string joined;
      for (const PackageChunk& ch : big.chunks) joined += read_text(channel_file(channel, ch.file));
      EXPECT_EQ(noise(10000, 2), joined);
      // The empty file has size 0 and nothing to join.
      EXPECT_EQ(0, m.entries[0].size);
      // The test requires the 6000 letters to be exactly chunks 0 and 1 joined.
      EXPECT_EQ(std::string(6000, 'a'), read_text(channel_file(channel, m.entries[2].chunks[0].file)) +
                                             read_text(channel_file(channel, m.entries[2].chunks[1].file)));
      // The 500-byte map is read through its remoteFile, not through chunks.
      EXPECT_EQ(noise(500, 3), read_text(channel_file(channel, m.entries[3].remoteFile)));
    }
  }
}

// Two publishes of one client into fresh channels must give byte-equal trees, so nothing the
// publisher writes may depend on when it runs.
TEST(Publish, SameInputGivesTheSameChannel) {
  TempDir t;
  std::string client = make_client(t);
  for (int schema : {2, 3, 4}) {
    ASSERT_TRUE(publish(client, t.sub("a" + std::to_string(schema)), schema, "1.0.0").ok);
    ASSERT_TRUE(publish(client, t.sub("b" + std::to_string(schema)), schema, "1.0.0").ok);
    EXPECT_EQ(tree(t.sub("a" + std::to_string(schema))), tree(t.sub("b" + std::to_string(schema)))) << schema;
  }
}

TEST(Publish, LeavesOutThePlayersFilesAndSaysSo) {
  TempDir t;
  std::string client = make_client(t);
  write_text(client + "/Kex2Config.ini", "[Network]\n");
  write_text(client + "/UserData/save.dat", "s");
  write_text(client + "/Data/UserData/profile.dat", "p");
  write_text(client + "/.update-result.json", "{}");
  // A short name of the player's file is left out; an ordinary asset name with a '~' is not.
  write_text(client + "/KEX2CO~1.INI", "[Network]\n");
  write_text(client + "/Data/ui/btn~1.png", "b");
  std::string channel = t.sub("channel");
  Published p = publish(client, channel, 2, "1.0.0");
  ASSERT_TRUE(p.ok) << p.err;
  std::string said;
  for (const auto& n : p.notices) said += n + "\n";
  // Each left-out player file must be named in a notice starting "left out ".
  for (const char* name : {"Kex2Config.ini", "UserData/", "Data/UserData/", ".update-result.json"}) {
    EXPECT_NE(std::string::npos, said.find(std::string("left out ") + name)) << said;
  }
  EXPECT_NE(std::string::npos,
            said.find("left out KEX2CO~1.INI: on Windows it can be another name of Kex2Config.ini (the launcher refuses it)"))
      << said;
  EXPECT_EQ(std::string::npos, said.find("btn~1")) << said;
  PointerContents c = pointer_of(channel);
  EXPECT_EQ((std::vector<std::string>{"Bin/engine.dll", "Client.exe"}), names(unpack(t, channel, c.client.platformPackage)));
  // 6 = the five shared files of make_client plus Data/ui/btn~1.png; Data/UserData/profile.dat
  // stays out.
  EXPECT_EQ(6u, unpack(t, channel, c.client.sharedPackages[0].entry).size());
}

// Each case first publishes an "old" client as 1.0.0, then tries a "new" one as 2.0.0 with its
// change or options. The call must fail with the given text, and every file of the channel must be
// as before.
TEST(Publish, RefusesWhatTheLauncherWouldRefuseAndKeepsTheChannel) {
  struct Case {
    const char* name;
    std::function<void(const std::string& client)> prepare;
    std::function<void(PublishOptions&)> adjust;
    const char* error;
  };
  const Case cases[] = {
      {"device name", [](const std::string& c) { write_text(c + "/Data/aux.txt", "x"); }, nullptr, "Data/aux.txt: unsafe name"},
      {"trailing dot", [](const std::string& c) { write_text(c + "/Map/old.", "x"); }, nullptr, "Map/old.: unsafe name"},
      {"path past 219 bytes", [](const std::string& c) { write_text(c + "/Data/" + std::string(215, 'n'), "x"); },
       nullptr, "unsafe name"},
      {"symbolic link",
       [](const std::string& c) { ASSERT_EQ(0, ::symlink("items.pak", (c + "/Data/link.pak").c_str())); }, nullptr,
       "Data/link.pak: is a symbolic link"},
      {"names equal but for case", [](const std::string& c) { write_text(c + "/Data/ITEMS.pak", "x"); }, nullptr,
       "apart from letter case"},
      {"the launcher's program", [](const std::string& c) { write_text(c + "/KexLauncher", "x"); }, nullptr,
       "KexLauncher: is one of the launcher's own files"},
      {"the launcher's settings in another case",
       [](const std::string& c) { write_text(c + "/kexlauncher.SETTINGS.json", "{}"); }, nullptr,
       "kexlauncher.SETTINGS.json: is one of the launcher's own files"},
      {"no Client.exe", [](const std::string& c) { fs_remove_file((c + "/Client.exe").c_str()); }, nullptr,
       "no Client.exe"},
      {"shared file in no slot", nullptr,
       [](PublishOptions& o) {
         // Overrides the schema 2 that the loop passes to publish.
         o.schema = 3;
         // Sound/ is in no slot.
         o.slots = {{"base", {"Data/", "Localization/", "Map/"}}};
       },
       "Sound/theme.ogg: no --slot takes this shared file"},
      {"slot without files", nullptr,
       [](PublishOptions& o) {
         o.schema = 3;
         // No client has Data/Extra/, so slot extra matches nothing.
         o.slots = {{"all", {"Data/", "Map/", "Sound/", "Localization/"}}, {"extra", {"Data/Extra/"}}};
       },
       "slot extra: no shared file matches"},
      {"chunks past 24 MiB", nullptr, [](PublishOptions& o) { o.chunkSize = 25165825; }, "--chunk-size"},
      {"program chunks past 24 MiB", nullptr, [](PublishOptions& o) { o.programChunkSize = 25165825; },
       "--program-chunk-size"},
      {"program chunks below 4 KiB", nullptr, [](PublishOptions& o) { o.programChunkSize = 4095; },
       "--program-chunk-size"},
      {"file past 2000 chunks", [](const std::string& c) { write_text(c + "/Data/huge.pak", std::string(4096 * 2000 + 1, 'z')); },
       [](PublishOptions& o) { o.schema = 4; }, "Data/huge.pak: needs more than 2000 chunks"},
      // Fails after the shared package is stored: what was stored goes again.
      {"package past 5000 chunks",
       [](const std::string& c) {
         // A changed items.pak makes the shared package new, so it is stored before the program
         // package fails.
         write_text(c + "/Data/items.pak", noise(10000, 8));
         // 4096 * 5001 bytes in chunks of at most 4096 need at least 5001 chunks.
         write_text(c + "/Bin/huge.dll", noise(4096 * 5001, 9));
       },
       nullptr, "package win-x64: needs more than 5000 chunks"},
      {"bad revision", nullptr, [](PublishOptions& o) { o.revision = "R1"; }, "--revision"},
  };
  // The limits in the names: "Data/" plus 215 letters is a 220-byte path; 25165825 is 24 MiB
  // (25165824) plus one; 4095 is one below 4 KiB; and 4096 * 2000 + 1 bytes need 2001 chunks of at
  // most 4096.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    std::string channel = t.sub("channel");
    ASSERT_TRUE(publish(make_client(t, "old"), channel, 2, "1.0.0").ok);
    // Taken after the first release, so only the refused publish could change it.
    auto before = tree(channel);

    std::string client = make_client(t, "new");
    if (tc.prepare) tc.prepare(client);
    Published p = publish(client, channel, 2, "2.0.0", tc.adjust);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(std::string::npos, p.err.find(tc.error)) << p.err;
    EXPECT_EQ(before, tree(channel));
  }
}

// Refused: no '=', an id in capitals or starting with '-', a prefix outside the shared trees, an
// empty or missing prefix, and an id of 32 characters; 31 characters pass.
TEST(Publish, SlotArguments) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"base=Data/,Localization/", true}, {"maps=map/world/", true}, {"base", false},       {"Base=Data/", false},
      {"-x=Data/", false},                {"base=Plugins/", false},  {"base=Data/,", false}, {"base=", false},
      {std::string(31, 'a') + "=Data/", true},
      {std::string(32, 'a') + "=Data/", false},
  };
  for (const Case& tc : cases) {
    SlotSpec s;
    std::string err;
    EXPECT_EQ(tc.ok, parse_slot_spec(tc.text, &s, &err)) << tc.text << ": " << err;
  }
  SlotSpec s;
  std::string err;
  // Prefixes keep the order they were given in.
  ASSERT_TRUE(parse_slot_spec("base=Data/,Localization/", &s, &err));
  EXPECT_EQ("base", s.id);
  EXPECT_EQ((std::vector<std::string>{"Data/", "Localization/"}), s.prefixes);
}

// Many files in one package, then the same package with one file in the middle grown: only
// the chunks around the change and the zip's directory at the end are new.
TEST(Publish, LaterReleasesShareTheirUnchangedChunks) {
  TempDir t;
  std::string client = t.sub("client");
  write_client_exe(client);
  // 40 files, f100 to f139, of 5000 noise bytes each: 200000 bytes that do not compress, with f120
  // in the middle.
  for (int i = 0; i < 40; ++i) write_text(client + "/Data/f" + std::to_string(100 + i) + ".bin", noise(5000, 100 + i));
  // Zip headers carry each file's time; fixed times keep the cuts, and so the count of
  // new chunks, the same from run to run.
  auto fix_times = [&client] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(client)) {
      // The same time, 24 * 365 * 30 hours after the file clock's epoch, for every file in both
      // runs.
      std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type(std::chrono::hours(24 * 365 * 30)));
    }
  };
  fix_times();
  std::string channel = t.sub("channel");
  ASSERT_TRUE(publish(client, channel, 2, "1.0.0", [](PublishOptions& o) { o.chunkSize = 16384; }).ok);
  std::set<std::string> first = chunk_files(pointer_of(channel).client.sharedPackages[0].entry);

  // f120 grows from 5000 to 7000 bytes.
  write_text(client + "/Data/f120.bin", noise(7000, 999));
  fix_times();
  Published p = publish(client, channel, 2, "1.0.1", [](PublishOptions& o) { o.chunkSize = 16384; });
  ASSERT_TRUE(p.ok) << p.err;
  std::set<std::string> second = chunk_files(pointer_of(channel).client.sharedPackages[0].entry);
  std::vector<std::string> fresh;
  // fresh holds the chunk files that the second release names and the first did not.
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(), std::back_inserter(fresh));
  EXPECT_GE(second.size(), 15u);
  EXPECT_LE(fresh.size(), 4u) << "of " << second.size();
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));

  // Publishing the same release again stores nothing.
  p = publish(client, channel, 2, "1.0.1", [](PublishOptions& o) { o.chunkSize = 16384; });
  ASSERT_TRUE(p.ok) << p.err;
  // filesStored counts files written; the identical third publish must write none.
  EXPECT_EQ(0, p.stats.filesStored);
}

// Machine code as a compiler leaves it: it compresses, so in a deflated entry a change
// would alter the stream from the changed byte to the end of the file.
std::string program_code(size_t n, uint32_t seed) {
  // One of the seven strings is picked at random, followed by one byte from 0 to 7, until n bytes
  // are reached; the result is then cut to exactly n.
  const std::string ops[] = {"\x48\x89\xe5", "\xe8", "\x48\x8b\x45", "\xc3", "\x55", "\x0f\x1f\x44", "\x48\x83\xec"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    s += ops[gen() % 7];
    s.push_back(static_cast<char>(gen() % 8));
  }
  s.resize(n);
  return s;
}

// With the publisher's default chunk size, a release that changes part of Client.exe
// stores only the program package's chunks around the changed bytes, and one that brings
// a wholly new Client.exe keeps the chunks of the program files beside it.
TEST(Publish, ChangedProgramStoresOnlyTheChunksAroundTheChange) {
  const std::vector<uint8_t> pe = test::build_pe_image(test::PeImageOptions{});
  // The PE image plus 2 MiB (2 << 20) of generated code; engine.dll is 600 KiB (600 << 10) of
  // noise.
  const std::string exe = std::string(pe.begin(), pe.end()) + program_code(2 << 20, 1);
  const std::string engine = noise(600 << 10, 2);
  std::string patched = exe;
  // The replacements start at 1/4, 2/4 and 3/4 of the file and cover size / 100 bytes each, so
  // three places of 1% change 3%.
  for (size_t place = 1; place <= 3; ++place) {  // 3% of its bytes, in three places
    const size_t at = patched.size() * place / 4;
    patched.replace(at, patched.size() / 100, noise(patched.size() / 100, 10 + static_cast<uint32_t>(place)));
  }
  struct Case {
    const char* name;
    std::string exe;
    double newAtMost;  // share of the package's bytes in new chunks
  } cases[] = {
      {"3% of Client.exe changed in three places", patched, 0.25},
      {"a new Client.exe", program_code(exe.size(), 3), 0.85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string channel = t.sub("channel");
    std::set<std::string> before;
    // Two releases into one channel: r1 with exe as 1.0.0, then r2 with the case's program as
    // 1.0.1. Pointer identity tells the passes apart.
    for (const std::string* program : {&exe, &c.exe}) {
      const std::string client = t.sub(program == &exe ? "r1" : "r2");
      write_text(client + "/Client.exe", *program);
      write_text(client + "/Bin/engine.dll", engine);
      write_text(client + "/Data/items.pak", noise(5000, 4));
      // Zip headers carry each file's time: the unchanged file keeps its own.
      for (const auto& e : std::filesystem::recursive_directory_iterator(client)) {
        std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type(std::chrono::hours(24 * 365 * 30)));
      }
      Published p = publish(client, channel, 4, program == &exe ? "1.0.0" : "1.0.1",
                            [](PublishOptions& o) { o.chunkSize = DEFAULT_CHUNK_SIZE; });
      ASSERT_TRUE(p.ok) << p.err;
      // The first release's program chunks, for the comparison after the second.
      if (program == &exe) before = chunk_files(pointer_of(channel).client.platformPackage);
    }
    const PackageEntry& now = pointer_of(channel).client.platformPackage;
    int64_t fresh = 0;
    // Sums the bytes of chunks that the first release did not have.
    for (const PackageChunk& chunk : now.chunks) fresh += before.count(chunk.file) ? 0 : chunk.bytes;
    EXPECT_GE(now.chunks.size(), 20u);
    // With a wholly new Client.exe, the unchanged engine.dll keeps its chunks, so at most 85% of
    // the package's bytes may be new; the 3% patch may cost at most 25%.
    EXPECT_LE(static_cast<double>(fresh), c.newAtMost * static_cast<double>(now.bytes)) << "of " << now.bytes;
    EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
    for (const auto& [name, entry] : unpack(t, channel, now)) {
      if (name == "Client.exe") {
        // EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
        EXPECT_TRUE(entry.content == c.exe);
      }
    }
  }
}

TEST(Publish, ContentCutsStayWithinTheChunkSize) {
  // 300000 noise bytes and then 100000 zeros. For both chunk sizes each cut must be from 1 up to
  // the chunk size, and each cut but the last at least a quarter of it (1024 for 4096, 16384 for
  // 65536).
  std::string data = noise(300000, 5) + std::string(100000, '\0');
  for (size_t chunk : {4096u, 65536u}) {
    size_t at = 0;
    while (at < data.size()) {
      // avail never exceeds the chunk size, and at the end it is whatever remains.
      size_t avail = std::min(chunk, data.size() - at);
      size_t cut = next_content_cut(reinterpret_cast<const uint8_t*>(data.data() + at), avail, chunk);
      ASSERT_LE(cut, chunk);
      ASSERT_GT(cut, 0u);
      if (at + cut < data.size()) {
        ASSERT_GE(cut, chunk / 4);
      }
      at += cut;
    }
  }
}

// The program package's own chunk size never takes a package past the chunk limit that
// the ceiling (--chunk-size) would have kept, nor above the ceiling.
TEST(Publish, ProgramChunkSizeStaysWithinTheLimits) {
  // The chosen size must not exceed the ceiling, nor fall below the ceiling or 128 KiB, whichever
  // is smaller. Whenever it is below the ceiling, n bytes must still fit in PACKAGE_MAX_CHUNKS
  // content chunks.
  for (int64_t ceiling : {MIN_CHUNK_SIZE, int64_t{65536}, int64_t{200000}, DEFAULT_CHUNK_SIZE}) {
    // Sizes from 1 byte through 3 MiB, 32 MiB and one byte past it, 1 GiB and 5 GiB, up to
    // PACKAGE_MAX_BYTES.
    for (int64_t n : {int64_t{1}, int64_t{3} << 20, int64_t{32} << 20, (int64_t{32} << 20) + 1, int64_t{1} << 30,
                      int64_t{5} << 30, PACKAGE_MAX_BYTES}) {
      const int64_t size = program_chunk_size_for(n, ceiling);
      SCOPED_TRACE(std::to_string(n) + " bytes, ceiling " + std::to_string(ceiling) + ": " + std::to_string(size));
      EXPECT_LE(size, ceiling);
      EXPECT_GE(size, std::min<int64_t>(ceiling, 128 << 10));
      if (size < ceiling) {
        EXPECT_LE(content_chunks_at_most(n, size), int64_t{PACKAGE_MAX_CHUNKS});
      }
    }
  }
}

// A package of repeated content cuts into equal chunks; each must still be its own file, and
// each carries its digest, so a launcher verifies every one of them.
TEST(Publish, RepeatedChunksOfOnePackageGetTheirOwnNamesAndDigests) {
  TempDir t;
  std::string client = t.sub("client");
  write_client_exe(client);
  // Repeats further apart than deflate looks back, so the package holds them as they are.
  std::string block = noise(40000, 7);
  // 120000 bytes: three copies of the same 40000.
  write_text(client + "/Data/a.bin", block + block + block);
  std::string channel = t.sub("channel");
  ASSERT_TRUE(publish(client, channel, 2, "1.0.0").ok);
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
  const PackageEntry& shared = pointer_of(channel).client.sharedPackages[0].entry;
  std::set<std::string> files, digests;
  for (const PackageChunk& c : shared.chunks) {
    EXPECT_TRUE(sha256_hex_is_valid(c.sha256)) << c.file;
    files.insert(c.file);
    digests.insert(c.sha256);
  }
  // Every chunk has its own file name, even where two chunks share a digest.
  EXPECT_EQ(shared.chunks.size(), files.size());
  EXPECT_LT(digests.size(), shared.chunks.size());  // the repeats are there
  EXPECT_EQ(block + block + block, unpack(t, channel, shared)[0].second.content);
}

// Each case damages a freshly published channel in one way. Verify must then report exactly one
// problem, starting with the text the case returns.
TEST(Verify, NamesEveryMissingOrDamagedFile) {
  TempDir t;
  std::string client = make_client(t);
  struct Case {
    const char* name;
    int schema;
    // Damages the channel; returns the text the problem line must hold.
    std::function<std::string(const std::string& channel, const PointerContents& c)> damage;
  };
  // The first chunk of the program package.
  auto first_chunk = [](const PointerContents& c) { return std::string(c.client.platformPackage.chunks[0].file); };
  const Case cases[] = {
      {"missing chunk", 2,
       [&](const std::string& ch, const PointerContents& c) {
         fs_remove_file(channel_file(ch, first_chunk(c)).c_str());
         return first_chunk(c) + ": missing (chunk 0 of platforms/win-x64)";
       }},
      {"corrupted chunk", 3,
       [&](const std::string& ch, const PointerContents& c) {
         std::string path = channel_file(ch, first_chunk(c));
         std::string bytes = read_text(path);
         // Flips the lowest bit of the middle byte; the size stays.
         bytes[bytes.size() / 2] ^= 1;
         write_text(path, bytes);
         return first_chunk(c) + ": SHA-256 ";
       }},
      {"truncated shared chunk", 2,
       [&](const std::string& ch, const PointerContents& c) {
         std::string file = c.client.sharedPackages[0].entry.chunks[0].file;
         std::string path = channel_file(ch, file);
         write_text(path, read_text(path).substr(1));
         // The expected size is the published chunk's bytes less the one removed.
         return file + ": " + std::to_string(c.client.sharedPackages[0].entry.chunks[0].bytes - 1) + " bytes";
       }},
      {"missing manifest", 4,
       [&](const std::string& ch, const PointerContents& c) {
         fs_remove_file(channel_file(ch, c.client.manifestPath).c_str());
         return std::string(c.client.manifestPath) + ": missing";
       }},
      {"compressed manifest of another document", 4,
       [&](const std::string& ch, const PointerContents& c) {
         const std::string gz = channel_file(ch, c.client.manifestPath) + ".gz";
         // gzip of the manifest plus one space: a valid stream, but of another text.
         write_text(gz, test::gzip_text(read_text(channel_file(ch, c.client.manifestPath)) + " "));
         return std::string(c.client.manifestPath) + ".gz: does not decode to ";
       }},
      {"truncated compressed manifest", 4,
       [&](const std::string& ch, const PointerContents& c) {
         const std::string gz = channel_file(ch, c.client.manifestPath) + ".gz";
         const std::string bytes = read_text(gz);
         // Drops the last four bytes, the length field that ends a gzip stream.
         write_text(gz, bytes.substr(0, bytes.size() - 4));
         return std::string(c.client.manifestPath) + ".gz: does not decode to ";
       }},
      {"damaged asset", 4,
       [&](const std::string& ch, const PointerContents& c) {
         std::string text = read_text(channel_file(ch, c.client.manifestPath));
         SharedFileManifest m;
         manifest_parse(c.client, text.data(), text.size(), &m, nullptr, 0);
         std::string file = m.entries[3].remoteFile;  // Map/world.map
         // The same 500-byte size as before, so only the digest differs.
         write_text(channel_file(ch, file), noise(500, 77));
         return file + ": SHA-256 ";
       }},
      {"pointer refused", 2,
       [&](const std::string& ch, const PointerContents&) {
         std::string path = channel_file(ch, kPointerPath);
         std::string text = read_text(path);
         // "\"schema\":2" is 10 characters, replaced in place by schema 5.
         text.replace(text.find("\"schema\":2"), 10, "\"schema\":5");
         write_text(path, text);
         return std::string("simple/latest.json: \"schema\": must be 2, 3 or 4");
       }},
      {"pointer of 32 MiB", 3,
       [&](const std::string& ch, const PointerContents&) {
         std::string path = channel_file(ch, kPointerPath);
         std::string text = read_text(path);
         // Inserted before the closing brace; the notes alone, 33554432 bytes, exceed the 33554431
         // limit.
         text.insert(text.size() - 1, ",\"notes\":\"" + std::string(32 * 1024 * 1024, 'n') + "\"");
         write_text(path, text);
         return "simple/latest.json: document: " + std::to_string(text.size()) +
                " bytes, more than launchers read (33554431)";
       }},
      {"broken chunk digest", 2,
       [&](const std::string& ch, const PointerContents&) {
         std::string path = channel_file(ch, kPointerPath);
         std::string text = read_text(path);
         JsonPtr doc = json_parse(text.data(), text.size());
         cJSON* platform = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc.get(), "platforms"), "win-x64");
         cJSON* chunk = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(platform, "chunks"), 0);
         // "abc" is not 64 hex digits.
         cJSON_ReplaceItemInObjectCaseSensitive(chunk, "sha256", cJSON_CreateString("abc"));
         write_text(path, json_print(doc.get()));
         return std::string("simple/latest.json: \"platforms\" \"win-x64\": chunk 0: \"sha256\" must be 64 hex digits");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own channel in the shared TempDir, all published from the same client.
    std::string channel = t.sub(std::string("ch-") + tc.name);
    ASSERT_TRUE(publish(client, channel, tc.schema, "1.0.0").ok);
    std::string expected = tc.damage(channel, pointer_of(channel));
    std::vector<std::string> problems = problems_of(channel);
    ASSERT_EQ(1u, problems.size()) << (problems.empty() ? "" : problems[0]);
    EXPECT_EQ(0u, problems[0].find(expected)) << problems[0];
  }
}

// A hand-edited manifest whose path could be another name of the player's folder is
// refused by launchers; verify says which path, and passes an ordinary name with a '~'.
TEST(Verify, NamesTheManifestPathsLaunchersRefuse) {
  TempDir t;
  std::string channel = t.sub("channel");
  ASSERT_TRUE(publish(make_client(t), channel, 4, "1.0.0").ok);
  const std::string pointer_path = channel_file(channel, kPointerPath);
  std::string pointer = read_text(pointer_path);
  JsonPtr ptr = json_parse(pointer.data(), pointer.size());
  cJSON* shared = cJSON_GetObjectItemCaseSensitive(ptr.get(), "sharedFiles");
  const std::string manifest_path = channel_file(channel, cJSON_GetObjectItemCaseSensitive(shared, "manifest")->valuestring);
  std::string text = read_text(manifest_path);
  JsonPtr doc = json_parse(text.data(), text.size());
  cJSON* files = cJSON_GetObjectItemCaseSensitive(doc.get(), "files");
  // The two paths replace those of the manifest's first two files.
  cJSON_ReplaceItemInObjectCaseSensitive(cJSON_GetArrayItem(files, 0), "path", cJSON_CreateString("Data/ui/btn~1.png"));
  cJSON_ReplaceItemInObjectCaseSensitive(cJSON_GetArrayItem(files, 1), "path", cJSON_CreateString("Data/USERDA~1/a.dat"));
  text = json_print(doc.get());
  write_text(manifest_path, text);
  write_text(manifest_path + kGzipSuffix, gzip_best(text));  // the edit's compressed copy too
  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(text.data(), text.size(), digest);
  // The pointer's sha256 and bytes are set to those of the edited manifest, so the only problems
  // left are the two paths.
  cJSON_ReplaceItemInObjectCaseSensitive(shared, "sha256", cJSON_CreateString(digest));
  cJSON_ReplaceItemInObjectCaseSensitive(shared, "bytes", cJSON_CreateNumber(static_cast<double>(text.size())));
  write_text(pointer_path, json_print(ptr.get()));

  std::vector<std::string> problems = problems_of(channel);
  ASSERT_EQ(2u, problems.size()) << (problems.empty() ? "" : problems[0]);
  // The first problem carries the launcher's own message for the manifest, and the second names
  // the short-name path; btn~1.png is not reported.
  EXPECT_NE(std::string::npos, problems[0].find(": launchers refuse the manifest: 共享资源清单条目不合法")) << problems[0];
  EXPECT_EQ("Data/USERDA~1/a.dat: launchers refuse the path: on Windows it can be another name of Data/UserData",
            problems[1]);
}

TEST(Prune, RemovesOnlyWhatThePointerNoLongerNames) {
  for (int schema : {2, 4}) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    TempDir t;
    std::string client = make_client(t);
    std::string channel = t.sub("channel");
    ASSERT_TRUE(publish(client, channel, schema, "1.0.0").ok);
    // A changed world.map leaves chunks of 1.0.0 that 1.0.1 no longer names.
    write_text(client + "/Map/world.map", noise(600, 31));
    ASSERT_TRUE(publish(client, channel, schema, "1.0.1").ok);
    auto before = tree(channel);

    PruneStats stats;
    std::string err;
    std::vector<std::string> said;
    // The dry run (true) reports "would remove PATH" lines and counts them in filesRemoved, but
    // changes nothing.
    ASSERT_TRUE(prune_channel(channel, true, [&](const std::string& l) { said.push_back(l); }, &stats, &err)) << err;
    EXPECT_EQ(before, tree(channel));
    EXPECT_GT(stats.filesRemoved, 0);

    // The real run must remove as many files as the dry run listed.
    ASSERT_TRUE(prune_channel(channel, false, nullptr, &stats, &err)) << err;
    EXPECT_EQ(static_cast<int64_t>(said.size()), stats.filesRemoved);
    EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));
    auto after = tree(channel);
    // Strips "would remove " to get the path.
    for (const std::string& line : said) EXPECT_EQ(0u, after.count(line.substr(std::string("would remove ").size()))) << line;

    // A manifest's compressed copy goes and stays with it.
    int copies = 0;
    for (const auto& [rel, bytes] : after) {
      // ".json.gz" is 8 characters; dropping the last 3 gives the manifest that the copy belongs
      // to.
      if (rel.size() > 8 && rel.compare(rel.size() - 8, 8, ".json.gz") == 0) {
        ++copies;
        EXPECT_EQ(1u, after.count(rel.substr(0, rel.size() - 3))) << rel;
      }
    }
    // Only schema 4 has a manifest, so one copy there and none for schema 2.
    EXPECT_EQ(schema == 4 ? 1 : 0, copies);

    // Nothing is left to remove.
    ASSERT_TRUE(prune_channel(channel, false, nullptr, &stats, &err));
    EXPECT_EQ(0, stats.filesRemoved);
  }
}

TEST(Prune, RefusesWhileThePointerHasProblems) {
  TempDir t;
  std::string channel = t.sub("channel");
  ASSERT_TRUE(publish(make_client(t), channel, 2, "1.0.0").ok);
  // An unreferenced file that a prune would take.
  write_text(channel_file(channel, "simple/releases/00/stray.bin"), "x");
  std::string path = channel_file(channel, kPointerPath);
  // A '[' in place of the first byte leaves a pointer that does not parse; prune must refuse and
  // keep the stray file.
  write_text(path, read_text(path).replace(0, 1, "["));
  auto before = tree(channel);
  PruneStats stats;
  std::string err;
  EXPECT_FALSE(prune_channel(channel, false, nullptr, &stats, &err));
  EXPECT_NE(std::string::npos, err.find("nothing removed")) << err;
  EXPECT_EQ(before, tree(channel));
}

std::string launcher_image(const TempDir& t, const std::string& name, bool windows, char fill) {
  std::string bytes;
  if (windows) {
    std::vector<uint8_t> pe = test::build_pe_image(test::PeImageOptions{});
    bytes.assign(pe.begin(), pe.end());
  } else {
    // ELF header: 64-bit, little endian, version 1, an executable for x86-64.
    bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0') + std::string("\x02\x00\x3e\x00", 4);
  }
  // Filling to 8192 bytes with fill keeps images of the same kind apart by their filler byte.
  bytes.resize(8192, fill);
  std::string path = t.sub(name);
  write_text(path, bytes);
  return path;
}

TEST(PublishLauncher, AddsReleasesAndKeepsTheClientRelease) {
  TempDir t;
  std::string channel = t.sub("channel");
  // Schema 3 without slots gives one shared package per shared tree, four here.
  ASSERT_TRUE(publish(make_client(t), channel, 3, "1.0.0").ok);
  PointerContents client_only = pointer_of(channel);

  // channel is captured by reference, so reassigning it at the end aims later calls at another
  // directory. A refusal adds its error to said as an "error: " line.
  auto publish_launcher_as = [&](const std::string& file, const std::string& version, const std::string& platform,
                                 std::vector<std::string>* said) {
    LauncherPublishOptions o;
    o.channelDir = channel;
    o.launcherFile = file;
    o.version = version;
    o.platform = platform;
    o.chunkSize = 4096;
    o.notice = [said](const std::string& l) { said->push_back(l); };
    PublishStats stats;
    std::string err;
    bool ok = kex::publisher::publish_launcher(o, &stats, &err);
    if (!ok) said->push_back("error: " + err);
    return ok;
  };
  std::vector<std::string> said;
  std::string win = launcher_image(t, "KexLauncher.exe", true, 'w');
  std::string linux_program = launcher_image(t, "KexLauncher", false, 'l');
  ASSERT_TRUE(publish_launcher_as(win, "2.5.0", "win-x64", &said));
  ASSERT_TRUE(publish_launcher_as(linux_program, "2.5.0", "linux-x64", &said));
  EXPECT_EQ(std::vector<std::string>{}, problems_of(channel));

  PointerContents c = pointer_of(channel);
  EXPECT_EQ("2.5.0", c.launcherVersion);
  ASSERT_EQ(2u, c.launchers.size());
  // The client release's chunks stay as they were.
  EXPECT_EQ(chunk_files(client_only.client.platformPackage), chunk_files(c.client.platformPackage));
  ASSERT_EQ(4, c.client.sharedPackageCount);  // one per shared tree
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(chunk_files(client_only.client.sharedPackages[i].entry), chunk_files(c.client.sharedPackages[i].entry));
  }
  for (const LauncherRelease& r : c.launchers) {
    auto entries = unpack(t, channel, r.entry);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(r.platform == "win-x64" ? "KexLauncher.exe" : "KexLauncher", entries[0].first);
    EXPECT_EQ(read_text(r.platform == "win-x64" ? win : linux_program), entries[0].second.content);
  }

  // A new version for one edition drops the other edition's release of the old version.
  said.clear();
  // 2.6.0 for win-x64 replaces the version, so the linux-x64 release of 2.5.0 goes, and one
  // "dropped" notice names it.
  ASSERT_TRUE(publish_launcher_as(launcher_image(t, "new.exe", true, 'n'), "2.6.0", "win-x64", &said));
  c = pointer_of(channel);
  ASSERT_EQ(1u, c.launchers.size());
  EXPECT_EQ("win-x64", c.launchers[0].platform);
  std::vector<std::string> dropped;
  std::copy_if(said.begin(), said.end(), std::back_inserter(dropped),
               [](const std::string& l) { return l.rfind("dropped", 0) == 0; });
  ASSERT_EQ(1u, dropped.size());
  EXPECT_NE(std::string::npos, dropped[0].find("zu/linux-x64 of version 2.5.0")) << dropped[0];

  // The next client release keeps the launcher release.
  ASSERT_TRUE(publish(make_client(t, "client2"), channel, 4, "1.1.0").ok);
  EXPECT_EQ("2.6.0", pointer_of(channel).launcherVersion);
  EXPECT_EQ(1u, pointer_of(channel).launchers.size());

  // Programs a launcher could not start are refused.
  said.clear();
  auto before = tree(channel);
  // Four refusals: the ELF program as win-x64, the PE image as linux-x64, a 4095-byte image, and a
  // two-part version. None may change the channel, and each adds exactly one line to said.
  EXPECT_FALSE(publish_launcher_as(linux_program, "2.7.0", "win-x64", &said));
  EXPECT_FALSE(publish_launcher_as(win, "2.7.0", "linux-x64", &said));
  write_text(t.sub("small.exe"), read_text(win).substr(0, 4095));
  EXPECT_FALSE(publish_launcher_as(t.sub("small.exe"), "2.7.0", "win-x64", &said));
  EXPECT_FALSE(publish_launcher_as(win, "2.7", "win-x64", &said));
  EXPECT_EQ(before, tree(channel));
  ASSERT_EQ(4u, said.size());
  EXPECT_NE(std::string::npos, said[0].find("not a Windows program image")) << said[0];
  EXPECT_NE(std::string::npos, said[1].find("not a 64-bit x86-64 ELF program")) << said[1];
  EXPECT_NE(std::string::npos, said[2].find("4096 to 25165824 bytes")) << said[2];

  EXPECT_NE(std::string::npos, said[3].find("--version")) << said[3];

  TempDir elsewhere;
  // A directory with no pointer: publish-launcher needs a client release first.
  channel = elsewhere.sub("no-channel-yet");
  EXPECT_FALSE(publish_launcher_as(win, "2.7.0", "win-x64", &said));
  EXPECT_NE(std::string::npos, said.back().find("publish a client release first")) << said.back();
}

}  // namespace
}  // namespace kex::publisher
