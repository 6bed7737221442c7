#include "engine/config/override_json.hpp"

#include <cstdint>

namespace gestrix {
namespace {

// Deeper nesting than any sane override file, and shallow enough that the
// recursive reader cannot run out of stack.
constexpr int kMaxDepth = 512;

void append_utf8(std::string& out, std::uint32_t cp) {
  // Lone surrogates are kept as their 3-byte form: they can never equal an id.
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

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JsonTopLevel top() {
    JsonTopLevel result;
    skip_ws();
    const char c = peek();
    if (c == '{') {
      result.kind = JsonKind::kObject;
      parse_object(1, &result.members);
    } else if (c == '[') {
      result.kind = JsonKind::kArray;
      parse_array(1, &result.texts);
    } else if (c == '"') {
      result.kind = JsonKind::kString;
      result.text = parse_string();
    } else {
      result.kind = parse_scalar();
    }
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return result;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, pos_); }

  [[noreturn]] void fail_at(std::string_view what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if ((b & 0xC0) == 0x80) continue;  // continuation byte of one character
      ++chars;
      if (b == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonError(std::string(what) + ": line " + std::to_string(line) + " column " +
                    std::to_string(column) + " (char " + std::to_string(chars) + ")");
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // One value of any kind; texts are reported through `text` when asked.
  void parse_value(int depth, std::optional<std::string>* text) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    const char c = peek();
    if (c == '{') {
      parse_object(depth + 1, nullptr);
    } else if (c == '[') {
      parse_array(depth + 1, nullptr);
    } else if (c == '"') {
      std::string value = parse_string();
      if (text != nullptr) *text = std::move(value);
    } else {
      parse_scalar();
    }
  }

  void parse_object(int depth,
                    std::vector<std::pair<std::string, std::optional<std::string>>>* members) {
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      std::string name = parse_string();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      std::optional<std::string> value;
      parse_value(depth, members != nullptr ? &value : nullptr);
      if (members != nullptr) members->emplace_back(std::move(name), std::move(value));
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  void parse_array(int depth, std::vector<std::string>* texts) {
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      std::optional<std::string> value;
      parse_value(depth, texts != nullptr ? &value : nullptr);
      if (texts != nullptr && value) texts->push_back(std::move(*value));
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        return;
      }
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++pos_;
      skip_ws();
    }
  }

  std::uint32_t parse_hex4() {
    if (pos_ + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", pos_ - 1);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + static_cast<std::size_t>(i)];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fail_at("Invalid \\uXXXX escape", pos_ - 1);
      }
    }
    pos_ += 4;
    return v;
  }

  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail_at("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail_at("Unterminated string starting at", start);
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            const std::uint32_t low = parse_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // not a pair: the next escape stands alone
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_at("Invalid \\escape", pos_ - 2);
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  JsonKind parse_scalar() {
    if (consume_word("null")) return JsonKind::kNull;
    if (consume_word("true")) return JsonKind::kTrue;
    if (consume_word("false")) return JsonKind::kFalse;
    if (consume_word("NaN") || consume_word("Infinity") || consume_word("-Infinity")) {
      return JsonKind::kReal;
    }
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      pos_ = start;
      fail("Expecting value");
    }
    JsonKind kind = JsonKind::kInteger;
    if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
      ++pos_;
      while (is_digit(peek())) ++pos_;
      kind = JsonKind::kReal;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        pos_ = p;
        while (is_digit(peek())) ++pos_;
        kind = JsonKind::kReal;
      }
    }
    return kind;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

JsonTopLevel parse_json_top_level(std::string_view text) {
  return Parser(text).top();
}

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return i;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return i;
      const unsigned char b1 = byte(i + 1);
      if (b == 0xE0 && b1 < 0xA0) return i;   // overlong
      if (b == 0xED && b1 >= 0xA0) return i;  // surrogate
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return i;
      const unsigned char b1 = byte(i + 1);
      if (b == 0xF0 && b1 < 0x90) return i;   // overlong
      if (b == 0xF4 && b1 >= 0x90) return i;  // above U+10FFFF
      i += 4;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace gestrix
