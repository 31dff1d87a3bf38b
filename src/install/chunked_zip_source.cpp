#include "install/chunked_zip_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "fs/fs.h"

namespace kex {
namespace {

// The zip reader asks for deflated data 8 KiB at a time; a larger stream buffer turns
// those asks into fewer reads of the chunk file.
constexpr size_t kStreamBuffer = 64 * 1024;

class ChunkedStream {
 public:
  explicit ChunkedStream(std::vector<FilePart> parts) : parts_(std::move(parts)) {
    starts_.reserve(parts_.size());
    for (const FilePart& p : parts_) {
      starts_.push_back(size_);
      size_ += p.bytes > 0 ? static_cast<uint64_t>(p.bytes) : 0;
    }
    zip_error_init(&error_);
  }
  ChunkedStream(const ChunkedStream&) = delete;
  ChunkedStream& operator=(const ChunkedStream&) = delete;
  ~ChunkedStream() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<ChunkedStream*>(user);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      case ZIP_SOURCE_STAT:
        return self->stat(data, len);
      case ZIP_SOURCE_OPEN:
        if (!self->check_parts()) return -1;
        self->position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), len);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(self->position_, self->size_, data, len, &self->error_);
        if (to < 0) return -1;
        self->position_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->position_);
      case ZIP_SOURCE_CLOSE:
        self->close_file();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        // An empty package is no zip, as an empty zip file is not.
        return 0;
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t stat(void* data, zip_uint64_t len) {
    zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
    if (st == nullptr || !check_parts()) return -1;
    zip_stat_init(st);
    st->size = size_;
    st->valid |= ZIP_STAT_SIZE;
    return 0;
  }

  // Every part is a plain file of exactly its bytes. Asked once per stream: the reader
  // asks for the size before it opens.
  bool check_parts() {
    if (checked_) return true;
    for (const FilePart& p : parts_) {
      const int64_t size = fs_file_size(p.path.c_str());
      if (size < 0) {
        // What the zip reader takes for a file that is not there.
        zip_error_set(&error_, ZIP_ER_READ, ENOENT);
        return false;
      }
      if (size != p.bytes) {
        zip_error_set(&error_, ZIP_ER_INCONS, 0);
        return false;
      }
    }
    checked_ = true;
    return true;
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    uint64_t done = 0;
    while (done < len && position_ < size_) {
      // The part holding position_: the last one starting at or before it. Parts of no
      // bytes start where the next one does and are passed over.
      const size_t i =
          static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), position_) - starts_.begin()) - 1;
      const uint64_t offset = position_ - starts_[i];
      if (!buffered(i, offset) && !fill(i, offset)) return -1;
      const uint64_t from = offset - buffer_start_;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, buffer_length_ - from));
      std::memcpy(out + done, buffer_.data() + from, n);
      position_ += n;
      done += n;
    }
    return static_cast<zip_int64_t>(done);
  }

  bool buffered(size_t i, uint64_t offset) const {
    return file_ && file_index_ == i && offset >= buffer_start_ && offset < buffer_start_ + buffer_length_;
  }

  // Reads the window of part i that starts at offset into the buffer. The zip reader jumps
  // back and forth within a few kilobytes (a local header, then the data after its name),
  // so most of its reads are served from the window without asking the file again, and
  // reading on from where the last window ended costs no seek.
  bool fill(size_t i, uint64_t offset) {
    if (!file_ || file_index_ != i) {
      close_file();
      file_.reset(fs_open(parts_[i].path.c_str(), "rb"));
      if (!file_) {
        zip_error_set(&error_, ZIP_ER_OPEN, errno);
        return false;
      }
      std::setvbuf(file_.get(), nullptr, _IONBF, 0);  // the window is the buffer
      file_index_ = i;
      file_offset_ = 0;
    }
    if (file_offset_ != offset) {
      if (!fs_seek(file_.get(), static_cast<int64_t>(offset))) {
        zip_error_set(&error_, ZIP_ER_SEEK, errno);
        close_file();
        return false;
      }
      file_offset_ = offset;
    }
    if (buffer_.empty()) buffer_.resize(kStreamBuffer);
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kStreamBuffer, static_cast<uint64_t>(parts_[i].bytes) - offset));
    const size_t got = std::fread(buffer_.data(), 1, want, file_.get());
    file_offset_ += got;
    buffer_start_ = offset;
    buffer_length_ = got;
    if (got < want || got == 0) {
      // The part lost bytes since it was checked.
      zip_error_set(&error_, ZIP_ER_READ, std::ferror(file_.get()) ? errno : EIO);
      close_file();
      return false;
    }
    return true;
  }

  void close_file() {
    file_.reset();
    buffer_length_ = 0;
  }

  std::vector<FilePart> parts_;
  std::vector<uint64_t> starts_;  // offset of each part in the stream
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  bool checked_ = false;
  ScopedFile file_;
  size_t file_index_ = 0;
  uint64_t file_offset_ = 0;
  std::vector<char> buffer_;  // bytes [buffer_start_, buffer_start_ + buffer_length_) of the open part
  uint64_t buffer_start_ = 0;
  size_t buffer_length_ = 0;
  zip_error_t error_;
};

}  // namespace

zip_source_t* chunked_zip_source_create(const PartedFile& zip, zip_error_t* error) {
  ChunkedStream* stream = nullptr;
  try {
    stream = new ChunkedStream(zip.parts);
  } catch (const std::bad_alloc&) {
    zip_error_set(error, ZIP_ER_MEMORY, 0);
    return nullptr;
  }
  zip_source_t* source = zip_source_function_create(ChunkedStream::callback, stream, error);
  if (source == nullptr) delete stream;
  return source;
}

}  // namespace kex
