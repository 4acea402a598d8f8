/*
 * Turns JSON text into a tree of Value objects by recursive descent, in one forward pass without
 * backtracking into earlier values. Parse runs a Reader over the text; the first character of each
 * value picks the routine for it, and objects and arrays call back into the same dispatch for
 * their contents. All routines share one read position and stop at the first error, which is
 * recorded with its line and column and passed up as false. The caller's output changes only when
 * the whole text was accepted.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>

namespace Ulmara::json {

namespace {

// Holds a view, not a copy, so the text must outlive the reader. The position never passes the end
// of the text, which the substr calls and the subtraction in Hex4 rely on.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool Document(Value& out) {
    Space();
    if (!Parse(out, 0)) return false;
    Space();
    if (pos_ != s_.size()) return Fail("unexpected text after the value");
    return true;
  }
  std::string error;

 private:
  // Bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost value has
  // depth 0: 65 nested empty arrays are accepted, a 66th gives an error.
  static constexpr int kMaxDepth = 64;

  bool Fail(const std::string& what) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error = "line " + std::to_string(line) + " column " + std::to_string(column) + ": " + what;
    return false;
  }
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it.
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool Parse(Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (pos_ >= s_.size()) return Fail("unexpected end of text");
    const char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(v, depth);
      case '[': return ParseArray(v, depth);
      case '"': v.type = Value::String; return ParseString(v.string);
      case 't': v.type = Value::Bool; v.boolean = true; return Literal("true");
      case 'f': v.type = Value::Bool; v.boolean = false; return Literal("false");
      case 'n': v.type = Value::Null; return Literal("null");
      // Any other character lands here, so a stray one, such as the bracket in "[1,]", is reported
      // as "expected a value".
      default: v.type = Value::Number; return ParseNumber(v.number);
    }
  }

  bool ParseObject(Value& v, int depth) {
    v.type = Value::Object;
    ++pos_;
    Space();
    // The empty object is settled before the loop; after a comma a name is required, so a trailing
    // comma is refused.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      Space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a member name");
      std::string key;
      if (!ParseString(key)) return false;
      for (const auto& member : v.object)
        if (member.first == key) return Fail("duplicate member \"" + key + "\"");
      Space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      Space();
      // The member is added first and its value parsed in place. The nested call grows only the
      // new value's own lists, so the reference to it stays valid.
      v.object.push_back(Member{std::move(key), Value{}});
      if (!Parse(v.object.back().second, depth + 1)) return false;
      Space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(Value& v, int depth) {
    v.type = Value::Array;
    ++pos_;
    Space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Space();
      v.array.emplace_back();
      if (!Parse(v.array.back(), depth + 1)) return false;
      Space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Writes one code point as one to four bytes, the lead byte telling the length: 0x20AC becomes
  // E2 82 AC. Surrogates must be combined or refused before this call.
  static void Utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool Hex4(uint32_t& cp) {
    if (s_.size() - pos_ < 4) return Fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return Fail("bad \\u escape");
    }
    return true;
  }

  // Appends to out without clearing it, so callers pass an empty string. On success the position
  // is just behind the closing quote.
  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters
      // below; they are copied unchanged.
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return Fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Fail("lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Fail("lone surrogate");
          }
          Utf8(out, cp);
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  bool ParseNumber(double& out) {
    // The JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part, so "01" reads as 0 and the 1 is then refused by the
    // caller.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      pos_ = start;
      return Fail("expected a value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Fail("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return Fail("bad number");
    }
    // The grammar is checked first because from_chars would also take words such as "inf" and
    // "nan". It ignores the locale, so the decimal point is always a dot.
    const auto r = std::from_chars(s_.data() + start, s_.data() + pos_, out);
    if (r.ec != std::errc() || !std::isfinite(out)) {
      // Back to the first character, so the error points at the number, such as 1e999, and not
      // behind it.
      pos_ = start;
      return Fail("number out of range");
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Null when the name is absent, and also for a value without members, such as a number. The
// pointer refers into this value's own list and is valid only while that list is unchanged.
const Value* Value::Get(std::string_view key) const {
  for (const auto& member : object)
    if (member.first == key) return &member.second;
  return nullptr;
}

bool Parse(std::string_view text, Value& out, std::string& error) {
  Reader reader(text);
  // Parsed into a local value, so a failure halfway leaves out untouched.
  Value v;
  if (!reader.Document(v)) {
    error = reader.error;
    return false;
  }
  out = std::move(v);
  return true;
}

const char* TypeName(Value::Type type) {
  switch (type) {
    case Value::Null: return "null";
    case Value::Bool: return "a boolean";
    case Value::Number: return "a number";
    case Value::String: return "a string";
    case Value::Array: return "an array";
    case Value::Object: return "an object";
  }
  // Reached only for a number outside the listed enumerators.
  return "?";
}

}  // namespace Ulmara::json
