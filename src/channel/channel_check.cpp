/*
 * Finds out what a channel offers and whether the installed client is current. channel_check
 * clears the session's previous result, fetches the pointer document from the base URLs in order,
 * and lets channel_trust_check accept or refuse it before any of it is used. channel_apply_pointer
 * then parses the accepted text in place, checks the product, reads the launcher part and then the
 * client part by schema 2, 3 or 4, and compares the result with the recorded install. Every
 * failure goes through fail, which also cleans the session, and out-of-memory takes the same path.
 */
#include "channel/channel_check.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "channel/channel_messages.h"
#include "channel/channel_trust.h"
#include "channel/channel_validators.h"
#include "channel/download_estimate.h"
#include "channel/launcher_platform.h"
#include "channel/package_entry.h"
#include "install/client_identity.h"
#include "json/json_scan.h"
#include "net/http.h"
#include "session/launcher_identity.h"

namespace kex {
namespace {

constexpr int64_t kManifestMaxBytes = 33554432;
constexpr int64_t kManifestMaxFiles = 100000;
constexpr int64_t kManifestMaxTotalBytes = 103079215104LL;

// Returns 0 so that callers can write return fail(...). The session is cleaned before the message
// is written. A null err or a zero err_size only skips the message, and a long message is cut to
// fit.
int fail(UpdateSession* s, char* err, size_t err_size, const char* msg) {
  session_cleanup(s);
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// id: 1 to 31 characters, lower-case letters, digits, '-' and '_', not starting with
// '-' or '_'.
bool shared_package_id_is_valid(const char* id) {
  if (!id) return false;
  size_t n = std::strlen(id);
  if (n < 1 || n > 31) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = id[i];
    // Only the first character must be a lower-case letter or digit. "a-b" passes, while "_a", "A"
    // and "a.b" fail.
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '-' && c != '_'))) return false;
  }
  return true;
}

// Empty, or "r" followed by 1 to 14 ASCII digits.
bool revision_is_valid(const char* rev) {
  // rev must not be null. "r12" passes, while "r" (too short) and "r1a" fail.
  size_t n = std::strlen(rev);
  if (n == 0) return true;
  if (rev[0] != 'r' || n < 2 || n > 15) return false;
  for (size_t i = 1; i < n; ++i) {
    if (rev[i] < '0' || rev[i] > '9') return false;
  }
  return true;
}

// The launcher part never fails the check: an unusable one only means that no launcher
// release is known.
void read_launcher_part(UpdateSession* s, const JsonText& doc) {
  ChannelPointer& c = s->channel;
  const JsonValue launchers = doc.member(doc.root(), "launchers");
  if (!doc.is_object(launchers)) return;
  const std::optional<std::string> version = doc.string(doc.member(launchers, "version"));
  // The lookups are chained without checks in between. Only the final package value is tested with
  // is_object.
  const JsonValue flavor = doc.member(doc.member(launchers, "flavors"), launcher_flavor());
  const JsonValue package = doc.member(doc.member(flavor, "platforms"), launcher_platform_key());
  if (version && version_is_valid(version->c_str()) && doc.is_object(package) &&
      package_entry_read(doc, package, &c.launcherPackage, launcher_entry_point())) {
    std::snprintf(c.launcherVersion, sizeof c.launcherVersion, "%s", version->c_str());
    c.hasLauncherPackage = 1;
    // The check is plain string inequality, not an ordering, so a channel version older than the
    // running launcher also requires an update.
    if (!s->selfUpdateDisabled && std::strcmp(version->c_str(), launcher_version()) != 0) {
      s->launcherUpdateRequired = 1;
    }
  } else {
    // An unusable launcher part clears the package entry and leaves hasLauncherPackage untouched.
    c.launcherPackage = PackageEntry{};
  }
}

