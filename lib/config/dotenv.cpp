/*
 * Reads dotenv text into key and value pairs and writes a settings tree back as such text. The
 * parser keeps one cursor, pos_, into the text: run takes a line, checks the key, then hands the
 * value to unquoted or quoted, and quoted moves the cursor on when a value runs over several
 * lines. The writer's needsQuotes mirrors the reading rules, so a change to how values are read
 * must be matched there.
 */
#include "lib/config/dotenv.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "lib/config/convert.h"
#include "lib/config/key_tree.h"
#include "lib/config/quote.h"

namespace plova::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The carriage return is dropped only at the end, which lets files with CRLF line ends parse like
// those with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Walks the text line by line; quoted values may consume further lines.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < text_.size()) {
      ++line_;
      std::string_view line = takeLine();
      std::string_view rest = trim(line);
      if (rest.empty() || rest.front() == '#') continue;
      // The blank after the word is required, so "exportB=2" defines exportB and "export=1"
      // defines a key named export.
      if (rest.starts_with("export") && rest.size() > 6 && isBlank(rest[6])) {
        rest = trim(rest.substr(6));
      }
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) {
        return failf("line {}: expected KEY=value, got {}", line_, quote(rest));
      }
      std::string_view key = trim(rest.substr(0, eq));
      if (key.empty() || !std::ranges::all_of(key, isKeyChar)) {
        return failf("line {}: invalid key {}", line_, quote(key));
      }
      // Quoted values are read from the raw text so they can span lines.
      std::string_view after_eq = rest.substr(eq + 1);
      std::string_view raw = after_eq;
      while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
      std::string value;
      if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        // Turns the view back into an offset in text_, plus one to step over the opening quote.
        // This holds only because line, rest and raw are views into text_; a copy anywhere on the
        // way would make the subtraction meaningless.
        size_t start = static_cast<size_t>(raw.data() - text_.data()) + 1;
        value = PLOVA_TRY(quoted(raw.front(), start));
      } else {
        // Passes after_eq with its leading blanks, since unquoted needs them to see that the "#"
        // in "C= # only" starts a comment.
        value = std::string(unquoted(after_eq));
      }
      out.emplace_back(std::string(key), std::move(value));
    }
    return out;
  }

 private:
  std::string_view takeLine() {
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    // Steps over the newline, but stops at the end of the text when the last line has none.
    pos_ = end < text_.size() ? end + 1 : end;
    return line;
  }

  static std::string_view unquoted(std::string_view raw) {
    // Starts at 1 because a "#" needs a blank before it, so "B=#not" keeps "#not" as its value.
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && isBlank(raw[i - 1])) return trim(raw.substr(0, i));
    }
    return trim(raw);
  }

  // Reads a quoted value whose first character is at `start`, moving pos_
  // past the line that holds the closing quote.
  Result<std::string> quoted(char q, size_t start) {
    // Kept for the unterminated case, where the scan has run to the end of the text and line_ may
    // have moved past the opening line.
    int first_line = line_;
    std::string value;
    size_t i = start;
    for (; i < text_.size() && text_[i] != q; ++i) {
      char c = text_[i];
      if (c == '\n') ++line_;
      // Taking the escaped character here keeps \" from ending the value in the loop condition.
      // Single-quoted values skip this branch, so they cannot contain a single quote.
      if (q == '"' && c == '\\' && i + 1 < text_.size()) {
        char e = text_[++i];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            value += e;
            break;
          // An unknown escape keeps its backslash, so "\d" stays two characters.
          default:
            value += '\\';
            value += e;
        }
        continue;
      }
      value += c;
    }
    if (i >= text_.size()) return failf("line {}: unterminated quoted value", first_line);
    // Continues just past the closing quote; takeLine then returns the rest of that line, where
    // only blanks or a comment may stand, and leaves pos_ at the next line for run.
    pos_ = i + 1;
    std::string_view after = trim(takeLine());
    if (!after.empty() && after.front() != '#') {
      return failf("line {}: unexpected {} after quoted value", line_, quote(after));
    }
    return value;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 0;
};

bool needsQuotes(std::string_view v) {
  if (v.empty()) return false;
  // Quotes matter only at the front: a"b can be written bare, while "a" with its quotes would be
  // read as a quoted value and lose them.
  if (isBlank(v.front()) || isBlank(v.back()) || v.front() == '"' || v.front() == '\'') return true;
  if (v.find_first_of("\n\r") != std::string_view::npos) return true;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && isBlank(v[i - 1])) return true;
  }
  return false;
}

// Backslashes are escaped only inside quotes, because a bare value is read without unescaping.
// Newlines become \n, so an entry stays on one line.
std::string dotenvValue(const std::string& v) {
  if (!needsQuotes(v)) return v;
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text) {
  return Parser(text).run();
}

std::string formatDotenv(const nlohmann::json& tree) {
  std::map<std::string, std::string> lines;
  for (const auto& [key, value] : flatten(tree, "_")) {
    // Keys that become equal in upper case share one line, and the one flattened later wins.
    lines[toUpper(key)] = dotenvValue(textForm(value));
  }
  std::string out;
  for (const auto& [key, value] : lines) out += fmt::format("{}={}\n", key, value);
  return out;
}

}  // namespace plova::config
