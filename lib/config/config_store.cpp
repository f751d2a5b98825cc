/*
 * Keeps configuration values in separate layers and resolves a key by asking them in order of
 * precedence. Setters and file reads store lower-cased keys, and the lookups lower-case the key
 * they are given, which is what makes matching independent of case. find() is the one place where
 * precedence is decided; get, isSet, the typed getters and allSettings go through it. Flags and
 * environment variables are consulted at lookup time, so later changes in them show up without
 * rebinding. Writing a file saves the resolved settings, not the individual layers.
 */
#include "lib/config/config_store.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "lib/config/convert.h"
#include "lib/config/errors.h"
#include "lib/config/formats.h"
#include "lib/config/key_tree.h"
#include "lib/config/quote.h"

namespace plova::config {

using nlohmann::json;

namespace {

// Gives a flag's text the JSON type its option declares. Text that does not fit the type is
// returned as a string, which leaves the error to the typed getter that tries to convert it.
json flagJson(FlagType type, const std::string& text) {
  switch (type) {
    case FlagType::kBool:
      if (text == "true") return true;
      if (text == "false") return false;
      break;
    case FlagType::kInt: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be consumed, so "12x" stays a string and does not become 12.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
      break;
    }
    case FlagType::kStringList: {
      std::string_view s = text;
      // Brackets are dropped only as a pair: "[a,b]" becomes "a,b" and then two items, and "[]"
      // becomes empty and gives an empty array.
      if (s.starts_with('[') && s.ends_with(']')) s = s.substr(1, s.size() - 2);
      json items = json::array();
      if (s.empty()) return items;
      for (auto& item : splitKey(s, ",")) items.push_back(std::move(item));
      return items;
    }
    case FlagType::kString:
      break;
  }
  return text;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is saved first.
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Status writeAll(int fd, const std::string& path, std::string_view text) {
  // write may accept fewer bytes than asked for; the part already written is cut off the front and
  // the loop goes on with the rest.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error unsupportedType(std::string_view ext) {
  return Error::wrapping(Error(kUnsupportedConfigType), "Unsupported Config Type " + quote(ext));
}

}  // namespace

ConfigStore::ConfigStore() : ConfigStore(Options{}) {}

ConfigStore::ConfigStore(Options options) : options_(std::move(options)) {}

std::string ConfigStore::envName(std::string_view key) const {
  return replaceAll(toUpper(key), options_.env_key_replacements);
}

void ConfigStore::set(std::string_view key, json value) {
  // Both the key itself and the keys of nested objects in the value are lower-cased, because
  // find() searches with a lower-cased key.
  overrides_[toLower(key)] = lowerKeys(value);
}

void ConfigStore::setDefault(std::string_view key, json value) {
  defaults_[toLower(key)] = lowerKeys(value);
}

Status ConfigStore::bindFlag(std::string_view key, std::shared_ptr<const FlagSource> source,
                             std::string_view flag_name) {
  // The null check has to come first, as lookup is called on the source. Refusing unknown names
  // here reports a misspelt option at binding time and not as a missing value later.
  if (source == nullptr || !source->lookup(flag_name)) {
    return failf("flag for {} is nil", quote(key));
  }
  flags_[toLower(key)] = Binding{std::move(source), std::string(flag_name)};
  return {};
}

void ConfigStore::addConfigPath(std::string_view dir) {
  if (dir.empty()) return;
  std::string path(dir);
  if (path == "$HOME" || path.starts_with("$HOME/")) {
    // Drops the five characters of "$HOME" and keeps the rest: with HOME=/h, "$HOME/.local"
    // becomes "/h/.local". An unset HOME contributes an empty string.
    path = options_.env("HOME").value_or("") + path.substr(5);
  }
  path = expandEnv(path, options_.env);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // Normalizing here and stripping trailing slashes next give one spelling per folder, so that the
  // duplicate test can compare plain strings. A lone "/" is kept.
  if (!ec) path = abs.lexically_normal().string();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (std::ranges::find(config_paths_, path) == config_paths_.end()) config_paths_.push_back(path);
}

Result<std::string> ConfigStore::findConfigFile() const {
  for (const auto& dir : config_paths_) {
    for (std::string_view ext : kSupportedExtensions) {
      std::string path = fmt::format("{}/{}.{}", dir, config_name_, ext);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  return fail(Error::wrapping(Error(kConfigFileNotFound),
                              fmt::format("Config File {} Not Found in {}", quote(config_name_),
                                          quoteList(config_paths_))));
}

Status ConfigStore::readInConfig() {
  std::string path = PLOVA_TRY(findConfigFile());
  return readInConfig(path);
}

Status ConfigStore::readInConfig(std::string_view path) {
  // Recorded before any check, so configFileUsed() names the file even when reading it fails.
  config_file_ = std::string(path);
  std::string_view ext = extensionOf(path);
  if (!isSupportedExtension(ext)) return fail(unsupportedType(ext));
  std::string text = PLOVA_TRY(readFile(config_file_));
  return readConfig(ext, text);
}

Status ConfigStore::readConfig(std::string_view ext, std::string_view text) {
  if (!isSupportedExtension(ext)) return fail(unsupportedType(ext));
  json tree = PLOVA_TRY(decodeConfig(ext, text));
  // Replaces the whole file layer, without merging, and only after decoding succeeded; an earlier
  // return leaves the old layer in place.
  config_ = lowerKeys(tree);
  return {};
}

std::optional<FlagValue> ConfigStore::flagOf(const std::string& key) const {
  auto it = flags_.find(key);
  if (it == flags_.end()) return std::nullopt;
  return it->second.source->lookup(it->second.flag_name);
}

// The key must already be lower-case. with_flag_default decides whether an option's own default
// counts as a value: get() wants it, isSet() does not.
std::optional<json> ConfigStore::find(const std::string& key, bool with_flag_default) const {
  std::vector<std::string> parts = splitKey(key, options_.key_delimiter);
  if (const json* v = findPath(overrides_, parts, options_.key_delimiter)) return *v;
  std::optional<FlagValue> flag = flagOf(key);
  // Only a flag that was changed ranks here. An unchanged one is kept for the last step, below the
  // file and the defaults set by the program.
  if (flag && flag->changed) return flagJson(flag->type, flag->value);
  if (automatic_env_) {
    // An empty variable is skipped unless allow_empty_env_ is set; then "" is the answer and the
    // lower layers are not asked. The value is a string, left for the getters to convert.
    if (auto v = options_.env(envName(key)); v && (allow_empty_env_ || !v->empty())) return *v;
  }
  if (const json* v = findPath(config_, parts, options_.key_delimiter)) return *v;
  if (const json* v = findPath(defaults_, parts, options_.key_delimiter)) return *v;
  if (flag && with_flag_default) return flagJson(flag->type, flag->default_value);
  return std::nullopt;
}

std::optional<json> ConfigStore::get(std::string_view key) const {
  return find(toLower(key), true);
}

bool ConfigStore::isSet(std::string_view key) const {
  return find(toLower(key), false).has_value();
}

namespace {

template <class T>
Result<T> typed(std::optional<json> value, std::string_view key,
                Result<T> (*convert)(const json&)) {
  // A key without value is passed on as JSON null, so the converter supplies the zero value of the
  // type.
  auto out = convert(value.value_or(nullptr));
  if (!out) return fail(std::move(out).error().context(fmt::format("setting {}", quote(key))));
  return out;
}

}  // namespace

Result<std::string> ConfigStore::getString(std::string_view key) const {
  return typed<std::string>(get(key), key, toString);
}

Result<bool> ConfigStore::getBool(std::string_view key) const {
  return typed<bool>(get(key), key, toBool);
}

Result<std::int64_t> ConfigStore::getInt(std::string_view key) const {
  return typed<std::int64_t>(get(key), key, toInt);
}

Result<std::vector<std::string>> ConfigStore::getStringList(std::string_view key) const {
  return typed<std::vector<std::string>>(get(key), key, toStringList);
}

// The set removes duplicates across layers and provides the sorting. The environment adds no keys
// of its own: a variable counts only for a key that another layer or a flag already knows.
std::vector<std::string> ConfigStore::allKeys() const {
  std::set<std::string> keys;
  const std::string& d = options_.key_delimiter;
  for (const json* layer : {&overrides_, &config_, &defaults_}) {
    for (auto& [k, v] : flatten(*layer, d)) keys.insert(std::move(k));
  }
  for (const auto& [k, binding] : flags_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

json ConfigStore::allSettings() const {
  json tree = json::object();
  for (const auto& key : allKeys()) {
    // Resolves the key anew through all layers, so an environment variable can replace the value
    // of the layer that contributed the key.
    std::optional<json> value = find(key, true);
    if (!value) continue;
    (void)insertPath(tree, splitKey(key, options_.key_delimiter), std::move(*value));
  }
  return tree;
}

Status ConfigStore::writeConfigAs(std::string_view path) const {
  std::string p(path);
  std::string_view ext = extensionOf(path);
  if (ext.empty()) return failf("config type could not be determined for {}", p);
  if (!isSupportedExtension(ext)) return fail(unsupportedType(ext));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errnoError("open", p, errno));
  auto text = encodeConfig(ext, allSettings());
  Status written = text ? writeAll(fd, p, *text) : Status(fail(std::move(text).error()));
  // close runs in either case; its error is reported only when writing succeeded, so that it does
  // not hide the earlier failure.
  if (::close(fd) != 0 && written) return fail(errnoError("close", p, errno));
  return written;
}

}  // namespace plova::config
