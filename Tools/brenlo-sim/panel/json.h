// The little JSON the panel speaks: the page sends flat objects of strings,
// numbers and booleans; the panel writes its snapshots with an escaper.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace brenlo_tool::panel_json {

// Reads the flat JSON objects the page sends and escapes text for the JSON going the other way.
// One forward pass fills a map from key to Value, whose kind says which other field was set; a
// null sets none. Any failure ends the pass with a message and a byte position but leaves the
// pairs read so far in the map, so use the result only after a true return. The escaper shares no
// state with the parser.
struct Value {
  enum Kind { String, Number, Bool, Null } kind = Null;
  std::string text;
  double number = 0;
  bool flag = false;
};
using Object = std::map<std::string, Value>;

// A flat object `{"key": value, ...}` with no nesting; false with `err` on
// anything else. Keys and strings are kept within `max_string` bytes and the
// object within `max_keys` keys, so that the page cannot make it large.
inline bool parse_object(std::string_view in, Object &out, std::string &err, size_t max_keys = 8,
                         size_t max_string = 1024) {
  // The lambdas share this cursor by reference. It must stay at or below in.size(), because
  // in.substr(i, n) throws beyond that.
  size_t i = 0;
  auto ws = [&] {
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
  };
  // Yields false itself so that callers can return it directly. The position is where reading
  // stopped, which may be just past the offending character.
  auto fail = [&](const char *why) {
    err = std::string(why) + " at byte " + std::to_string(i);
    return false;
  };
  auto str = [&](std::string &s) {
    if (i >= in.size() || in[i] != '"') return fail("a string was expected");
    ++i;
    while (i < in.size() && in[i] != '"') {
      char c = in[i++];
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c == '\\') {
        // A backslash as the last byte leaves the loop with the cursor at the end, so it is
        // reported below as an unterminated string.
        if (i >= in.size()) break;
        const char e = in[i++];
        switch (e) {
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          case '/': c = '/'; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (i + 4 > in.size()) return fail("a short \\u escape");
            unsigned v = 0;
            for (int k = 0; k < 4; ++k) {
              const char h = in[i++];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
              else return fail("a bad \\u escape");
            }
            // Statements are ASCII; anything else is refused where it is read.
            if (v >= 0x80) return fail("a non-ASCII character in a string");
            c = static_cast<char>(v);
            break;
          }
          default:
            return fail("a bad escape");
        }
      }
      // Counts decoded bytes and is tested before the append, so a string of exactly max_string
      // bytes still fits.
      if (s.size() >= max_string) return fail("a string too long");
      s += c;
    }
    if (i >= in.size()) return fail("an unterminated string");
    ++i;
    return true;
  };
  out.clear();
  ws();
  if (i >= in.size() || in[i] != '{') return fail("an object was expected");
  ++i;
  ws();
  if (i < in.size() && in[i] == '}') {
    ++i;
  } else {
    for (;;) {
      ws();
      std::string key;
      if (!str(key)) return false;
      ws();
      if (i >= in.size() || in[i] != ':') return fail("':' was expected");
      ++i;
      ws();
      Value v;
      if (i < in.size() && in[i] == '"') {
        v.kind = Value::String;
        if (!str(v.text)) return false;
      } else if (in.substr(i, 4) == "true" || in.substr(i, 5) == "false") {
        v.kind = Value::Bool;
        v.flag = in[i] == 't';
        i += v.flag ? 4 : 5;
      } else if (in.substr(i, 4) == "null") {
        i += 4;
      } else {
        const size_t from = i;
        if (i < in.size() && in[i] == '-') ++i;
        while (i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == '.' || in[i] == 'e' || in[i] == 'E' ||
                                 in[i] == '+' || in[i] == '-')) {
          ++i;
        }
        // Letters other than e and E never enter the scan, so nan stops here with nothing read.
        // The length limit bounds the copy made for strtod, which needs a terminated string.
        if (i == from || i - from > 32) return fail("a value was expected");
        const std::string num(in.substr(from, i - from));
        char *end = nullptr;
        v.number = std::strtod(num.c_str(), &end);
        // The scan only gathers characters; strtod must use them all. For 1-2 it stops after the
        // 1, and for a lone minus it converts nothing, so both fail.
        if (end != num.c_str() + num.size()) return fail("a malformed number");
        v.kind = Value::Number;
      }
      // Tested before the insert because emplace would silently keep the first value.
      if (out.count(key) != 0) return fail("a key given twice");
      if (out.size() >= max_keys) return fail("too many keys");
      out.emplace(std::move(key), std::move(v));
      ws();
      if (i < in.size() && in[i] == ',') {
        // Another key must follow, so {"a":1,} fails when the next pass finds no opening quote.
        ++i;
        continue;
      }
      if (i < in.size() && in[i] == '}') {
        ++i;
        break;
      }
      return fail("',' or '}' was expected");
    }
  }
  ws();
  if (i != in.size()) return fail("text after the object");
  return true;
}

// `s` as a JSON string, quotes included.
inline std::string quoted(std::string_view s) {
  std::string o = "\"";
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (u < 0x20 || u >= 0x7F) {
      static const char hex[] = "0123456789abcdef";
      o += "\\u00";
      o += hex[u >> 4];
      o += hex[u & 15];
    } else {
      o += c;
    }
  }
  return o + "\"";
}

}  // namespace brenlo_tool::panel_json
