#include "lib/config/yaml_codec.h"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace plova::config {

using nlohmann::json;

namespace {

// A plain scalar's value by the YAML 1.2 core schema.
json resolvePlain(const std::string& s) {
  static const std::regex kDecimal(R"([-+]?[0-9]+)");
  static const std::regex kHex(R"(0x[0-9a-fA-F]+)");
  static const std::regex kOctal(R"(0o[0-7]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex kInf(R"([-+]?\.(inf|Inf|INF))");
  static const std::regex kNan(R"(\.(nan|NaN|NAN))");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  try {
    if (std::regex_match(s, kDecimal)) return std::stoll(s, nullptr, 10);
    if (std::regex_match(s, kHex)) return std::stoll(s.substr(2), nullptr, 16);
    if (std::regex_match(s, kOctal)) return std::stoll(s.substr(2), nullptr, 8);
  } catch (const std::out_of_range&) {
    // Too large for an integer: read as a floating-point number below.
  }
  if (std::regex_match(s, kFloat)) {
    try {
      return std::stod(s);
    } catch (const std::out_of_range&) {
      return s;  // beyond a double either way: kept as written
    }
  }
  if (std::regex_match(s, kInf)) {
    return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (std::regex_match(s, kNan)) return std::nan("");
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
  Result<json> out;
  if (node.IsSequence()) {
    out = json::array();
    for (const auto& item : node) {
      auto value = toJson(item, walk);
      if (!value) return value;
      out->push_back(std::move(*value));
    }
  } else {
    out = json::object();
    for (const auto& entry : node) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) {
        return failf("yaml: line {}: mapping key is not a scalar", entry.first.Mark().line + 1);
      }
      std::string key = entry.first.IsNull() ? "" : entry.first.Scalar();
      auto value = toJson(entry.second, walk);
      if (!value) return value;
      (*out)[key] = std::move(*value);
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

void emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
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
