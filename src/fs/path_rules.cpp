// The relative-path rules. Everything here is portable: the only platform facts used are
// the native separator, the separator test and the kind of an object on disk, all from
// the file primitives.
#include "fs/path_rules.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fs/ascii.h"
#include "fs/fs.h"
#include "fs/path_root.h"
#include "fs/utf8.h"

namespace kex {
namespace {

// Windows opens a device instead of a file for these stems, whatever the extension.
bool is_device_stem(std::string_view stem) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequals(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view base = stem.substr(0, 3);
  if (!ascii_iequals(base, "COM") && !ascii_iequals(base, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Windows counts the superscript digits one, two and three as port numbers too.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_forbidden_byte(char c) {
  // Compare as unsigned: bytes of UTF-8 sequences are 0x80 and up and must pass.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) return true;
  switch (c) {
    case '<': case '>': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool segment_is_safe(std::string_view seg) {
  if (seg.empty()) return false;
  // Windows trims trailing spaces and dots from names, so "a." and "a" would be the
  // same file; this also refuses "." and "..".
  const char last = seg.back();
  if (last == ' ' || last == '.') return false;
  if (is_device_stem(seg.substr(0, seg.find('.')))) return false;
  for (char c : seg) {
    if (is_forbidden_byte(c)) return false;
  }
  return true;
}

// The player's own files and trees in the game root: an update never creates, replaces
// or deletes them.
constexpr std::string_view kPreservedExact[] = {
    "Kex2Config.ini", "UserData",   "Data/UserData", "release.json",
    "release.sig",    "patch.json", "patch.sig",
};
constexpr std::string_view kPreservedPrefixes[] = {"UserData/", "Data/UserData/"};

// The launcher's own files beside its executable, which is in the game directory by
// default: its program on either platform, its settings, and the names the self-update
// and the pending writes give them. A package that replaced them would bypass every check
// of the self-update.
constexpr std::string_view kLauncherFiles[] = {"KexLauncher", "KexLauncher.exe", "KexLauncher.settings.json"};
constexpr std::string_view kLauncherFileSuffixes[] = {".old", ".new", ".pending"};

// Whether seg can be the short name Windows generates for the long name `name` on volumes
// that keep short names: the long name's first letters (inner dots dropped), '~', a
// number, and the first three letters of the extension, in any letter case. The letters
// give way as the number grows, so the part before the extension stays within eight.
bool is_short_name_of(std::string_view seg, std::string_view name) {
  const size_t name_dot = name.rfind('.');
  std::string letters;
  for (char c : name.substr(0, name_dot)) {
    if (c != '.') letters += c;
  }
  const std::string_view ext = name_dot == std::string_view::npos ? std::string_view() : name.substr(name_dot + 1, 3);
  const size_t dot = seg.find('.');
  const std::string_view seg_ext = dot == std::string_view::npos ? std::string_view() : seg.substr(dot + 1);
  if ((dot == std::string_view::npos) != ext.empty() || !ascii_iequals(seg_ext, ext)) return false;
  const std::string_view base = seg.substr(0, dot);
  const size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos) return false;
  const std::string_view number = base.substr(tilde + 1);
  if (number.empty() || number.size() > 6 || number[0] == '0') return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  const size_t kept = std::min({letters.size(), size_t{6}, 7 - number.size()});
  return ascii_iequals(base.substr(0, tilde), std::string_view(letters).substr(0, kept));
}

// Whether the segment seg, in the folder given by the path text before it (empty at the
// top, else ending in '/'), can be another name of the protected path `name`.
bool aliases(std::string_view folder, std::string_view seg, std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view name_folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  return ascii_iequals(folder, name_folder) && is_short_name_of(seg, name.substr(name_folder.size()));
}

constexpr std::string_view kSharedResourcePrefixes[] = {"Data/", "Map/", "Sound/", "Localization/"};

}  // namespace

bool path_is_safe(const char* rel) {
  if (rel == nullptr || rel[0] == '\0') return false;
  if (rel[0] == '/') return false;
  const std::string_view path(rel);
  if (path.size() > REL_PATH_MAX_BYTES) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.find(':') != std::string_view::npos) return false;

  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (!segment_is_safe(path.substr(start, end - start))) return false;
    if (slash == std::string_view::npos) return true;
    if (slash + 1 == path.size()) return false;  // trailing '/': names a directory, not a file
    start = slash + 1;
  }
}

bool path_join_under(const char* root, const char* rel, char* out, size_t out_size) {
  if (!path_is_safe(rel)) return false;
  if (root == nullptr || out == nullptr) return false;

  // A root that keeps its separator ("C:\", "/") is joined without a second one: the
  // doubled form names the same file but is not the text the system reports for it.
  const size_t root_len = std::strlen(root);
  const size_t sep_len = path_ends_with_separator(root) ? 0 : 1;
  const size_t rel_len = std::strlen(rel);
  if (root_len + rel_len + 2 >= out_size) return false;

  std::memcpy(out, root, root_len);
  if (sep_len) out[root_len] = kNativeSeparator;
  std::memcpy(out + root_len + sep_len, rel, rel_len + 1);
  const size_t len = root_len + sep_len + rel_len;

  // The whole text, root included, gets the native separator. Where '/' is native it
  // stays as it is, and a '\\' in a root is then an ordinary name byte.
  if (kNativeSeparator != '/') {
    for (size_t i = 0; i < len; ++i) {
      if (out[i] == '/') out[i] = kNativeSeparator;
    }
  }

  if (!utf8_is_valid(out, len)) return false;

  // Refuse any link below the root: a link inside the game directory could lead writes
  // outside it. The root itself was resolved when it was chosen; a game directory on a
  // linked disk is no danger. Missing components are fine, they are created later as
  // real directories.
  for (size_t i = root_len + sep_len; i < len; ++i) {
    if (!fs_is_separator(out[i])) continue;
    // Cut the text at the separator in place to look at the prefix, then restore it.
    const char sep = out[i];
    out[i] = '\0';
    const bool is_link = fs_kind(out) == FsKind::kLink;
    out[i] = sep;
    if (is_link) return false;
  }
  return fs_kind(out) != FsKind::kLink;
}

PathTarget path_check_file_target(const char* root, const char* rel, std::string* where) {
  if (where) where->assign(rel ? rel : "");
  if (!path_is_safe(rel) || root == nullptr) return PathTarget::kUnsafe;
  const std::string_view r(rel);
  std::string path;
  for (const char* c = root; *c; ++c) path += *c == '/' ? kNativeSeparator : *c;
  if (path.size() + r.size() + 2 >= PATH_MAX_BYTES) return PathTarget::kUnsafe;
  if (!path_ends_with_separator(root)) path += kNativeSeparator;
  const size_t rel_start = path.size();
  for (char c : r) path += c == '/' ? kNativeSeparator : c;
  if (!utf8_is_valid(path.data(), path.size())) return PathTarget::kUnsafe;

  size_t end = 0;
  for (;;) {
    end = r.find('/', end);
    const bool last = end == std::string_view::npos;
    if (last) end = r.size();
    const std::string prefix = path.substr(0, rel_start + end);
    const FsKind kind = fs_kind(prefix.c_str());
    PathTarget verdict = PathTarget::kClear;
    if (kind == FsKind::kMissing) return PathTarget::kClear;  // nothing below it exists either
    if (kind == FsKind::kLink) {
      verdict = PathTarget::kLink;
    } else if (!last && kind != FsKind::kDirectory) {
      verdict = PathTarget::kNotDirectory;
    } else if (last && kind != FsKind::kFile) {
      verdict = PathTarget::kNotFile;
    }
    if (verdict != PathTarget::kClear) {
      if (where) where->assign(r.substr(0, end));
      return verdict;
    }
    if (last) return PathTarget::kClear;
    ++end;
  }
}

bool path_is_launcher_file(const char* rel) {
  if (rel == nullptr) return false;
  const std::string_view path(rel);
  const std::string_view top = path.substr(0, path.find('/'));
  for (std::string_view name : kLauncherFiles) {
    if (!ascii_istarts_with(top, name)) continue;
    const std::string_view rest = top.substr(name.size());
    if (rest.empty()) return true;
    for (std::string_view suffix : kLauncherFileSuffixes) {
      if (ascii_iequals(rest, suffix)) return true;
    }
  }
  return false;
}

bool path_is_short_name_alias(const char* rel, std::string* aliased) {
  if (rel == nullptr) return false;
  const std::string_view path(rel);
  for (size_t start = 0; start < path.size();) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view folder = path.substr(0, start);
    const std::string_view seg = path.substr(start, end - start);
    // Every short name holds a '~'; the names below are built only for a segment that can
    // be one, since every path of a 100,000-file release passes here.
    if (seg.find('~') == std::string_view::npos) {
      start = end + 1;
      continue;
    }
    auto hit = [&](std::string_view name, std::string_view suffix) {
      std::string full(name);
      full += suffix;
      if (!aliases(folder, seg, full)) return false;
      if (aliased) *aliased = std::move(full);
      return true;
    };
    for (std::string_view name : kPreservedExact) {
      if (hit(name, "")) return true;
    }
    for (std::string_view name : kLauncherFiles) {
      if (hit(name, "")) return true;
      for (std::string_view suffix : kLauncherFileSuffixes) {
        if (hit(name, suffix)) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

bool path_is_replaceable(const char* rel) {
  if (!path_is_safe(rel)) return false;
  // The launcher's own records in the root (".launcher-cache", ".update-result.json"...)
  // start with '.'; a dot-name deeper down is an ordinary game file.
  if (rel[0] == '.') return false;
  const std::string_view path(rel);
  for (std::string_view exact : kPreservedExact) {
    if (ascii_iequals(path, exact)) return false;
  }
  for (std::string_view prefix : kPreservedPrefixes) {
    if (ascii_istarts_with(path, prefix)) return false;
  }
  if (path_is_short_name_alias(rel, nullptr)) return false;
  return !path_is_launcher_file(rel);
}

bool path_is_shared_resource(const char* rel) {
  if (rel == nullptr) return false;
  const std::string_view path(rel);
  for (std::string_view prefix : kSharedResourcePrefixes) {
    if (ascii_istarts_with(path, prefix)) return true;
  }
  return false;
}

}  // namespace kex
