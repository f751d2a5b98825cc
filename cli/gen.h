// The hidden generate tree: configuration templates (env, yaml, toml), the
// usage description (usage json) and the doc subtree (see gen_doc.h).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/conf.h"
#include "lib/base/error.h"
#include "lib/cmd/command.h"
#include "lib/config/config_store.h"

namespace plova::cli {

// usage <extension> with an extension other than json.
inline constexpr ErrorValue kUnsupportedFormat{"unsupported format"};

// Adds generate (alias gen, hidden) with its config and doc subtrees.
void initGen();

// The generate tree over `store`.
std::shared_ptr<cmd::Command> newGenCmd(StoreRef store);

// Registers --only-config on generate config env.
void initGenConf(cmd::Command& env);

// Writes texts to a command's output; a failed write ends the process
// through Fatal "unable to output print", the write's error as "error".
class OutPrinter {
 public:
  explicit OutPrinter(std::ostream& out) : out_(out) {}
  void operator()(std::string_view text);

 private:
  std::ostream& out_;
};

// Word-wraps `text` at blanks to width minus the prefix's length (longer
// words stay whole, line breaks stay) and puts `prefix` before every line.
std::string wrapAndPfx(std::string_view text, std::size_t width, std::string_view prefix);

// True when the setting is a table.
bool isMap(const nlohmann::json& value);

// The generators of generate config, writing through `print`. `root` gives
// the name, long help and flag help texts.
void genConfEnv(const config::ConfigStore& store, const cmd::Command& root, bool only_config,
                OutPrinter& print);
[[nodiscard]] Status genConfYaml(const config::ConfigStore& store, const cmd::Command& root,
                                 OutPrinter& print);
void genConfToml(const config::ConfigStore& store, const cmd::Command& root, OutPrinter& print);
// One table of the toml template and, after its plain entries, its
// sub-tables headed [<prefix><key>].
void tomlOut(const cmd::Command& root, const nlohmann::json& table, std::string_view prefix,
             int depth, std::string_view delimiter, OutPrinter& print);

// The usage description of the program as indented JSON.
[[nodiscard]] Result<std::string> genConfUsage(const cmd::Command& root);

}  // namespace plova::cli
