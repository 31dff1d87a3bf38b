// The built kexchannel program as an operator runs it: publish, verify and serve, with the
// served channel compared against nginx serving the same tree.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/pointer_check.h"
#include "support/nginx_server.h"
#include "support/pe_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// Passed to posix_spawn, so the server inherits this test's environment.
extern char** environ;

namespace kex::publisher {
namespace {

using test::read_text;
using test::run_program;
using test::TempDir;
using test::write_text;

// The built programs' paths come from the compile definitions KEX_KEXCHANNEL_BIN and
// KEX_LAUNCHER_BIN.
const std::string kBin = KEX_KEXCHANNEL_BIN;
const std::string kLauncher = KEX_LAUNCHER_BIN;

// Deterministic filler: the same n and seed always give the same bytes, each one the low eight
// bits of an mt19937 draw, so it barely compresses and is the same on every run.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Builds the client under t; engine.dll alone is larger than the 16384-byte chunk size the first
// test publishes with, so its program package has at least the two chunks that test asserts.
std::string make_client(const TempDir& t) {
  std::string dir = t.sub("client");
  test::write_pe_image(dir + "/Client.exe", test::PeImageOptions{});
  write_text(dir + "/Bin/engine.dll", noise(20000, 1));
  write_text(dir + "/Data/items.pak", noise(50000, 2));
  write_text(dir + "/Map/world.map", noise(30000, 3));
  write_text(dir + "/Sound/theme.ogg", noise(10000, 4));
  write_text(dir + "/Localization/strings.txt", std::string(6000, 'a'));
  return dir;
}

// `kexchannel serve` as a child process, stopped by its own process id.
class ServeProcess {
 public:
  // The child's standard output becomes the write end of a pipe, and --port 0 lets the server take
  // a free port, which the test learns from the first line printed. O_CLOEXEC keeps both ends out
  // of the child except through the dup2 onto descriptor 1.
  explicit ServeProcess(const std::string& channel) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {kBin, "serve", channel, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than setting errno. The parent closes its write
    // end either way, so once the child exits, the read below sees end of file instead of
    // blocking.
    int rc = posix_spawn(&pid_, kBin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start kexchannel serve");
    }
    // The first line names the address: "serving CHANNEL at http://127.0.0.1:PORT".
    std::string line;
    // Bytes are read one at a time up to the first newline, so nothing past that line is consumed;
    // if the child dies first, read returns 0 and the partial line goes into the exception text.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    size_t at = line.rfind(" at ");
    if (at == std::string::npos) throw std::runtime_error("kexchannel serve said: " + line);
    url_ = line.substr(at + 4);
  }
  // SIGTERM then a blocking waitpid, so the server is gone and reaped before the TempDir declared
  // ahead of it in each test removes the channel.
  ~ServeProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& url() const { return url_; }

 private:
  // A throwing constructor means the destructor never runs, so pid 0 is never signalled.
  pid_t pid_ = 0;
  std::string url_;
};

// One HTTP exchange. status stays 0 when curl could not complete the transfer; headers is the raw
// header block, status line included.
struct Answer {
  long status = 0;
  std::string headers;
  std::string body;

