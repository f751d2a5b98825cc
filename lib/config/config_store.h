// The layered configuration store. A key's value is the first of: a value
// the program set, a bound option given on the command line, the key's
// environment variable, the configuration file, a default (set here or the
// bound option's own). Keys are matched without regard to case.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/config/environment.h"
#include "lib/config/flag_source.h"

namespace plova::config {

class ConfigStore {
 public:
  struct Options {
    // Joins the words of a key and separates nesting levels in files.
    std::string key_delimiter = "-";
    // Applied, after upper-casing, to turn a key into its variable name.
    std::vector<std::pair<std::string, std::string>> env_key_replacements = {{"-", "_"}};
    EnvSource env = processEnv();
  };

  ConfigStore();
  explicit ConfigStore(Options options);

  const std::string& keyDelimiter() const { return options_.key_delimiter; }

  // Consult the environment variable of every key looked up.
  void setAutomaticEnv(bool on = true) { automatic_env_ = on; }
  // Let a variable set to "" count as set, hiding the file and defaults.
  void setAllowEmptyEnv(bool on = true) { allow_empty_env_ = on; }
  void setEnvSource(EnvSource env) { options_.env = std::move(env); }
  // The key upper-cased with the replacement pairs applied (LOG_FILE_PATH).
  std::string envName(std::string_view key) const;

  // The program's own value; beats every other layer.
  void set(std::string_view key, nlohmann::json value);
  void setDefault(std::string_view key, nlohmann::json value);
  // Binds `key` to the option `flag_name` of `source`; fails when the
  // source has no such option.
  [[nodiscard]] Status bindFlag(std::string_view key, std::shared_ptr<const FlagSource> source,
                                std::string_view flag_name);

  // The file name searched for, without extension.
  void setConfigName(std::string name) { config_name_ = std::move(name); }
  // Adds a search folder: a leading $HOME and other variables are expanded,
  // a relative folder is made absolute, a folder already listed is skipped.
  void addConfigPath(std::string_view dir);
  const std::vector<std::string>& configPaths() const { return config_paths_; }
  // The first regular entry "<folder>/<name>.<ext>", folders in order and
  // extensions in their supported order; kConfigFileNotFound otherwise.
  [[nodiscard]] Result<std::string> findConfigFile() const;
  // Searches, then reads the file found. Not finding one is
  // kConfigFileNotFound; a file found but unreadable or malformed fails
  // with its own error and the search does not go on.
  [[nodiscard]] Status readInConfig();
  // Reads this file as the file layer. An extension outside the supported
  // list fails with kUnsupportedConfigType; a decode failure with
  // kConfigParseError. On failure the previous file layer stays.
  [[nodiscard]] Status readInConfig(std::string_view path);
  // Decodes `text` in the format of `ext` as the file layer.
  [[nodiscard]] Status readConfig(std::string_view ext, std::string_view text);
  // The file read last, or being read when reading failed; "" for none.
  const std::string& configFileUsed() const { return config_file_; }

  // The effective value, or nothing when no layer has one.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // True when a layer other than an option's own default has a value.
  bool isSet(std::string_view key) const;
  // Typed views of the effective value; a key without value gives the
  // zero value, one that does not convert fails (see convert.h).
  [[nodiscard]] Result<std::string> getString(std::string_view key) const;
  [[nodiscard]] Result<bool> getBool(std::string_view key) const;
  [[nodiscard]] Result<std::int64_t> getInt(std::string_view key) const;
  [[nodiscard]] Result<std::vector<std::string>> getStringList(std::string_view key) const;

  // Every key known from set values, bound options, the file and defaults,
  // sorted; nested file tables appear as delimiter-joined keys.
  std::vector<std::string> allKeys() const;
  // Every effective setting as a tree, keys split at the delimiter.
  nlohmann::json allSettings() const;

  // Writes allSettings() in the format named by the path's extension,
  // creating or truncating the file (mode 0644 when created).
  [[nodiscard]] Status writeConfigAs(std::string_view path) const;

 private:
  struct Binding {
    std::shared_ptr<const FlagSource> source;
    std::string flag_name;
  };

  std::optional<nlohmann::json> find(const std::string& key, bool with_flag_default) const;
  std::optional<FlagValue> flagOf(const std::string& key) const;

  Options options_;
  bool automatic_env_ = false;
  bool allow_empty_env_ = false;
  nlohmann::json overrides_ = nlohmann::json::object();
  nlohmann::json defaults_ = nlohmann::json::object();
  nlohmann::json config_ = nlohmann::json::object();
  std::map<std::string, Binding> flags_;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_;
};

}  // namespace plova::config
