/*
 * Builds the hidden generate commands, which print configuration files in env, YAML and TOML form
 * with the current settings, and a JSON description of the program. Values come from the
 * configuration store, and the comments above them from the help of the root flag with the same
 * full key. The three file generators print through OutPrinter, which returns no status, so only
 * YAML encoding errors reach their callers. The JSON text is built completely before its action
 * writes it.
 */
#include "cli/gen.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <vector>

#include "cli/cli.h"
#include "cli/gen_doc.h"
#include "lib/cmd/output.h"
#include "lib/cmd/quote.h"
#include "lib/config/convert.h"
#include "lib/config/yaml_codec.h"
#include "utils/log/log.h"

namespace plova::cli {

using nlohmann::json;

namespace {

// The width includes the prefix, so "# " leaves 76 characters for text.
constexpr std::size_t kWrapWidth = 78;
constexpr std::string_view kCommentPrefix = "# ";

// A table of the toml template, kept until the plain entries are written.
struct nextT {
  std::string key;
  // Points into the table being walked, which must stay alive and unchanged until tomlOut has
  // written its subtables.
  const json* value;
};

// The flag of that name among the root's local and persistent flags.
const cmd::Flag* rootFlag(const cmd::Command& root, std::string_view name) {
  // A local flag wins over a persistent one of the same name. The result is null when neither
  // exists, and callers then print no comment.
  if (const cmd::Flag* f = root.flags().lookup(name)) return f;
  return root.persistentFlags().lookup(name);
}

// The program's name and long help as comments; ends after the long help.
std::string header(const cmd::Command& root) {
  // Only one line break ends the header. The env and toml generators add the empty line
  // themselves, while yamlCommented starts every key with one.
  return wrapAndPfx(root.name() + " configuration file", kWrapWidth, kCommentPrefix) + "\n\n" +
         wrapAndPfx(root.longHelp(), kWrapWidth, kCommentPrefix) + "\n";
}

// An empty array counts as a list of strings, so it becomes empty text in env and [] in toml.
bool isStringList(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::string envValue(const json& v) {
  // A list is joined on one line, so ["a","b"] becomes a, b; other values take the store's text
  // form.
  if (!isStringList(v)) return config::textForm(v);
  std::string out;
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ", ";
    first = false;
    out += item.get_ref<const std::string&>();
  }
  return out;
}

std::string tomlValue(const json& v) {
  // This covers unsigned numbers too; floats fall through to the quoted form at the end.
  if (v.is_number_integer()) return v.dump();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (isStringList(v)) {
    std::string out = "[";
    for (const auto& item : v) {
      // The opening bracket is one character, so a longer text means that an item is already there
      // and needs a comma after it.
      if (out.size() > 1) out += ",";
      out += "\"" + item.get_ref<const std::string&>() + "\"";
    }
    return out + "]";
  }
  return "\"" + config::textForm(v) + "\"";
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter such
  // as é adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Greedy wrapping of one line without line breaks.
void wrapLine(std::string_view line, std::size_t limit, std::vector<std::string>& out) {
  // Words join cur while they fit. With limit 5, "aa bb cc" gives "aa bb" (2 + 1 + 2 = 5) and then
  // "cc", as adding it would make 8.
  std::string cur;
  std::size_t i = 0;
  bool have_word = false;
  while (i < line.size()) {
    std::size_t word_start = line.find_first_not_of(' ', i);
    std::string_view blanks = line.substr(
        i, word_start == std::string_view::npos ? std::string_view::npos : word_start - i);
    if (word_start == std::string_view::npos) {
      // Blanks at the end of a line are kept if they fit, and otherwise dropped.
      if (codePoints(cur) + blanks.size() <= limit) cur += blanks;
      break;
    }
    std::size_t word_end = line.find(' ', word_start);
    if (word_end == std::string_view::npos) word_end = line.size();
    std::string_view word = line.substr(word_start, word_end - word_start);
    // The first word is never moved down, so a word longer than the limit gets a line of its own
    // without an empty line before it. Leading blanks stay, but those at a break are dropped.
    if (have_word && codePoints(cur) + blanks.size() + codePoints(word) > limit) {
      out.push_back(std::move(cur));
      cur.assign(word);
    } else {
      cur.append(blanks).append(word);
    }
    have_word = true;
    i = word_end;
  }
  // Pushed even when empty, so an empty input line still gives one output line and paragraphs stay
  // apart.
  out.push_back(std::move(cur));
}

// Whether yaml-cpp's plain form of `s` reads back as the same text.
bool plainIsText(const std::string& s) {
  // The store's encoder serves as the judge: if it quotes or alters the text, the result differs
  // from the plain form. A failed encoding counts as not plain, so the caller quotes.
  auto text = config::encodeYaml(json{{"k", s}});
  return text && *text == "k: " + s + "\n";
}

void emitYaml(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key;
        // The quoting applies to the next scalar only, so it must be set right before the key.
        if (!plainIsText(k)) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        emitYaml(out, item);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emitYaml(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!plainIsText(s)) out << YAML::DoubleQuoted;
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
    case json::value_t::number_float: {
      // The store's own float form, taken from its encoder.
      auto text = config::encodeYaml(json{{"k", v}});
      // Cuts the leading "k: " and the final line break: "k: 1.5\n" has 7 characters, so 3 are
      // taken from position 3, giving 1.5.
      out << (text ? text->substr(3, text->size() - 4) : v.dump());
      break;
    }
    default:
      out << YAML::Null;
      break;
  }
}

Result<std::string> yamlText(const json& v) {
  // Lists start at their key's child indentation with "- ", as in
  // "    - a"; what nests inside an item is indented by two.
  YAML::Emitter out;
  out.SetIndent(2);
  emitYaml(out, v);
  // The emitter records errors instead of throwing, so one check after the whole tree is enough.
  if (!out.good()) return failf("yaml: {}", out.GetLastError());
  return std::string(out.c_str());
}

std::string indentLines(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Every line ends with a line break, even if the text did not: "a\nb" with two blanks gives "
    // a\n  b\n". Empty text stays empty.
    out.append(indent).append(text.substr(start, end - start)).append("\n");
    start = end + 1;
  }
  return out;
}

// The block mapping `table` at `depth`, every key preceded by an empty line
// and, when a flag carries it, by the flag's help as comment lines. Lists
// are written whole, without comments inside.
Result<std::string> yamlCommented(const json& table, const std::string& prefix, int depth,
                                  std::string_view delimiter,
                                  const std::map<std::string, std::string>& comments) {
  std::string out;
  // Each level is indented by four blanks, and prefix carries the path to it, ending in the
  // delimiter. With "." as delimiter, the key level inside log looks up the comment for log.level.
  std::string indent(static_cast<std::size_t>(4 * depth), ' ');
  for (const auto& [key, value] : table.items()) {
    out += "\n";
    if (auto it = comments.find(prefix + key); it != comments.end()) {
      out += indentLines(it->second, indent);
    }
    // The key goes through yamlText as well, so it is quoted when its plain form would read back
    // differently.
    out += indent + PLOVA_TRY(yamlText(json(key))) + ":";
    // Empty maps and lists skip the block forms and go on the key's line, since a bare key would
    // read as null.
    if (value.is_object() && !value.empty()) {
      out += "\n" + PLOVA_TRY(yamlCommented(value, prefix + key + std::string(delimiter), depth + 1,
                                            delimiter, comments));
    } else if (value.is_array() && !value.empty()) {
      out += "\n" + indentLines(PLOVA_TRY(yamlText(value)), indent + "    ");
    } else {
      out += " " + PLOVA_TRY(yamlText(value)) + "\n";
    }
  }
  return out;
}

Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings match. Empty text is an error, so a missing primary annotation
  // makes genConfUsage fail.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return failf("parsing {}: invalid syntax for a boolean", cmd::quote(s));
}