  // Scans the CRLF-separated lines for one whose name matches without regard to case and is
  // followed directly by ':', and returns the value after leading spaces; "content-length: 42" for
  // "Content-Length" gives "42". An absent header gives "(none)", so two answers lacking it
  // compare equal.
  std::string header(const std::string& name) const {
    for (size_t pos = 0; pos < headers.size();) {
      size_t end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(pos, end - pos);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        return line.substr(line.find_first_not_of(' ', name.size() + 1));
      }
      pos = end + 2;
    }
    return "(none)";
  }
};

// libcurl body and header callback: appends size * n bytes to the std::string passed as user data
// and reports them all consumed, so the transfer is never aborted.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Range and Accept-Encoding are sent exactly as given, which lets tests send malformed ranges; an
// empty value sends no such header. head sets CURLOPT_NOBODY, so only headers arrive.
// curl_global_init runs once per process through call_once.
Answer fetch(const std::string& url, const std::string& range, bool head, const std::string& accept_encoding = "") {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer a;
  CURL* h = curl_easy_init();
  curl_slist* headers = range.empty() ? nullptr : curl_slist_append(nullptr, ("Range: " + range).c_str());
  if (!accept_encoding.empty()) headers = curl_slist_append(headers, ("Accept-Encoding: " + accept_encoding).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  // Only a completed transfer sets status; otherwise it stays 0, which the range test asserts
  // against for nginx.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// The parts of a multipart/byteranges body: each part's Content-Range and bytes.
std::vector<std::pair<std::string, std::string>> parts(const Answer& a) {
  // Takes everything after "boundary=" as the boundary and looks for "\r\n--" plus it. Each part
  // runs from one delimiter to the next: its head ends at the first blank line and gives the
  // Content-Range value, and its bytes follow up to the next delimiter. No delimiter follows the
  // closing one, so the loop stops there. An answer without a boundary has no parts.
  std::string type = a.header("Content-Type");
  size_t at = type.find("boundary=");
  if (at == std::string::npos) return {};
  std::string delimiter = "\r\n--" + type.substr(at + 9);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t pos = a.body.find(delimiter); pos != std::string::npos;) {
    size_t head_end = a.body.find("\r\n\r\n", pos + delimiter.size());
    size_t next = a.body.find(delimiter, pos + delimiter.size());
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string head = a.body.substr(pos, head_end - pos);
    size_t cr = head.find("Content-Range: ");
    out.emplace_back(cr == std::string::npos ? "" : head.substr(cr + 15, head.find("\r\n", cr) - cr - 15),
                     a.body.substr(head_end + 4, next - head_end - 4));
    pos = next;
  }
  return out;
}

// For each schema: publish, verify, then delete chunk 0 of the program package and damage chunk 1.
// Verify must then exit 1 and name each file with its own problem.
TEST(KexchannelProgram, PublishedLayoutsVerifyAndDamageIsNamed) {
  TempDir t;
  std::string client = make_client(t);
  for (const char* schema : {"2", "3", "4"}) {
    SCOPED_TRACE(std::string("schema ") + schema);
    std::string channel = t.sub(std::string("channel") + schema);
    auto published = run_program({kBin, "publish", "--client", client, "--out", channel, "--version", "1.2.3",
                                  "--revision", "r1", "--schema", schema, "--chunk-size", "16384"});
    ASSERT_EQ(0, published.exit_code) << published.err;
    EXPECT_NE(std::string::npos, published.out.find("simple/latest.json: client release 1.2.3-r1")) << published.out;

    auto verified = run_program({kBin, "verify", channel});
    EXPECT_EQ(0, verified.exit_code) << verified.out;
    EXPECT_EQ(0u, verified.out.find("channel OK")) << verified.out;

    PointerContents c;
    std::vector<std::string> problems;
    pointer_check(read_text(channel_file(channel, kPointerPath)), &c, &problems);
    ASSERT_TRUE(problems.empty());
    const PackageEntry& platform = c.client.platformPackage;
    ASSERT_GE(platform.chunks.size(), 2u);
    std::string missing = platform.chunks[0].file;
    std::string damaged = platform.chunks[1].file;
    std::remove(channel_file(channel, missing).c_str());
    std::string bytes = read_text(channel_file(channel, damaged));
    // XOR with 0x20 always changes the byte, so the file keeps its size and only its SHA-256
    // differs.
    bytes[0] ^= 0x20;
    write_text(channel_file(channel, damaged), bytes);

    verified = run_program({kBin, "verify", channel});
    EXPECT_EQ(1, verified.exit_code);
    EXPECT_NE(std::string::npos, verified.out.find(missing + ": missing (chunk 0 of platforms/win-x64)\n")) << verified.out;
    EXPECT_NE(std::string::npos, verified.out.find(damaged + ": SHA-256 ")) << verified.out;
  }
}

// The Windows program is what publish-launcher publishes unless told otherwise, and a
// Linux program is not taken for it.
TEST(KexchannelProgram, PublishLauncherTakesTheWindowsProgramByDefault) {
  TempDir t;
  const std::string channel = t.sub("channel");
  auto published =
      run_program({kBin, "publish", "--client", make_client(t), "--out", channel, "--version", "1.2.3", "--schema", "2"});
  ASSERT_EQ(0, published.exit_code) << published.err;
  std::vector<uint8_t> pe = test::build_pe_image(test::PeImageOptions{});
  std::string program(pe.begin(), pe.end());
  // The PE image here and the ELF image below are both padded to 8192 bytes, above the 4096-byte
  // minimum publish-launcher enforces, so each is judged by its format alone.
  program.resize(8192, 'w');
  write_text(t.sub("KexLauncher.exe"), program);

  // A Linux program's shape (the built launcher itself may outgrow the size limit in a
  // sanitizer build, and would then be refused for its size instead).
  std::string elf = "\x7f" "ELF";
  elf.resize(8192, 'e');
  write_text(t.sub("KexLauncher"), elf);
  auto refused = run_program({kBin, "publish-launcher", "--channel", channel, "--launcher", t.sub("KexLauncher"),
                              "--version", "2.5.0"});
  EXPECT_EQ(1, refused.exit_code);
  EXPECT_NE(std::string::npos, refused.err.find("not a Windows program image")) << refused.err;

  // No --platform is given, and the release must land as win-x64.
  auto launcher = run_program({kBin, "publish-launcher", "--channel", channel, "--launcher",
                               t.sub("KexLauncher.exe"), "--version", "2.5.0"});
  ASSERT_EQ(0, launcher.exit_code) << launcher.err;
  EXPECT_EQ(0, run_program({kBin, "verify", channel}).exit_code);
  PointerContents c;
  std::vector<std::string> problems;
  pointer_check(read_text(channel_file(channel, kPointerPath)), &c, &problems);
  ASSERT_TRUE(problems.empty());
  EXPECT_EQ("2.5.0", c.launcherVersion);
  ASSERT_EQ(1u, c.launchers.size());
  EXPECT_EQ("zu", c.launchers[0].flavor);
  EXPECT_EQ("win-x64", c.launchers[0].platform);
}

// Every layout, served by nginx over HTTPS and by `kexchannel serve`, as the launcher's own
// headless check reads it.
TEST(KexchannelProgram, LaunchersAcceptEveryLayoutFromEitherServer) {
  // t holds the client and the channels, bin the launcher copy and its settings, and game the
  // empty --root the launcher checks against.
  TempDir t, bin, game;
  std::string client = make_client(t);
  std::string channels = t.sub("channels");
  // Launcher releases are only checked, never started, so a bare ELF header will do.
  std::string program = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0') + "\x02" + std::string(1, '\0') +
                        "\x3e" + std::string(1, '\0');
  program.resize(8192, 'x');
  write_text(t.sub("KexLauncher"), program);
  for (const char* schema : {"2", "3", "4"}) {
    std::string channel = channels + "/ch" + schema;
    auto published = run_program({kBin, "publish", "--client", client, "--out", channel, "--version", "1.2.3",
                                  "--revision", "r1", "--schema", schema});
    ASSERT_EQ(0, published.exit_code) << published.err;
    auto launcher = run_program({kBin, "publish-launcher", "--channel", channel, "--launcher", t.sub("KexLauncher"),
                                 "--version", "2.4.2", "--platform", "linux-x64"});
    ASSERT_EQ(0, launcher.exit_code) << launcher.err;
  }

  // Both servers serve the same channels tree, so /chN names the same channel on either.
  test::NginxServer nginx(channels);
  ServeProcess serve(channels);
  std::string exe = bin.sub("KexLauncher");
  ASSERT_TRUE(fs_copy_file(kLauncher.c_str(), exe.c_str()));
  // Written beside the copied program; caFile lets the launcher trust nginx's HTTPS certificate.
  write_text(bin.sub("KexLauncher.settings.json"),
             "{\"caFile\":\"" + nginx.ca_file() + "\",\"primaryBaseUrl\":\"https://127.0.0.1:1\"}");
  for (const std::string& base : {nginx.base_url(), serve.url()}) {
    for (const char* schema : {"2", "3", "4"}) {
      SCOPED_TRACE(base + " schema " + schema);
      // Each run points --source at one channel on one server. It must report launcher release
      // 2.4.2 with no launcher update, and client release 1.2.3-r1 as an available update for the
      // empty root.
      auto checked = run_program({exe, "--headless", "--check-only", "--root", game.path(), "--source",
                                  base + "/ch" + schema});
      EXPECT_EQ(0, checked.exit_code) << checked.out << checked.err;
      for (const char* line : {"LAUNCHER_UPDATE_AVAILABLE=0\n", "LAUNCHER_TARGET_VERSION=2.4.2\n",
                               "POINTER_VERSION=1.2.3-r1\n", "UPDATE_AVAILABLE=1\n"}) {
        EXPECT_NE(std::string::npos, checked.out.find(line)) << line << " in\n" << checked.out;
      }
    }
  }
}

// Exit 64 is the sysexits usage code, for malformed command lines; 1 marks a command that ran and
// failed. says is looked for in both output streams together.
TEST(KexchannelProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;  // in the output or the error stream
  } cases[] = {
      {{}, 64, "usage: kexchannel <command>"},
      {{"--help"}, 0, "usage: kexchannel <command>"},
      {{"frobnicate"}, 64, "unknown command frobnicate"},
      {{"publish", "--help"}, 0, "usage: kexchannel publish"},
      {{"publish-launcher", "--help"}, 0, "usage: kexchannel publish-launcher"},
      {{"verify", "--help"}, 0, "usage: kexchannel verify"},
      {{"prune", "--help"}, 0, "usage: kexchannel prune"},
      {{"serve", "--help"}, 0, "usage: kexchannel serve"},
      {{"publish", "--client", "c", "--out", "o", "--version", "1.0.0"}, 64, "--schema are required"},
      {{"publish", "--client", "c", "--out", "o", "--version", "1.0.0", "--schema", "5"}, 64, "--schema must be"},
      {{"publish", "--client", "/nonexistent", "--out", "o", "--version", "1.0.0", "--schema", "2"}, 1,
       "/nonexistent: not a directory"},
      {{"publish", "--schema", "3", "--slot", "base=Plugins/"}, 64, "is not inside Data/"},
      {{"verify", "/nonexistent"}, 1, "simple/latest.json: missing"},
      {{"serve"}, 64, "CHANNEL is required"},
      // Warned before anything is bound; the missing channel then ends the run.
      {{"serve", "/nonexistent", "--bind", "0.0.0.0"}, 1, "0.0.0.0 is not a loopback address"},
  };
  // The slot case is refused for its slot even though --client, --out and --version are absent,
  // and the bind case is warned about before the missing channel ends the run.
  for (const Case& tc : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto r = run_program(argv);
    // Failure messages show only the first argument, or "(no arguments)" for the empty case.
    std::string shown = tc.args.empty() ? "(no arguments)" : tc.args[0] + " ...";
    EXPECT_EQ(tc.exit_code, r.exit_code) << shown;
    EXPECT_NE(std::string::npos, (r.out + r.err).find(tc.says)) << shown << "\n" << r.out << r.err;
  }
}

// Every range form, valid or not, is sent to a program chunk and to an empty file by GET and by
// HEAD. Each must get nginx's status, Content-Range and Content-Length.
TEST(KexchannelProgram, ServesRangesLikeNginx) {
  TempDir t;
  std::string channel = t.sub("channel");
  auto published = run_program({kBin, "publish", "--client", make_client(t), "--out", channel, "--version", "1.0.0",
                                "--schema", "2"});
  ASSERT_EQ(0, published.exit_code) << published.err;
  PointerContents c;
  std::vector<std::string> problems;
  pointer_check(read_text(channel_file(channel, kPointerPath)), &c, &problems);
  // Written into the served tree after publishing, to cover ranges of a zero-byte file.
  write_text(t.sub("channel/simple/empty.bin"), "");

  test::NginxServer nginx(channel);
  ServeProcess serve(channel);

  const std::vector<std::string> files = {c.client.platformPackage.chunks[0].file, "simple/empty.bin"};
  // Covers open ends, suffixes, ranges past the end, reversed and non-numeric ranges, another
  // unit, wrong case, inner spaces, a zero-length suffix and two multi-range forms.
  const std::vector<std::string> ranges = {"",         "bytes=0-0",      "bytes=100-199",  "bytes=1000-",
                                           "bytes=-50", "bytes=0-99999999", "bytes=99999999-", "bytes=5-2",
                                           "bytes=abc", "items=0-5",     "Bytes=1-2",      "bytes= 1 - 2",
                                           "bytes=0-1,10-19", "bytes=0-10,5-", "bytes=-0"};
  for (const std::string& file : files) {
    for (const std::string& range : ranges) {
      for (bool head : {false, true}) {
        SCOPED_TRACE(file + " Range: " + range + (head ? " (HEAD)" : " (GET)"));
        Answer want = fetch(nginx.base_url_http() + "/" + file, range, head);
        Answer got = fetch(serve.url() + "/" + file, range, head);
        // nginx must have answered, or every later comparison would be against an empty Answer.
        ASSERT_NE(0, want.status);
        EXPECT_EQ(want.status, got.status);
        EXPECT_EQ(want.header("Content-Range"), got.header("Content-Range"));
        if (want.status == 416) continue;  // the error page is the server's own
        EXPECT_EQ(want.header("Content-Length"), got.header("Content-Length"));
        // Accept-Ranges is compared only on full 200 answers.
        if (want.status == 200) {
          EXPECT_EQ(want.header("Accept-Ranges"), got.header("Accept-Ranges"));
        }
        if (head) continue;
        // Multipart bodies are compared part by part rather than byte by byte, so the two servers'
        // boundary strings may differ; each multi-range request here must give two parts.
        if (want.header("Content-Type").rfind("multipart/byteranges", 0) == 0) {
          EXPECT_EQ(parts(want), parts(got));
          EXPECT_EQ(2u, parts(got).size());
        } else {
          EXPECT_EQ(want.body, got.body);
        }
      }
    }
  }
  // A path with no file behind it must get 404.
  Answer nowhere = fetch(serve.url() + "/simple/none.bin", "", false);
  EXPECT_EQ(404, nowhere.status);
}

// A manifest's compressed copy goes out as nginx's static gzip sends it, to requests that
// take gzip; a range is always of the plain file, where nginx would cut the compressed one.
TEST(KexchannelProgram, ServesTheCompressedManifestLikeNginx) {
  TempDir t;
  std::string channel = t.sub("channel");
  auto published = run_program({kBin, "publish", "--client", make_client(t), "--out", channel, "--version", "1.0.0",
                                "--schema", "4"});
  ASSERT_EQ(0, published.exit_code) << published.err;
  PointerContents c;
  std::vector<std::string> problems;
  pointer_check(read_text(channel_file(channel, kPointerPath)), &c, &problems);
  const std::string manifest = read_text(channel_file(channel, c.client.manifestPath));
  const std::string gz = read_text(channel_file(channel, c.client.manifestPath) + ".gz");

  test::NginxServer nginx(channel);
  ServeProcess serve(channel);
  // body refers to manifest or gz, both of which outlive the table.
  struct Row {
    const char* accept;
    bool head;
    const std::string& body;
  } rows[] = {
      {"gzip", false, gz},
      {"gzip, deflate, br", false, gz},
      {"GZIP;q=0.5", false, gz},
      {"gzip", true, gz},
      {"", false, manifest},
      {"identity", false, manifest},
      {"deflate", false, manifest},
      {"gzip;q=0", false, manifest},
  };
  const std::string path = "/" + std::string(c.client.manifestPath);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("Accept-Encoding: ") + r.accept + (r.head ? " (HEAD)" : " (GET)"));
    Answer want = fetch(nginx.base_url_http() + path, "", r.head, r.accept);
    Answer got = fetch(serve.url() + path, "", r.head, r.accept);
    EXPECT_EQ(200, want.status);
    EXPECT_EQ(want.status, got.status);
    // Vary is compared as well, so the server must announce it exactly where nginx does.
    for (const char* h : {"Content-Encoding", "Content-Length", "Vary"}) EXPECT_EQ(want.header(h), got.header(h)) << h;
    // Content-Length must be that of the body the row expects, compressed copy or plain manifest,
    // also for HEAD, where no body arrives.
    EXPECT_EQ(std::to_string(r.body.size()), got.header("Content-Length"));
    if (!r.head) {
      EXPECT_EQ(r.body, want.body);
      EXPECT_EQ(r.body, got.body);
    }
  }
  // A range with gzip accepted still gets plain bytes 10 to 19 of the manifest and no
  // Content-Encoding.
  Answer ranged = fetch(serve.url() + path, "bytes=10-19", false, "gzip");
  EXPECT_EQ(206, ranged.status);
  EXPECT_EQ("(none)", ranged.header("Content-Encoding"));
  EXPECT_EQ(manifest.substr(10, 10), ranged.body);
  // A file without a copy is the same to every client.
  Answer pointer = fetch(serve.url() + "/" + kPointerPath, "", false, "gzip");
  EXPECT_EQ("(none)", pointer.header("Content-Encoding"));
  EXPECT_EQ("(none)", pointer.header("Vary"));
}

