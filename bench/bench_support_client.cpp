/*
 * Fills the sample-client and publisher option structs from the bench's arguments and turns each
 * library's error text into a std::runtime_error.
 */
#include <stdexcept>

#include "bench_support.h"
#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"

namespace kex::bench {

void write_sample_client(const std::string& dir, int64_t bytes, int64_t files, int32_t release, double change) {
  sample::SampleOptions o;
  o.totalBytes = bytes;
  o.fileCount = static_cast<int32_t>(files);
  o.release = release;
  o.changeFraction = change;
  std::string err;
  if (!sample::write_sample_client(dir, o, &err)) throw std::runtime_error("sample client: " + err);
}

int64_t publish_client(const PublishRequest& request) {
  publisher::PublishOptions o;
  o.clientDir = request.client;
  o.channelDir = request.channel;
  o.version = request.version;
  o.schema = request.schema;
  // A chunkSize of zero or below leaves the publisher's own default in place.
  if (request.chunkSize > 0) o.chunkSize = request.chunkSize;
  publisher::PublishStats stats;
  std::string err;
  if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish " + request.version + ": " + err);
  return stats.bytesStored;
}

}  // namespace kex::bench
