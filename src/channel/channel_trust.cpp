/*
 * Decides whether a fetched channel pointer may be installed, by checking the publisher's
 * signature document against trusted keys, and remembers what it accepted. channel_trust_configure
 * copies the settings into one function-local static that every later check reads.
 * channel_trust_check prepares the per-user state folder, merges the floors from the per-user file
 * and the game-directory copy (the higher sequence per key wins), fetches and parses the
 * signature, picks a key by id, verifies it, and compares digest, expiry and sequence floor. On
 * acceptance it raises the floors, records any handed-over key, and writes both state files; every
 * refusal returns 0 through refuse with one message.
 */
#include "channel/channel_trust.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <map>

#include "channel/channel_signature.h"
#include "channel/launcher_platform.h"
#include "channel/trust_messages.h"
#include "fs/fs.h"
#include "fs/path_rules.h"
#include "fs/sha256.h"
#include "json/json_doc.h"
#include "net/http.h"

namespace kex {
namespace {

// Size limit passed to fs_read_file for either state file.
constexpr int64_t kStateMaxBytes = 1024 * 1024;

// One shared instance with no locking; channel_trust_configure overwrites it by copy assignment.
ChannelTrustConfig& config() {
  static ChannelTrustConfig c;
  return c;
}

// The floor for one key id. Sequence 0 means nothing accepted yet, since read_state drops entries
// below 1 and a fresh map entry starts at 0.
struct Accepted {
  int64_t sequence = 0;
  std::string pointerSha256;
};

struct TrustState {
  std::vector<std::string> keys;               // next keys handed over by accepted documents
  std::map<std::string, std::string> handover;  // id of such a key -> id of the key that named it
  std::map<std::string, Accepted> accepted;     // key id -> the highest accepted
};

// A damaged state document reads as empty: the other copy still holds the floor, and the
// next acceptance writes both again.
void read_state(const std::string& path, TrustState* st, bool take_keys) {
  std::string text;
  if (path.empty() || !fs_read_file(path.c_str(), kStateMaxBytes, &text)) return;
  JsonPtr doc = json_parse(text.data(), text.size());
  if (!doc || !cJSON_IsObject(doc.get())) return;
  const cJSON* keys = json_member(doc.get(), "keys");
  // Keys and handover are taken only when take_keys is set, which only the per-user read does, so
  // the game-directory copy can raise floors but never add a key. Lines that do not parse as
  // public keys are skipped, and the line is kept rather than the point.
  if (take_keys && cJSON_IsArray(keys)) {
    for (const cJSON* k = keys->child; k; k = k->next) {
      std::string point;
      if (cJSON_IsString(k) && public_key_parse(k->valuestring, &point)) st->keys.emplace_back(k->valuestring);
    }
    const cJSON* handover = json_member(doc.get(), "handover");
    if (cJSON_IsObject(handover)) {
      for (const cJSON* h = handover->child; h; h = h->next) {
        if (h->string && cJSON_IsString(h)) st->handover[h->string] = h->valuestring;
      }
    }
  }
  const cJSON* accepted = json_member(doc.get(), "accepted");
  if (!cJSON_IsObject(accepted)) return;
  // Entries without a name, with a sequence below 1 or without a digest are skipped. If a name
  // repeats, the higher sequence wins.
  for (const cJSON* a = accepted->child; a; a = a->next) {
    const int64_t seq = json_whole_number(json_member(a, "sequence"));
    const char* digest = json_string(a, "pointerSha256");
    if (!a->string || seq < 1 || !digest) continue;
    Accepted& have = st->accepted[a->string];
    if (seq > have.sequence) have = Accepted{seq, digest};
  }
}

// Returns an empty string on any failed allocation, and the caller treats empty as a state that
// cannot be stored. The handover object is written only when it has entries.
std::string state_text(const TrustState& st) {
  JsonPtr doc(cJSON_CreateObject());
  if (!doc) return std::string();
  cJSON* keys = cJSON_AddArrayToObject(doc.get(), "keys");
  cJSON* accepted = cJSON_AddObjectToObject(doc.get(), "accepted");
  if (!keys || !accepted) return std::string();
  for (const std::string& k : st.keys) cJSON_AddItemToArray(keys, cJSON_CreateString(k.c_str()));
  if (!st.handover.empty()) {
    cJSON* handover = cJSON_AddObjectToObject(doc.get(), "handover");
    if (!handover) return std::string();
    for (const auto& [to, from] : st.handover) cJSON_AddStringToObject(handover, to.c_str(), from.c_str());
  }
  for (const auto& [id, a] : st.accepted) {
    cJSON* item = cJSON_AddObjectToObject(accepted, id.c_str());
    if (!item) return std::string();
    cJSON_AddNumberToObject(item, "sequence", static_cast<double>(a.sequence));
    cJSON_AddStringToObject(item, "pointerSha256", a.pointerSha256.c_str());
  }
  return json_print(doc.get());
}

// Always returns 0 so a refusal can be returned directly. msg goes through "%s", so it is never
// read as a format, and snprintf truncates it to err_size.
int refuse(char* err, size_t err_size, const char* msg) {
  if (err && err_size > 0) std::snprintf(err, err_size, "%s", msg);
  return 0;
}

// The signature document from the host that served the pointer, else from the others in
// order. -3 (past 64 KiB) is told apart: that is a document, only too large.
int32_t fetch_signature(const UpdateSession* s, int served_by, std::string* body) {
  HttpDocumentLimits limits;
  // One byte more than the document may hold, so an oversized document shows up as -3 rather than
  // as a document that looks complete.
  limits.ceiling = CHANNEL_SIGNATURE_MAX_BYTES + 1;
  int32_t worst = -1;
  const int n = s->baseUrlCount < MAX_BASE_URLS ? s->baseUrlCount : MAX_BASE_URLS;
  // k = -1 tries served_by first, then every other index in order. Example: n = 3 and served_by =
  // 1 give the order 1, 0, 2; a served_by outside 0..n-1 is skipped and all hosts are tried in
  // order.
  for (int k = -1; k < n; ++k) {
    const int i = k < 0 ? served_by : k;
    if (i < 0 || i >= n || (k >= 0 && k == served_by)) continue;
    char url[1024];
    const int len = std::snprintf(url, sizeof url, "%s/%s", s->baseUrls[i], kChannelSignaturePath);
    // A URL that would not fit in the buffer is skipped, not truncated.
    if (len < 0 || static_cast<size_t>(len) >= sizeof url) continue;
    const int32_t code = http_get_to_memory(url, body, limits);
    if (code == 200) return 200;
    // Once any host answers -3 the result stays -3 unless a later host returns 200; otherwise the
    // result is -1.
    if (code == -3) worst = -3;
  }
  return worst;
}

}  // namespace

void channel_trust_configure(const ChannelTrustConfig& c) { config() = c; }

// Counts configured lines even when none of them parses.
bool channel_trust_enabled() { return !config().keys.empty(); }

int channel_trust_check(const UpdateSession* s, const std::string& pointer, int served_by, int64_t now, char* err,
                        size_t err_size) {
  const ChannelTrustConfig& cfg = config();
  // With no keys nothing is fetched, read or written.
  if (cfg.keys.empty()) return 1;

  // The per-user folder first: without it nothing can be remembered, and a check that
  // forgets what it accepted lets an old pointer back in.
  std::string user_state;
  if (!cfg.stateDir.empty()) {
    switch (private_cache_dir_prepare(cfg.stateDir)) {
      case CacheDirStatus::kReady: break;
      case CacheDirStatus::kCannotCreate: return refuse(err, err_size, kMsgTrustStateFailed);
      case CacheDirStatus::kNotPrivate: return refuse(err, err_size, kMsgTrustStateNotPrivate);
    }
    user_state = cfg.stateDir + kNativeSeparator + kTrustStateName;
  } else {
    return refuse(err, err_size, kMsgTrustStateFailed);
  }
  char cache_dir[PATH_MAX_BYTES] = {};
  std::string game_state;
  // If the join fails, game_state stays empty: read_state then returns at once and no copy is
  // written.
  if (path_join_under(s->gameRoot, ".launcher-cache", cache_dir, sizeof cache_dir)) {
    game_state = std::string(cache_dir) + kNativeSeparator + kTrustStateName;
  }
  TrustState st;
  read_state(user_state, &st, true);
  TrustState game;
  read_state(game_state, &game, false);
  // Per key the higher floor wins. Example: the per-user file has seq 5 and the game copy has seq
  // 7, so the floor is 7 with the game copy's digest.
  for (const auto& [id, a] : game.accepted) {
    Accepted& have = st.accepted[id];
    if (a.sequence > have.sequence) have = a;
  }

  std::string body;
  const int32_t code = fetch_signature(s, served_by, &body);
  // An oversized document is reported as malformed; every other non-200 result counts as an
  // unsigned channel.
  if (code == -3) return refuse(err, err_size, kMsgSignatureMalformed);
  if (code != 200) return refuse(err, err_size, kMsgChannelUnsigned);
  ChannelSignature sig;
  switch (channel_signature_parse(body.data(), body.size(), &sig)) {
    case SignatureParse::kOk: break;
    case SignatureParse::kMalformed: return refuse(err, err_size, kMsgSignatureMalformed);
    case SignatureParse::kUnsupported: return refuse(err, err_size, kMsgSignatureUnsupported);
  }

  std::string point;
  bool found = false;
  // The first key whose id matches wins, and configured keys are tried before handed-over ones.
  // Lines that do not parse are ignored.
  auto consider = [&](const std::string& line) {
    std::string p;
    if (!found && public_key_parse(line, &p) && public_key_id(p) == sig.keyId) {
      point = std::move(p);
      found = true;
    }
  };
  for (const std::string& line : cfg.keys) consider(line);
  for (const std::string& line : st.keys) consider(line);
  if (!found) return refuse(err, err_size, kMsgSignatureKeyUnknown);
  // Verification comes before any other field is trusted, so digest, expiry and sequence are only
  // compared once they are known to be signed.
  if (!channel_signature_verify(sig, point)) return refuse(err, err_size, kMsgSignatureInvalid);

  char digest[SHA256_HEX_SIZE];
  sha256_hex_of_buffer(pointer.data(), pointer.size(), digest);
  if (sig.pointerSha256 != digest) return refuse(err, err_size, kMsgSignatureDigestMismatch);
  // A document whose expiry equals now is already expired.
  if (sig.expiresAt <= now) {
    if (err && err_size > 0) std::snprintf(err, err_size, kMsgSignatureExpired, utc_time_format(sig.expiresAt).c_str());
    return 0;
  }
  // operator[] creates a zero floor for a key seen for the first time, and parse guarantees a
  // sequence of at least 1. Example with a floor of {7, X}: 6 is a rollback, 7 with digest X
  // passes again, 7 with digest Y is refused as replaced, and 8 is accepted.
  Accepted& have = st.accepted[sig.keyId];
  if (sig.sequence < have.sequence) {
    if (err && err_size > 0) {
      std::snprintf(err, err_size, kMsgSignatureRollback, static_cast<long long>(sig.sequence),
                    static_cast<long long>(have.sequence));
    }
    return 0;
  }
  if (sig.sequence == have.sequence && have.pointerSha256 != digest) {
    if (err && err_size > 0) std::snprintf(err, err_size, kMsgSignatureReplaced, static_cast<long long>(sig.sequence));
    return 0;
  }

  have = Accepted{sig.sequence, digest};
  // Once the next key has signed, the key that handed over is done: its last pointer,
  // replayed, would otherwise still pass its own floor.
  const auto from = st.handover.find(sig.keyId);
  // A handover to itself is ignored. The old key's floor is only raised, never lowered: an old
  // floor of 10 stays 10 when the new key signs sequence 3.
  if (from != st.handover.end() && from->second != sig.keyId) {
    Accepted& old = st.accepted[from->second];
    if (old.sequence <= sig.sequence) old = Accepted{sig.sequence, digest};
  }
  // The next key is stored once as a line. emplace keeps an existing handover entry, so the first
  // key that named a given next key stays recorded.
  if (!sig.nextKey.empty()) {
    bool known = false;
    for (const std::string& k : st.keys) known = known || k == sig.nextKey;
    if (!known) st.keys.push_back(sig.nextKey);
    std::string next_point;
    if (public_key_parse(sig.nextKey, &next_point)) st.handover.emplace(public_key_id(next_point), sig.keyId);
  }
  const std::string text = state_text(st);
  // A failed write refuses the channel even though the signature was valid.
  if (text.empty() || !fs_write_file(user_state.c_str(), text.data(), text.size())) {
    return refuse(err, err_size, kMsgTrustStateFailed);
  }
  // The game directory's copy only where the directory is there already: a check does not
  // make a game directory, and this copy is a second floor, not the record.
  if (!game_state.empty() && fs_kind(s->gameRoot) == FsKind::kDirectory) {
    // The copy holds floors only, with no keys or handover, and the result of its write is not
    // checked.
    TrustState copy;
    copy.accepted = st.accepted;
    const std::string copy_text = state_text(copy);
    fs_write_file(game_state.c_str(), copy_text.data(), copy_text.size());
  }
  return 1;
}

}  // namespace kex