std::string annotation(const cmd::Command& c, const std::string& key) {
  auto it = c.annotations().find(key);
  return it == c.annotations().end() ? std::string() : it->second;
}

// <, > and & as \u escapes, as HTML-safe JSON writes them; also the two
// line separators that JavaScript does not accept raw.
std::string htmlSafe(std::string_view text) {
  // This runs over finished JSON, where these characters can occur only inside strings, so the
  // escapes keep the document valid.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // The separator has three bytes: two are skipped here and the third by the loop.
      i += 2;
    } else if (text.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool onlyConfig(const cmd::Command& c) {
  const cmd::Flag* f = c.flags().lookup("only-config");
  // A command without the flag counts as not set.
  return f != nullptr && f->asBool();
}

}  // namespace

void OutPrinter::operator()(std::string_view text) {
  // The generators get no status back; a failed write is reported here through log::Fatal.
  if (Status written = cmd::writeText(out_, text); !written) {
    log::Fatal("unable to output print", "error", written.error().message());
  }
}

std::string wrapAndPfx(std::string_view text, std::size_t width, std::string_view prefix) {
  std::size_t prefix_len = codePoints(prefix);
  // Guards against unsigned wrap-around when the prefix is as wide as the width. A limit of 0 then
  // puts every word on its own line.
  std::size_t limit = width > prefix_len ? width - prefix_len : 0;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    wrapLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
             limit, lines);
    // Checked after wrapping, so text that ends in a line break gives a last line with only the
    // prefix, and empty text gives one such line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between lines only; callers add the last one themselves.
    if (i > 0) out += "\n";
    out.append(prefix).append(lines[i]);
  }
  return out;
}

