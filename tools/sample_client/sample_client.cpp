/*
 * Builds a deterministic sample game client. first_release draws file names and size weights from
 * the seed, next_release is applied once for each release after the first, and write_sample_client
 * writes Client.exe and then each file's bytes from fill. Every random choice comes from mix,
 * which hashes the seed, a text and a salt and then scrambles the result with splitmix. No state
 * carries from one file to the next, so the output depends only on the options. Modification times
 * are a base date plus one day per file generation.
 */
#include "sample_client/sample_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "fs/fs.h"
#include "support/pe_builder.h"

namespace kex::sample {
namespace {

// Deleter that lets unique_ptr close the stream on early returns. The success path releases it so
// the result of fclose itself can be checked.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The SplitMix64 step: advances the state by a fixed odd constant and scrambles it, giving one
// 64-bit value per call.
uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// FNV-1a over text, with the seed folded into the offset basis, then salted and given one splitmix
// step. Different salts give independent values for the same path: 1 for the size weight, 3 for
// the time offset, 1000 + step for the change order.
uint64_t mix(uint64_t seed, const std::string& text, uint64_t salt) {
  uint64_t h = 0xCBF29CE484222325ULL ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
  uint64_t state = h ^ (salt * 0x9E3779B97F4A7C15ULL);
  return splitmix(&state);
}

// Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1) that is exactly
// representable.
double unit(uint64_t v) { return static_cast<double>(v >> 11) / 9007199254740992.0; }

struct SampleFile {
  std::string path;
  double weight = 1;      // share of the total size
  uint32_t generation = 1;  // bumped when a release changes the file
};

const char* const kWords[] = {"sword", "shield", "quest", "dragon", "village", "merchant", "potion", "castle",
                              "forest", "river", "guild", "scroll", "armor", "battle", "spell", "treasure"};

// Names and weights of the first release.
std::vector<SampleFile> first_release(const SampleOptions& o) {
  std::vector<SampleFile> files;
  // n counts the files other than Client.exe and is at least 2. About one in twenty are Bin/
  // modules, at least one. Example: fileCount 200 gives n 199 and program 9.
  int32_t n = std::max<int32_t>(o.fileCount - 1, 2);  // Client.exe is extra
  int32_t program = std::max<int32_t>(1, n / 20);
  // Each weight is exp(u · ln 1000) = 1000^u for a uniform u, so weights lie in [1, 1000) and are
  // spread evenly on a log scale.
  for (int32_t i = 0; i < n; ++i) {
    uint64_t r = mix(o.seed, "name", static_cast<uint64_t>(i));
    char name[96];
    // The first `program` indices become modules. The rest choose a tree from r % 10: half go to
    // Data, two tenths to Map, two tenths to Sound and one tenth to Localization. Each name
    // carries its index i, so names stay distinct.
    if (i < program) {
      std::snprintf(name, sizeof name, "Bin/module%03d.dll", i);
    } else {
      switch (r % 10) {
        case 0: case 1: case 2: case 3: case 4:
          std::snprintf(name, sizeof name, "Data/%s/%s%05d.pak", kWords[r / 10 % 16], kWords[r / 160 % 16], i);
          break;
        case 5: case 6:
          std::snprintf(name, sizeof name, "Map/region%02d/tile%05d.map", static_cast<int>(r / 10 % 24), i);
          break;
        case 7: case 8:
          std::snprintf(name, sizeof name, "Sound/%s/%05d.ogg", kWords[r / 10 % 16], i);
          break;
        default:
          std::snprintf(name, sizeof name, "Localization/zh-CN/strings%05d.txt", i);
          break;
      }
    }
    // Sizes spread over three orders of magnitude, as game data does.
    files.push_back({name, std::exp(unit(mix(o.seed, name, 1)) * std::log(1000.0)), 1});
  }
  return files;
}

// Release k from release k-1: a fraction of the files changes (new content, other size),
// some of those are removed instead, and as many new files are added. Like a real patch,
// the changes gather in a few directories rather than touching every corner.
void next_release(const SampleOptions& o, int32_t step, std::vector<SampleFile>* files) {
  // The sort key is (hash of the directory, hash of the path, index), salted per step. Files of
  // one directory sort next to each other, so the touched entries at the front cluster in a few
  // directories. The index only breaks ties.
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> order;
  for (size_t i = 0; i < files->size(); ++i) {
    const std::string& path = (*files)[i].path;
    std::string dir = path.substr(0, path.rfind('/'));
    order.emplace_back(mix(o.seed, dir, 1000 + step), mix(o.seed, path, 1000 + step), i);
  }
  std::sort(order.begin(), order.end());
  // The touched count is fraction × size, rounded: 0.1 × 199 = 19.9 gives 20, then 4 removed and 4
  // added. A Bin/ file among the first `removed` entries is changed instead of dropped, so fewer
  // files may be removed.
  size_t touched = std::min(files->size(), static_cast<size_t>(std::llround(o.changeFraction * files->size())));
  size_t removed = touched / 5;
  size_t added = touched / 5;
  std::vector<bool> drop(files->size(), false);
  for (size_t k = 0; k < touched; ++k) {
    SampleFile& f = (*files)[std::get<2>(order[k])];
    if (k < removed && f.path.rfind("Bin/", 0) != 0) {
      drop[std::get<2>(order[k])] = true;
    } else {
      // A changed file takes the step as its generation, which gives it new content in fill and a
      // new mtime day. Its weight is scaled by a factor from 0.75 to 1.25.
      f.generation = static_cast<uint32_t>(step);
      f.weight *= 0.75 + 0.5 * unit(mix(o.seed, f.path, 2000 + step));
    }
  }
  std::vector<SampleFile> kept;
  for (size_t i = 0; i < files->size(); ++i) {
    if (!drop[i]) kept.push_back((*files)[i]);
  }
  // Added files go under Data/patchNN, named by step and counter, so they do not collide with
  // first-release names or with other steps. Their generation is the step.
  for (size_t k = 0; k < added; ++k) {
    char name[96];
    std::snprintf(name, sizeof name, "Data/patch%02d/%s%04zu.pak", step, kWords[k % 16], k);
    kept.push_back({name, std::exp(unit(mix(o.seed, name, 1)) * std::log(1000.0)), static_cast<uint32_t>(step)});
  }
  *files = std::move(kept);
}

// Localization files are text (they compress); the rest is noise, as packed game data is.
void fill(const SampleFile& f, uint64_t seed, std::vector<uint8_t>* out) {
  // Content is seeded by path and generation, so an untouched file has the same bytes in every
  // release and a changed file gets new ones.
  uint64_t state = mix(seed, f.path, f.generation);
  size_t n = out->size();
  // Text files are random words from kWords, each followed by a space or, one time in eight, a
  // newline. The text is cut wherever n ends, even in the middle of a word.
  if (f.path.rfind("Localization/", 0) == 0) {
    size_t at = 0;
    while (at < n) {
      const char* w = kWords[splitmix(&state) % 16];
      for (const char* c = w; *c && at < n; ++c) (*out)[at++] = static_cast<uint8_t>(*c);
      if (at < n) (*out)[at++] = (splitmix(&state) % 8 == 0) ? '\n' : ' ';
    }
    return;
  }
  size_t i = 0;
  // Other files take eight bytes from each splitmix value, least significant byte first. The final
  // n % 8 bytes come from the low bytes of one extra value.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = splitmix(&state);
    for (int b = 0; b < 8; ++b) (*out)[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  uint64_t v = splitmix(&state);
  for (; i < n; ++i, v >>= 8) (*out)[i] = static_cast<uint8_t>(v);
}

// Creates parent directories, writes the bytes, then sets the modification time to mtime seconds
// after the Unix epoch. An empty file skips fwrite, and a failure at any stage returns false with
// err naming the path.
bool write_file(const std::string& dir, const std::string& rel, const std::vector<uint8_t>& data, int64_t mtime,
                std::string* err) {
  std::string path = dir + "/" + rel;
  if (!fs_make_parent_dirs(path.c_str())) {
    *err = path + ": cannot create its directory";
    return false;
  }
  {
    std::unique_ptr<std::FILE, FileCloser> out(fs_open(path.c_str(), "wb"));
    if (!out || (!data.empty() && std::fwrite(data.data(), 1, data.size(), out.get()) != data.size()) ||
        std::fclose(out.release()) != 0) {
      *err = path + ": cannot write";
      return false;
    }
  }
  std::error_code ec;
  auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime)));
  std::filesystem::last_write_time(path, when, ec);
  if (ec) {
    *err = path + ": cannot set its time";
    return false;
  }
  return true;
}