// The server hands out what the launcher downloads and nothing else of the machine: links
// (out of the channel or within it), dot-files such as the publisher's lock or a .git
// tree, and directories are not found. The channel itself is named through a link, as a
// linked home directory would.
TEST(KexchannelProgram, ServesOnlyRegularFilesInsideTheChannel) {
  TempDir t;
  const std::string channel = t.sub("channel");
  write_text(channel + "/simple/latest.json", "{}");
  write_text(channel + "/simple/releases/ab.bin", "chunk");
  write_text(channel + "/.kexchannel.lock", "");
  write_text(channel + "/.git/config", "[remote]");
  write_text(channel + "/simple/.notes", "draft");
  write_text(t.sub("outside/secret.bin"), "secret");
  // Two links point out of the channel, to a file and to a directory, and one points within it to
  // latest.json. The fourth names the whole channel, and the server is started through it.
  ASSERT_EQ(0, ::symlink(t.sub("outside/secret.bin").c_str(), (channel + "/simple/secret.bin").c_str()));
  ASSERT_EQ(0, ::symlink(t.sub("outside").c_str(), (channel + "/simple/outside").c_str()));
  ASSERT_EQ(0, ::symlink("latest.json", (channel + "/simple/alias.json").c_str()));
  ASSERT_EQ(0, ::symlink(channel.c_str(), t.sub("linked-channel").c_str()));
  ServeProcess serve(t.sub("linked-channel"));

  struct Case {
    const char* path;
    long status;
  } cases[] = {
      {"simple/latest.json", 200},
      {"simple/releases/ab.bin", 200},
      {".kexchannel.lock", 404},
      {".git/config", 404},
      {"simple/.notes", 404},
      {"simple/secret.bin", 404},
      {"simple/outside/secret.bin", 404},
      {"simple/alias.json", 404},
      {"simple/releases", 404},
      {"simple/%2e%2e/%2e%2e/outside/secret.bin", 404},
  };
  // The percent-encoded dot-dot pair would climb from simple to t, where outside/secret.bin lies;
  // it must get 404 like the rest.
  for (const Case& c : cases) {
    for (bool head : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (head ? " (HEAD)" : " (GET)"));
      Answer got = fetch(serve.url() + "/" + c.path, "", head);
      EXPECT_EQ(c.status, got.status);
      // A 404 body must not carry the secret file's content.
      if (c.status == 404) {
        EXPECT_EQ(std::string::npos, got.body.find("secret"));
      }
    }
  }
}

}  // namespace
}  // namespace kex::publisher