bool isMap(const json& value) { return value.is_object(); }

void genConfEnv(const config::ConfigStore& store, const cmd::Command& root, bool only_config,
                OutPrinter& print) {
  print(header(root) + "\n");
  std::vector<std::string> keys =
      only_config ? std::vector<std::string>{"config"} : store.allKeys();
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (const cmd::Flag* f = rootFlag(root, key)) {
      print(wrapAndPfx(f->usage(), kWrapWidth, kCommentPrefix) + "\n");
    }
    // A key without a value is printed from a null value instead of failing.
    print(store.envName(key) + "=" + envValue(store.get(key).value_or(json())) + "\n");
    if (i + 1 < keys.size()) print("\n");
  }
}

Status genConfYaml(const config::ConfigStore& store, const cmd::Command& root, OutPrinter& print) {
  print(header(root));
  json tree = store.allSettings();
  // Removes the key from this local copy; the store keeps it.
  tree.erase("config");
  std::map<std::string, std::string> comments;
  // Only persistent flags supply comments here, whereas env and toml look at the root's local
  // flags too. The map is keyed by the full flag name, as yamlCommented looks it up.
  for (const cmd::Flag* f : root.persistentFlags().flags()) {
    if (f->name() != "config")
      comments[f->name()] = wrapAndPfx(f->usage(), kWrapWidth, kCommentPrefix);
  }
  std::string body;
  if (tree.empty()) {
    // An empty tree is written as {}, because yamlCommented would print nothing for it.
    body = PLOVA_TRY(yamlText(tree)) + "\n";
  } else {
    body = PLOVA_TRY(yamlCommented(tree, "", 0, store.keyDelimiter(), comments));
  }
  print(body);
  return {};
}

void genConfToml(const config::ConfigStore& store, const cmd::Command& root, OutPrinter& print) {
  print(header(root) + "\n");
  json tree = store.allSettings();
  tree.erase("config");
  tomlOut(root, tree, "", 0, store.keyDelimiter(), print);
}

void tomlOut(const cmd::Command& root, const json& table, std::string_view prefix, int depth,
             std::string_view delimiter, OutPrinter& print) {
  std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  // Deeper tables get narrower comments, and the comparison keeps the unsigned subtraction from
  // wrapping around.
  std::size_t width = kWrapWidth > static_cast<std::size_t>(2 * depth) ? kWrapWidth - 2 * depth : 0;
  std::vector<nextT> tables;
  for (const auto& [key, value] : table.items()) {
    if (isMap(value)) {
      // Tables wait until all plain entries of this level are out. In TOML a key after a [table]
      // line belongs to that table, so a later plain key would land in the wrong one.
      tables.push_back({key, &value});
      continue;
    }
    if (const cmd::Flag* f = rootFlag(root, std::string(prefix) + key)) {
      print(wrapAndPfx(f->usage(), width, indent + std::string(kCommentPrefix)) + "\n");
    }
    print(indent + key + " = " + tomlValue(value) + "\n\n");
  }
  for (const nextT& t : tables) {
    // prefix already ends in the delimiter: with prefix "a.", key "b" and "." as delimiter, the
    // heading is [a.b] and the next prefix "a.b.".
    print(indent + "[" + std::string(prefix) + t.key + "]\n\n");
    tomlOut(root, *t.value, std::string(prefix) + t.key + std::string(delimiter), depth + 1,
            delimiter, print);
  }
}

