// Reading a large JSON document without building its tree.
//
// A cJSON tree costs several times the text it came from (about 40 times for a long array
// of small numbers), so a document that may be tens of megabytes and holds whatever its
// publisher put in it is read here in place instead: JsonText checks the whole text once,
// then finds values by their offset in it, and the caller copies out only what it keeps.
//
// Acceptance is cJSON_ParseWithLength's, text for text, so a document that the rest of the
// launcher (or an older launcher) reads with cJSON reads the same here: the same escapes,
// the same number syntax (strtod over the run of number characters), the same nesting limit, a
// leading UTF-8 byte order mark skipped, anything after the first value ignored. Lookups
// follow cJSON's too: a member is the first one whose name is equal as a C string, and a
// string value is its text up to the first NUL.
//
// The text is borrowed and must outlive the JsonText. Not thread-safe; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kex {

// A value of a checked text: the offset where it begins, or none.
struct JsonValue {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t at = kNone;
  bool present() const { return at != kNone; }
};

class JsonText {
 public:
  JsonText(const char* text, size_t n) : text_(text), n_(n) {}

  // Checks the text; true when cJSON_ParseWithLength would accept it. Must succeed before
  // any other call.
  bool parse();

  JsonValue root() const { return root_; }

  bool is_object(JsonValue v) const { return first(v) == '{'; }
  bool is_array(JsonValue v) const { return first(v) == '['; }
  bool is_string(JsonValue v) const { return first(v) == '"'; }
  bool is_number(JsonValue v) const;

  // The first member of object v named name; none when v is no object or has none.
  JsonValue member(JsonValue v, const char* name) const;

  // member() for count names in one walk over v: out[i] for names[i].
  void members(JsonValue v, const char* const* names, size_t count, JsonValue* out) const;

  // The text of string v up to its first NUL; nullopt when v is no string.
  std::optional<std::string> string(JsonValue v) const;

  // The value of number v as cJSON reads it (valuedouble); nullopt when v is no number.
  std::optional<double> number(JsonValue v) const;

  // The number rule of every channel document (json_whole_number): a whole number from 0
  // up to but excluding 10^15, else -1.
  int64_t whole_number(JsonValue v) const;

  // The number of items of array v, counting no further than cap; -1 when v is no array.
  int64_t array_size(JsonValue v, int64_t cap) const;

  // Calls f(JsonValue item) for the items of array v in order while f returns true.
  // Returns false when f stopped the walk or v is no array.
  template <typename F>
  bool for_each_item(JsonValue v, F f) const {
    if (!is_array(v)) return false;
    Cursor c{v.at, 0};
    bool go_on = true;
    walk_array(&c, [&](size_t at) {
      go_on = f(JsonValue{at});
      return go_on;
    });
    return go_on;
  }

 private:
  struct Cursor {
    size_t offset;
    int depth;
  };

  char first(JsonValue v) const { return v.present() && v.at < n_ ? text_[v.at] : '\0'; }
  bool can_access(const Cursor* c, size_t index) const { return c->offset + index < n_; }
  void skip_whitespace(Cursor* c) const;
  bool value(Cursor* c) const;
  bool string_at(Cursor* c, std::string* out) const;
  bool number_at(Cursor* c, double* out) const;
  bool array_at(Cursor* c) const;
  bool object_at(Cursor* c) const;

  // Walks the items of the array at c (which must be a checked one), calling f with each
  // item's offset; f returning false ends the walk.
  template <typename F>
  void walk_array(Cursor* c, F f) const {
    ++c->offset;  // '['
    skip_whitespace(c);
    if (can_access(c, 0) && text_[c->offset] == ']') return;
    --c->offset;
    do {
      ++c->offset;
      skip_whitespace(c);
      if (!f(c->offset)) return;
      value(c);
      skip_whitespace(c);
    } while (can_access(c, 0) && text_[c->offset] == ',');
  }

  const char* text_;
  size_t n_;
  JsonValue root_;
};

}  // namespace kex
