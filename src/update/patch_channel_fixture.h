// A file-level channel for tests that run the update in this process: each release is a
// small sample client plus the files a test gives, published by the publisher's own
// library into a temporary directory and served over plain HTTP on 127.0.0.1. The session
// points at that server and at a game directory of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "channel/channel_check.h"
#include "install/leftover_removal.h"
#include "kexchannel/lib/channel_store.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "session/update_session.h"
#include "support/fault_server.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "update/client_update.h"

namespace kex::test {

// Large shared files come in chunks of this size.
inline constexpr int64_t kPatchChunk = 4096;

// What a release puts over the sample client: a file's content, or nullopt to leave it out.
using PatchEdits = std::map<std::string, std::optional<std::string>>;

class PatchChannel {
 public:
  PatchChannel() {
    std::snprintf(session.baseUrls[0], sizeof session.baseUrls[0], "%s", server.url("").c_str());
    session.baseUrlCount = 1;
    std::filesystem::create_directories(game());
    std::snprintf(session.gameRoot, sizeof session.gameRoot, "%s", game().c_str());
  }

  // How the publisher cuts large files: its defaults (content cuts, piece indexes), or fixed
  // offsets without pieces as publishers without content cuts do.
  bool fixedCuts = false;
  int64_t pieceSize = publisher::DEFAULT_PIECE_SIZE;

  std::string game() const { return dir.sub("game"); }
  std::string game_file(const std::string& rel) const { return game() + "/" + rel; }

  // Publishes release n (version "1.0.<n>", revision "r<n>") and serves the channel as it
  // then is. Returns the release's files by relative path.
  std::map<std::string, std::string> publish(int n, const PatchEdits& edits) {
    const std::string client = dir.sub("client" + std::to_string(n));
    std::filesystem::remove_all(client);
    sample::SampleOptions o;
    o.totalBytes = 96 << 10;
    o.fileCount = 8;
    o.release = n;
    o.changeFraction = 0;
    std::string err;
    if (!sample::write_sample_client(client, o, &err)) throw std::runtime_error("sample client: " + err);
    for (const auto& [rel, content] : edits) {
      if (content) {
        write_text(client + "/" + rel, *content);
      } else {
        std::filesystem::remove(client + "/" + rel);
      }
    }
    publisher::PublishOptions p;
    p.clientDir = client;
    p.channelDir = dir.sub("channel");
    p.version = "1.0." + std::to_string(n);
    p.revision = "r" + std::to_string(n);
    p.schema = 4;
    p.chunkSize = kPatchChunk;
    p.fixedCuts = fixedCuts;
    p.pieceSize = pieceSize;
    publisher::PublishStats stats;
    if (!publisher::publish_client(p, &stats, &err)) throw std::runtime_error("publish: " + err);
    serve_channel();
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(client)) {
      if (e.is_regular_file()) {
        files[std::filesystem::relative(e.path(), client).generic_string()] = read_text(e.path().string());
      }
    }
    return files;
  }

  // Every file of the channel directory, served at its path.
  void serve_channel() {
    const std::string root = dir.sub("channel");
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      server.set_body("/" + std::filesystem::relative(e.path(), root).generic_string(), read_text(e.path().string()));
    }
  }

  // The check; "" or its message.
  std::string check() {
    char err[512] = {};
    return channel_check(&session, err, sizeof err) ? "" : err;
  }

  // The update of what the last check found; "" or its message. Returns once the worker
  // has removed the install's leftovers in the game directory (leftover_removal.h): the
  // tests copy, remove or reuse the directory next, and a removal of theirs racing the
  // worker's fails on the entries the worker has just taken.
  std::string update(ProgressCallback progress = nullptr, void* user = nullptr) {
    char err[512] = {};
    const bool ok = client_update_run(&session, progress, user, err, sizeof err);
    leftovers_wait();
    return ok ? "" : err;
  }

  std::string manifest_route() const { return std::string("/") + session.channel.manifestPath; }

  TempDir dir;
  FaultServer server;
  UpdateSession session;
};

}  // namespace kex::test