Result<std::string> genConfUsage(const cmd::Command& root) {
  std::string primary_text = annotation(root, "primary");
  Result<bool> primary = parseBool(primary_text);
  if (!primary) return fail(std::move(primary).error().context("primary annotation"));
  json doc = {{"long", root.longHelp()},
              {"name", root.name()},
              {"primary", *primary},
              {"short", root.shortHelp()},
              {"type", annotation(root, "type")},
              {"use", root.use()}};
  // With replace, invalid UTF-8 becomes the replacement character instead of throwing. ASCII-only
  // output is off, so the two line separators arrive raw and htmlSafe has to escape them.
  return htmlSafe(doc.dump(2, ' ', false, json::error_handler_t::replace)) + "\n";
}

void initGenConf(cmd::Command& env) {
  // onlyConfig looks the flag up by this same name, so both must change together.
  env.flags().addBool("only-config", "", false, "Only output the config field");
}

namespace {

Status genConfEnvCmdRunE(const config::ConfigStore& store, cmd::Command& c, const cmd::Args&) {
  OutPrinter print(c.out());
  genConfEnv(store, c.root(), onlyConfig(c), print);
  return {};
}

Status genConfYamlCmdRunE(const config::ConfigStore& store, cmd::Command& c, const cmd::Args&) {
  OutPrinter print(c.out());
  return genConfYaml(store, c.root(), print);
}

Status genConfTomlCmdRunE(const config::ConfigStore& store, cmd::Command& c, const cmd::Args&) {
  OutPrinter print(c.out());
  genConfToml(store, c.root(), print);
  return {};
}

// The argument must be the first fixed candidate, json.
Status genConfUsagePreRunE(cmd::Command& c, const cmd::Args& args) {
  // The size is tested first, so args[0] is never read from an empty list. The accepted format
  // comes from the command's valid_args, and adding a second one there does not make it accepted.
  if (args.size() != 1 || c.validArgs().empty() || args[0] != c.validArgs().front()) {
    std::string given = args.empty() ? std::string() : args[0];
    return fail(Error::wrapping(kUnsupportedFormat, "unsupported format " + given));
  }
  return {};
}

Status genConfUsageCmdRunE(cmd::Command& c, const cmd::Args&) {
  std::string text = PLOVA_TRY(genConfUsage(c.root()));
  return cmd::writeText(c.out(), text);
}

// An action over the store that `store` reaches at run time.
cmd::HookE withStore(StoreRef store, Status (*action)(const config::ConfigStore&, cmd::Command&,
                                                      const cmd::Args&)) {
  // The store is fetched when the command runs, not when it is built. The lambda owns its
  // StoreRef, so it can outlive the caller's copy.
  return [store = std::move(store), action](cmd::Command& c, const cmd::Args& args) {
    return action(store(), c, args);
  };
}

}  // namespace

std::shared_ptr<cmd::Command> newGenCmd(StoreRef store) {
  auto gen = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "generate",
      .aliases = {"gen"},
      .short_help = "Generate resource based on current available commands and parameters",
      .hidden = true,
      .args = cmd::noArgs(),
  });
  gen->addCommand(newGenDocCmd());
  // addCommand returns a plain pointer for attaching children; the command itself belongs to the
  // tree, so the pointer must not outlive it.
  cmd::Command* conf = gen->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "config",
      .aliases = {"conf"},
      .short_help = "Generate a configuration file",
      .hidden = true,
      .args = cmd::noArgs(),
  }));
  cmd::Command* env = conf->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "env",
      .short_help = "generate an environment config file",
      .hidden = true,
      .args = cmd::noArgs(),
      .run_e = withStore(store, genConfEnvCmdRunE),
  }));
  conf->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "yaml",
      .short_help = "generate a yaml configuration file",
      .hidden = true,
      .args = cmd::noArgs(),
      .run_e = withStore(store, genConfYamlCmdRunE),
  }));
  conf->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "toml",
      .short_help = "generate a toml config file",
      .hidden = true,
      .args = cmd::noArgs(),
      .run_e = withStore(store, genConfTomlCmdRunE),
  }));
  // json must stay the first entry of valid_args, because genConfUsagePreRunE compares the
  // argument with it before the output is built.
  conf->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "usage <extension>",
      .short_help = "Output the usage fields in specified format",
      .hidden = true,
      .args = cmd::exactArgs(1),
      .valid_args = {"json"},
      .pre_run_e = genConfUsagePreRunE,
      .run_e = genConfUsageCmdRunE,
  }));
  // Only env gets the only-config flag; yaml and toml always drop the config key.
  initGenConf(*env);
  return gen;
}

void initGen() {
  addFrameworkCommand(newGenCmd([]() -> const config::ConfigStore& { return configStore(); }));
}

}  // namespace plova::cli