// Accepts three or four dot-separated decimal groups of up to 65535 each, and a missing fourth
// group stays 0: "1.0.1" gives {1,0,1,0}. Empty groups as in "1..2", a fifth group or any other
// character fail. The loop runs to text.size() inclusive so the last group is closed like the
// others.
bool parse_version(const std::string& text, std::array<uint16_t, 4>* out) {
  *out = {0, 0, 0, 0};
  size_t group = 0;
  uint32_t value = 0;
  bool digits = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!digits || group >= 4) return false;
      (*out)[group++] = static_cast<uint16_t>(value);
      value = 0;
      digits = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      if (value > 65535) return false;
      digits = true;
    } else {
      return false;
    }
  }
  return group >= 3;
}

}  // namespace

// All options are checked before anything touches the disk, so a rejected call writes nothing.
bool write_sample_client(const std::string& dir, const SampleOptions& o, std::string* err) {
  if (o.fileCount < 3 || o.totalBytes < o.fileCount || o.release < 1 || o.changeFraction < 0 || o.changeFraction > 1) {
    *err = "a sample client needs at least 3 files, a byte per file, release 1 or later and a fraction from 0 to 1";
    return false;
  }
  // With no version given, release 2 becomes 1.0.2, stored as 1.0.2.0.
  std::string version = o.version.empty() ? "1.0." + std::to_string(o.release) : o.version;
  std::array<uint16_t, 4> file_version;
  if (!parse_version(version, &file_version)) {
    *err = "version " + version + ": expected three or four dot-separated numbers up to 65535";
    return false;
  }
  std::vector<FsDirEntry> present;
  // A path that exists but cannot be listed is refused just like a non-empty directory.
  if (fs_kind(dir.c_str()) != FsKind::kMissing && (!fs_list_directory(dir.c_str(), &present) || !present.empty())) {
    *err = dir + ": exists and is not an empty directory";
    return false;
  }

  std::vector<SampleFile> files = first_release(o);
  // Bytes per unit of weight, fixed by the first release: a file that a later release does
  // not touch keeps its size (and its bytes).
  double weights = 0;
  for (const SampleFile& f : files) weights += f.weight;
  for (int32_t step = 2; step <= o.release; ++step) next_release(o, step, &files);

  test::PeImageOptions pe;
  pe.file_version = file_version;
  pe.product_version = file_version;
  std::vector<uint8_t> exe = test::build_pe_image(pe);
  // 2024-01-01, plus a day per release: Client.exe changes with every release.
  constexpr int64_t kBaseTime = 1704067200;
  // Client.exe's time is the base plus one day per release.
  if (!write_file(dir, "Client.exe", exe, kBaseTime + 86400LL * o.release, err)) return false;

  // Client.exe's size comes off the budget first. Each file then gets floor(budget × weight /
  // weights) bytes. For example, weight 10 out of a first-release sum of 5000 gets 0.2% of the
  // budget, about 8.4 KB of 4 MiB.
  const double budget = static_cast<double>(o.totalBytes - static_cast<int64_t>(exe.size()));
  std::vector<uint8_t> data;
  for (const SampleFile& f : files) {
    data.resize(static_cast<size_t>(std::max(0.0, std::floor(budget * f.weight / weights))));
    fill(f, o.seed, &data);
    // The per-path offset of under a day is the same in every release, so a file's time moves
    // exactly when its generation does.
    int64_t mtime = kBaseTime + 86400LL * f.generation + static_cast<int64_t>(mix(o.seed, f.path, 3) % 86400);
    if (!write_file(dir, f.path, data, mtime, err)) return false;
  }

  // Player files all get the base time and are written after the client's files. Data/UserData/
  // lands inside a tree the client also uses.
  if (o.playerFiles) {
    const char* const own[][2] = {{"Kex2Config.ini", "[Network]\nServer=127.0.0.1\n"},
                                  {"UserData/settings.ini", "volume=80\n"},
                                  {"Data/UserData/profile.dat", "player\n"},
                                  {".update-result.json", "{}"}};
    for (const auto& [rel, text] : own) {
      std::vector<uint8_t> bytes(text, text + std::char_traits<char>::length(text));
      if (!write_file(dir, rel, bytes, kBaseTime, err)) return false;
    }
  }
  return true;
}

}  // namespace kex::sample
