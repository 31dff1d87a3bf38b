// The queued way: per file an open into a slot of the queue's own file table, a read into
// the shared buffer and a close of the slot, linked so that they run in that order, and
// one submission for the whole round. On a kernel without io_uring (or one that a sandbox
// keeps from it), the queue is never made and every file goes the one-file way.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>

#include <memory>
#include <new>
#include <vector>

#include "fs/file_digest.h"
#include "fs/sha256.h"

namespace kex {

namespace {

constexpr int kOpsPerFile = 3;  // open, read, close
enum Op : uint64_t { kOpOpen = 0, kOpRead = 1, kOpClose = 2 };

// What the kernel answered for the open and the read of one queued file (the close's answer
// changes nothing: an empty slot is simply taken by the next open).
struct Answers {
  int open = 0;
  int read = 0;
};

}  // namespace

struct FileDigestBatch::Queue {
  io_uring ring{};
  bool ready = false;
  bool noatime = true;  // dropped once a file of another owner refused it
  std::unique_ptr<uint8_t[]> buffer;

  Queue() {
    // The flags spare the kernel work on a ring that one thread drives; an older kernel
    // refuses them, and gets a plain ring.
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init_params(kQueueSlots * kOpsPerFile, &ring, &params) != 0 &&
        io_uring_queue_init(kQueueSlots * kOpsPerFile, &ring, 0) != 0) {
      return;
    }
    int empty[kQueueSlots];
    for (int& fd : empty) fd = -1;
    if (io_uring_register_files(&ring, empty, kQueueSlots) != 0) {
      io_uring_queue_exit(&ring);
      return;
    }
    buffer.reset(new (std::nothrow) uint8_t[kQueueBytes]);
    if (!buffer) {
      io_uring_queue_exit(&ring);
      return;
    }
    ready = true;
  }
  ~Queue() {
    if (ready) io_uring_queue_exit(&ring);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void give_up() {
    if (!ready) return;
    io_uring_queue_exit(&ring);
    ready = false;
  }

  // Queues the three steps of task t in slot, reading into at. False when the ring had no
  // room left (it always has: it is sized for a full round).
  bool put(const FileDigestTask& t, int slot, uint8_t* at, uint64_t tag) {
    io_uring_sqe* open = io_uring_get_sqe(&ring);
    io_uring_sqe* read = open ? io_uring_get_sqe(&ring) : nullptr;
    io_uring_sqe* close = read ? io_uring_get_sqe(&ring) : nullptr;
    if (!close) return false;
    // No O_CLOEXEC: a file in a slot of the ring is no descriptor of the process, and the
    // kernel refuses the flag there.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (noatime ? O_NOATIME : 0);
    io_uring_prep_openat_direct(open, AT_FDCWD, t.path, flags, 0, static_cast<unsigned>(slot));
    // Hard links: the read and the close run whatever the step before answered (a read of
    // a regular file answers short at its end, which a plain link counts as a failure).
    open->flags |= IOSQE_IO_HARDLINK;
    open->user_data = tag * kOpsPerFile + kOpOpen;
    io_uring_prep_read(read, slot, at, static_cast<unsigned>(t.size + 1), 0);
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    read->user_data = tag * kOpsPerFile + kOpRead;
    io_uring_prep_close_direct(close, static_cast<unsigned>(slot));
    close->user_data = tag * kOpsPerFile + kOpClose;
    return true;
  }

  // Submits what was queued and collects every answer into answers (by tag). False when
  // the ring failed; it is then given up, with nothing of it left running.
  bool submit_and_collect(int ops, std::vector<Answers>* answers) {
    int submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(ops));
    while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(ops));
    if (submitted < 0) submitted = 0;
    for (int seen = 0; seen < submitted;) {
      io_uring_cqe* cqe = nullptr;
      const int r = io_uring_wait_cqe(&ring, &cqe);
      if (r == -EINTR) continue;
      if (r != 0) break;
      const uint64_t tag = cqe->user_data / kOpsPerFile;
      const uint64_t op = cqe->user_data % kOpsPerFile;
      if (tag < answers->size()) {
        if (op == kOpOpen) (*answers)[tag].open = cqe->res;
        if (op == kOpRead) (*answers)[tag].read = cqe->res;
      }
      io_uring_cqe_seen(&ring, cqe);
      ++seen;
      if (seen == submitted) return submitted == ops;
    }
    // Queue exit waits for whatever is still in flight and closes the slots.
    give_up();
    return false;
  }
};

FileDigestBatch::FileDigestBatch(bool use_queue) {
  if (use_queue) queue_.reset(new (std::nothrow) Queue());
}

FileDigestBatch::~FileDigestBatch() = default;

bool FileDigestBatch::queued() const { return queue_ && queue_->ready; }

void FileDigestBatch::run(FileDigestTask* tasks, int count) {
  std::vector<int> alone;  // positions that go the one-file way
  std::vector<int> round;  // positions queued in the current round
  std::vector<size_t> offset;
  std::vector<Answers> answers;
  int next = 0;
  while (next < count) {
    if (!queued()) {
      for (; next < count; ++next) alone.push_back(next);
      break;
    }
    // Fill one round: as many small files as there are slots and room in the buffer.
    round.clear();
    offset.clear();
    size_t used = 0;
    for (; next < count && static_cast<int>(round.size()) < kQueueSlots; ++next) {
      const FileDigestTask& t = tasks[next];
      if (t.path == nullptr || t.size <= 0 || t.size > kQueuedFileMax) {
        alone.push_back(next);
        continue;
      }
      const size_t want = static_cast<size_t>(t.size) + 1;
      if (used + want > kQueueBytes) break;
      round.push_back(next);
      offset.push_back(used);
      used += want;
    }
    if (round.empty()) continue;

    answers.assign(round.size(), Answers{});
    int ops = 0;
    for (size_t k = 0; k < round.size(); ++k) {
      if (!queue_->put(tasks[round[k]], static_cast<int>(k), queue_->buffer.get() + offset[k], k)) break;
      ops += kOpsPerFile;
    }
    bool whole = false;
    if (ops == static_cast<int>(round.size()) * kOpsPerFile) {
      whole = queue_->submit_and_collect(ops, &answers);
    } else {
      queue_->give_up();  // nothing half queued may reach the next round
    }
    for (size_t k = 0; k < round.size(); ++k) {
      FileDigestTask& t = tasks[round[k]];
      const Answers& a = answers[k];
      if (whole && a.open >= 0 && a.read == t.size) {
        sha256_hex_of_buffer(queue_->buffer.get() + offset[k], static_cast<size_t>(t.size), t.digest);
        t.ok = true;
        continue;
      }
      // A kernel that knows the ring but not these steps answers every open so; the files
      // of another owner refuse the access-time flag.
      if (whole && (a.open == -EINVAL || a.open == -EOPNOTSUPP)) queue_->give_up();
      if (whole && a.open == -EPERM) queue_->noatime = false;
      alone.push_back(round[k]);
    }
  }
  for (int i : alone) {
    FileDigestTask& t = tasks[i];
    t.ok = sha256_hex_of_regular_file(t.path, t.size, t.digest);
  }
}

}  // namespace kex