bool read_schema_2(ChannelPointer& c, const JsonText& doc, JsonValue shared) {
  // Schema 2 turns the single "shared" entry into slot 0 with the id "shared". The other two
  // shapes are not looked at here.
  if (!package_entry_read(doc, shared, &c.sharedPackages[0].entry, nullptr)) return false;
  std::snprintf(c.sharedPackages[0].id, sizeof c.sharedPackages[0].id, "shared");
  c.sharedPackageCount = 1;
  return true;
}

bool read_schema_3(ChannelPointer& c, const JsonText& doc, JsonValue shared, JsonValue packages, JsonValue files) {
  // Schema 3 allows neither "shared" nor "sharedFiles" beside the array.
  if (shared.present() || files.present() || !doc.is_array(packages)) return false;
  const int64_t n = doc.array_size(packages, MAX_SHARED_PACKAGES + 1);
  if (n < 1 || n > MAX_SHARED_PACKAGES) return false;
  int i = 0;
  bool good = true;
  doc.for_each_item(packages, [&](JsonValue item) {
    const std::optional<std::string> id = doc.string(doc.member(item, "id"));
    good = id && shared_package_id_is_valid(id->c_str());
    // Each id is compared with every accepted one. With ids "base", "hd", "base" the third item
    // fails.
    for (int k = 0; good && k < i; ++k) {
      if (std::strcmp(c.sharedPackages[k].id, id->c_str()) == 0) good = false;
    }
    // The entry itself must not carry an id-less shape problem; "id" is an extra member.
    good = good && package_entry_read(doc, item, &c.sharedPackages[i].entry, nullptr);
    if (!good) return false;
    std::snprintf(c.sharedPackages[i].id, sizeof c.sharedPackages[i].id, "%s", id->c_str());
    // The count grows with each accepted item, so after a failure it covers the items read so far.
    c.sharedPackageCount = i + 1;
    // This returns false once n items are accepted, which is the end of the array.
    return ++i < n;
  });
  return good;
}

bool read_schema_4(ChannelPointer& c, const JsonText& doc, JsonValue shared, JsonValue packages, JsonValue files) {
  if (shared.present() || packages.present() || !doc.is_object(files)) return false;
  // The names fill m[0] to m[4] by position.
  static const char* const kNames[] = {"manifest", "sha256", "bytes", "fileCount", "totalBytes"};
  JsonValue m[5];
  doc.members(files, kNames, 5, m);
  const std::optional<std::string> manifest = doc.string(m[0]);
  const std::optional<std::string> digest = doc.string(m[1]);
  int64_t bytes = doc.whole_number(m[2]);
  int64_t count = doc.whole_number(m[3]);
  int64_t total = doc.whole_number(m[4]);
  if (!manifest || !channel_path_is_manifest(manifest->c_str()) || manifest->size() > 255) return false;
  if (!digest || !sha256_hex_is_valid(digest->c_str())) return false;
  if (bytes < 1 || bytes > kManifestMaxBytes) return false;
  if (count < 1 || count > kManifestMaxFiles) return false;
  // Unlike the other two counts, totalBytes may be 0.
  if (total < 0 || total > kManifestMaxTotalBytes) return false;
  std::snprintf(c.manifestPath, sizeof c.manifestPath, "%s", manifest->c_str());
  // The 65 bytes are the validated hex digest and its terminator.
  std::memcpy(c.manifestSha256, digest->c_str(), 65);
  c.manifestBytes = bytes;
  // count was checked against kManifestMaxFiles just above, so the cast cannot overflow.
  c.manifestFileCount = static_cast<uint32_t>(count);
  c.manifestTotalBytes = total;
  c.hasSharedFiles = 1;
  return true;
}

