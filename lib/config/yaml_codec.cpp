#include "lib/config/yaml_codec.h"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plova::config {

using nlohmann::json;

namespace {

// The core schema's patterns, matched by hand: std::regex recurses once a
// character and runs out of stack on a long scalar.
using DigitTest = bool (*)(char);

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

size_t digitsAt(std::string_view s, size_t i, DigitTest isDigit) {
  size_t j = i;
  while (j < s.size() && isDigit(s[j])) ++j;
  return j - i;
}

size_t signAt(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// [-+]?[0-9]+
bool isDecimal(std::string_view s) {
  const size_t i = signAt(s);
  const size_t n = digitsAt(s, i, isDecimalDigit);
  return n > 0 && i + n == s.size();
}

// 0x[0-9a-fA-F]+ or 0o[0-7]+
bool isPrefixed(std::string_view s, std::string_view prefix, DigitTest isDigit) {
  return s.starts_with(prefix) && s.size() > prefix.size() &&
         digitsAt(s, prefix.size(), isDigit) == s.size() - prefix.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  size_t i = signAt(s);
  const size_t whole = digitsAt(s, i, isDecimalDigit);
  i += whole;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = digitsAt(s, i + 1, isDecimalDigit);
    if (whole == 0 && fraction == 0) return false;
    i += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t exponent = digitsAt(s, i, isDecimalDigit);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// A plain scalar's value by the YAML 1.2 core schema.
json resolvePlain(const std::string& s) {
  if (s.empty() || isOneOf(s, {"~", "null", "Null", "NULL"})) return nullptr;
  if (isOneOf(s, {"true", "True", "TRUE"})) return true;
  if (isOneOf(s, {"false", "False", "FALSE"})) return false;
  try {
    if (isDecimal(s)) return std::stoll(s, nullptr, 10);
    if (isPrefixed(s, "0x", isHexDigit)) return std::stoll(s.substr(2), nullptr, 16);
    if (isPrefixed(s, "0o", isOctalDigit)) return std::stoll(s.substr(2), nullptr, 8);
  } catch (const std::out_of_range&) {
    // Too large for an integer: read as a floating-point number below.
  }
  if (isFloat(s)) {
    try {
      return std::stod(s);
    } catch (const std::out_of_range&) {
      return s;  // beyond a double either way: kept as written
    }
  }
  const std::string_view unsigned_part = std::string_view(s).substr(signAt(s));
  if (isOneOf(unsigned_part, {".inf", ".Inf", ".INF"})) {
    return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (isOneOf(s, {".nan", ".NaN", ".NAN"})) return std::nan("");
  return s;
}

bool resolvesAsText(const std::string& s) { return resolvePlain(s).is_string(); }

// The emitter would write control characters such as a carriage return into a
// plain scalar, where a reader takes them for line breaks and folds or trims
// them; in double quotes they are escaped.
bool needsQuotes(const std::string& s) {
  if (s.empty() || !resolvesAsText(s)) return true;
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Aliases share nodes, so a small document can stand for a huge tree; the
// conversion stops once it has made this many values.
constexpr size_t kMaxValues = 100'000;
// Each level is a native stack frame; deeper documents are refused.
constexpr size_t kMaxDepth = 1'000;

struct Walk {
  size_t budget = kMaxValues;
  // The collections from the root to the node being read. An alias to one
  // of them (`a: &a [*a]`) would make the tree infinite.
  std::vector<YAML::Node> path;
};

Result<json> toJson(const YAML::Node& node, Walk& walk);

Result<json> collectionToJson(const YAML::Node& node, Walk& walk) {
  for (const auto& outer : walk.path) {
    if (outer.is(node)) {
      return failf("yaml: line {}: an alias refers to a node that contains it",
                   node.Mark().line + 1);
    }
  }
  if (walk.path.size() >= kMaxDepth) {
    return failf("yaml: line {}: nested deeper than {} levels", node.Mark().line + 1, kMaxDepth);
  }
  walk.path.push_back(node);
  json out;
  if (node.IsSequence()) {
    out = json::array();
    for (const auto& item : node) out.push_back(PLOVA_TRY(toJson(item, walk)));
  } else {
    out = json::object();
    for (const auto& entry : node) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) {
        return failf("yaml: line {}: mapping key is not a scalar", entry.first.Mark().line + 1);
      }
      std::string key = entry.first.IsNull() ? "" : entry.first.Scalar();
      out[key] = PLOVA_TRY(toJson(entry.second, walk));
    }
  }
  walk.path.pop_back();
  return out;
}

Result<json> toJson(const YAML::Node& node, Walk& walk) {
  if (walk.budget == 0) return failf("yaml: document contains excessive aliasing");
  --walk.budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?" || (tag.starts_with("tag:yaml.org,2002:") && tag != "tag:yaml.org,2002:str")) {
        return resolvePlain(node.Scalar());
      }
      return node.Scalar();
    }
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      return collectionToJson(node, walk);
  }
  return nullptr;
}

std::string floatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// A reader takes an implicit key ("key: value") of at most 1024 characters;
// the emitter writes one whatever its length. A key whose written form may be
// longer (escapes take up to four characters a byte) goes explicit ("? key").
bool mayBeLongKey(const std::string& k) { return 4 * k.size() + 2 > 1024; }

void emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
        if (mayBeLongKey(k)) out << YAML::LongKey;
        if (needsQuotes(k)) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (needsQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      out << floatText(v.get<double>());
      break;
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

Result<json> decodeYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(Error(e.what()));
  }
  if (!root.IsDefined() || root.IsNull()) return json::object();
  if (!root.IsMap()) return failf("yaml: the document is not a mapping");
  try {
    Walk walk;
    return toJson(root, walk);
  } catch (const YAML::Exception& e) {
    return fail(Error(e.what()));
  }
}

Result<std::string> encodeYaml(const json& tree) {
  YAML::Emitter out;
  emit(out, tree);
  if (!out.good()) return failf("yaml: {}", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace plova::config
