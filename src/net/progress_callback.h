// How long operations report what they are doing. Producers call the callback from
// whatever thread they run on, several download workers at once included; consumers must
// cope with that. A null callback means nobody listens. Stopping is not done through the
// callback: consumers set the session's cancel flag, which producers poll.
#pragma once

#include <cstdint>

namespace kex {

enum ProgressStage : int32_t {
  kStagePreparing = 1,    // manifest, indexing and hashing local files
  kStageDownloading = 2,  // done/total are bytes, chunks are chunk counts
  kStageAssembling = 3,   // a package's chunks all there; joining a large file from its chunks
  kStageSwitching = 4,    // staging and switching; must not be interrupted
  kStageInstalling = 5,   // installing files one by one; must not be interrupted
  kStageFinished = 6,
};

// total <= 0 means the total is not known yet; speed is bytes per second (0 when none);
// percent is 0..100; text may be null.
using ProgressCallback = void (*)(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                                  int32_t chunksDone, int32_t chunksTotal, const char* text, void* userData);

// A callback with the caller data that goes with it.
struct ProgressSink {
  ProgressCallback callback = nullptr;
  void* userData = nullptr;

  void report(int32_t stage, int64_t done, int64_t total, double speed, double percent, int32_t chunksDone,
              int32_t chunksTotal, const char* text) const {
    if (callback) callback(stage, done, total, speed, percent, chunksDone, chunksTotal, text, userData);
  }
};

// Forwards per-file install progress (the installs' callback shape: files done, files
// total, relative path, context) as stage 5 reports. context points to a ProgressSink;
// a null callback in it means nobody listens.
inline void install_progress_adapter(int32_t done, int32_t total, const char* path, void* context) {
  const auto* sink = static_cast<const ProgressSink*>(context);
  if (!sink || !sink->callback) return;
  double percent = total != 0 ? done * 100.0 / total : 0.0;
  sink->report(kStageInstalling, done, total, 0.0, percent, done, total, path);
}

}  // namespace kex