bool read_client_part(ChannelPointer& c, const JsonText& doc) {
  static const char* const kNames[] = {"platforms", "shared", "sharedPackages", "sharedFiles",
                                       "version",   "revision", "schema"};
  JsonValue m[7];
  doc.members(doc.root(), kNames, 7, m);
  // Only the "win-x64" entry of "platforms" is read here.
  const JsonValue platform = doc.member(m[0], "win-x64");
  const JsonValue shared = m[1];
  const JsonValue packages = m[2];
  const JsonValue files = m[3];
  const std::optional<std::string> version = doc.string(m[4]);
  std::optional<std::string> revision = doc.string(m[5]);
  int64_t schema = doc.whole_number(m[6]);

  bool ok = false;
  // Any schema other than 2, 3 or 4 rejects the client part, including a missing one.
  switch (schema) {
    case 2: ok = read_schema_2(c, doc, shared); break;
    case 3: ok = read_schema_3(c, doc, shared, packages, files); break;
    case 4: ok = read_schema_4(c, doc, shared, packages, files); break;
    default: return false;
  }
  if (!ok) return false;
  if (!version || !version_is_valid(version->c_str())) return false;
  // A missing revision counts as empty, which revision_is_valid accepts.
  if (!revision) revision = "";
  if (!revision_is_valid(revision->c_str())) return false;
  // The platform entry is read with "Client.exe" as its last argument, where shared entries pass
  // nullptr.
  if (!package_entry_read(doc, platform, &c.platformPackage, "Client.exe")) return false;

  // These fields are written only after every check has passed. The schema readers have already
  // written their own fields, and channel_apply_pointer clears those when this returns false.
  c.schema = static_cast<int32_t>(schema);
  std::snprintf(c.version, sizeof c.version, "%s", version->c_str());
  std::snprintf(c.revision, sizeof c.revision, "%s", revision->c_str());
  return true;
}

}  // namespace

std::string channel_release_label(const char* version, const char* revision) {
  char label[64];
  // Version "1.2.0" with revision "r7" gives "1.2.0-r7". A null or empty revision gives "1.2.0",
  // and labels are cut at 63 characters.
  if (revision && *revision) {
    std::snprintf(label, sizeof label, "%s-%s", version, revision);
  } else {
    std::snprintf(label, sizeof label, "%s", version);
  }
  return label;
}

bool channel_fetch_document(const UpdateSession* s, const char* rel_path, std::string* body,
                            const HttpDocumentLimits& limits, int* served_by) {
  // The body is cleared first, so on failure the caller gets it empty.
  body->clear();
  for (int i = 0; i < s->baseUrlCount && i < MAX_BASE_URLS; ++i) {
    char url[1024];
    int n = std::snprintf(url, sizeof url, "%s/%s", s->baseUrls[i], rel_path);
    // A URL that would not fit in 1023 characters is skipped, not truncated.
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) continue;
    std::string got;
    // Only status 200 counts. Any other status moves on to the next base URL.
    if (http_get_to_memory(url, &got, limits) == 200) {
      *body = std::move(got);
      // The index of the base URL that answered goes on to channel_trust_check.
      if (served_by) *served_by = i;
      return true;
    }
  }
  return false;
}

int channel_check(UpdateSession* s, char* err, size_t err_size) try {
  // A failed or refused check must not leave the previous check's result behind, so everything is
  // reset before any network access.
  session_cleanup(s);
  ChannelPointer& c = s->channel;
  s->launcherNotice[0] = '\0';
  s->clientUpdateAvailable = 0;
  c.checkCompleted = 0;
  c.clientReleaseValid = 0;
  s->launcherUpdateRequired = 0;
  s->downloadEstimate = 0;
  s->clientExeVersion[0] = '\0';
  s->installedVersion[0] = '\0';
  s->installedRevision[0] = '\0';
  // The client file's version is read even if the channel turns out to be unreachable.
  s->clientExeFound = client_file_version(s->gameRoot, s->clientExeVersion, sizeof s->clientExeVersion) ? 1 : 0;

  std::string body;
  HttpDocumentLimits pointer_limits;
  pointer_limits.ceiling = CHANNEL_POINTER_MAX_BYTES + 1;
  int served_by = 0;
  if (!channel_fetch_document(s, kChannelPointerPath, &body, pointer_limits, &served_by)) {
    return fail(s, err, err_size, kMsgChannelUnreachable);
  }
  // The publisher's signature decides before anything of the pointer is used: the
  // launcher's own update comes from it too.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char refused[512] = {};
  // The refusal text written by the trust check becomes this call's error message.
  if (!channel_trust_check(s, body, served_by, now, refused, sizeof refused)) return fail(s, err, err_size, refused);
  return channel_apply_pointer(s, body.data(), body.size(), err, err_size);
} catch (const std::bad_alloc&) {
  return fail(s, err, err_size, kMsgOutOfMemory);
}

int channel_apply_pointer(UpdateSession* s, const char* text, size_t n, char* err, size_t err_size) try {
  ChannelPointer& c = s->channel;
  // Read in place: a pointer may be tens of megabytes, and a tree of it several times that.
  JsonText doc(text, n);
  // Unparseable text and a wrong product get the same message.
  if (!doc.parse()) return fail(s, err, err_size, kMsgChannelMalformed);
  const std::optional<std::string> product = doc.string(doc.member(doc.root(), "product"));
  if (!product || std::strcmp(product->c_str(), kChannelProduct) != 0) {
    return fail(s, err, err_size, kMsgChannelMalformed);
  }

  // The launcher part is read first: the launcherUpdateRequired flag it sets decides whether a bad
  // client part is fatal.
  read_launcher_part(s, doc);

  if (!read_client_part(c, doc)) {
    if (!s->launcherUpdateRequired) return fail(s, err, err_size, kMsgChannelMalformed);
    // A launcher that does not understand this channel can still replace itself; the new
    // one reads the channel again.
    for (auto& slot : c.sharedPackages) slot = SharedPackageSlot{};
    // Everything the schema readers may have written is cleared. The call returns 1 with
    // checkCompleted and clientReleaseValid still 0, so only the launcher release is usable.
    c.sharedPackageCount = 0;
    c.schema = 0;
    c.version[0] = c.revision[0] = '\0';
    c.manifestPath[0] = c.manifestSha256[0] = '\0';
    c.manifestBytes = c.manifestTotalBytes = 0;
    c.manifestFileCount = 0;
    c.hasSharedFiles = 0;
    c.platformPackage = PackageEntry{};
    std::snprintf(s->launcherNotice, sizeof s->launcherNotice, "%s", kMsgLauncherTooOld);
    return 1;
  }

  std::snprintf(c.title, sizeof c.title, kTitleFormat, channel_release_label(c.version, c.revision).c_str());
  // Only the first note depends on the schema: file-level for schema 4, packages otherwise.
  c.notes = {c.schema == 4 ? kNoteFileLevel : kNotePackages, kNoteStaging, kNoteCloseGame};
  c.noteCount = 3;

  // Installed 1.0.0 r3 against channel 1.0.0 r4 gives 1, and identical version and revision give
  // 0. A different version, or no readable install result, gives 1.
  if (install_result_read(s->gameRoot, s->installedVersion, sizeof s->installedVersion, s->installedRevision,
                          sizeof s->installedRevision) &&
      std::strcmp(s->installedVersion, c.version) == 0) {
    s->clientUpdateAvailable = std::strcmp(s->installedRevision, c.revision) != 0 ? 1 : 0;
  } else {
    s->clientUpdateAvailable = 1;
  }

  // Without an available update the estimate stays at the 0 that channel_check set.
  if (s->clientUpdateAvailable) s->downloadEstimate = download_estimate(s->gameRoot, c);

  // Both flags are set last, so they are 1 only after a full successful read.
  c.checkCompleted = 1;
  c.clientReleaseValid = 1;
  return 1;
} catch (const std::bad_alloc&) {
  return fail(s, err, err_size, kMsgOutOfMemory);
}

}  // namespace kex
