// Test support for the framework commands: a small program tree like the
// plugin's (root options, completion, config, generate, version) over a
// store of its own, temporary folders and shell runs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/compl.h"
#include "cli/conf.h"
#include "cli/gen.h"
#include "lib/cmd/command.h"
#include "lib/config/config_store.h"
#include "lib/config/environment.h"

namespace plova::cli::testing {

// The root's persistent options as the store sees them.
class CommandFlags : public config::FlagSource {
 public:
  // The root is kept as a plain pointer, so a lookup is valid only while the command tree is
  // alive; in a Program the same object holds both.
  explicit CommandFlags(const cmd::Command* root) : root_(root) {}
  std::optional<config::FlagValue> lookup(std::string_view name) const override {
    const cmd::Flag* f = root_->persistentFlags().lookup(name);
    if (f == nullptr) return std::nullopt;
    // Indexed by the numeric value of the flag's type, so the entries must stay in the order of
    // that enumeration. A new flag type needs an entry here as well, or the index would run past
    // the end.
    static constexpr config::FlagType kTypes[] = {config::FlagType::kString,
                                                  config::FlagType::kBool, config::FlagType::kInt,
                                                  config::FlagType::kStringList};
    return config::FlagValue{.type = kTypes[static_cast<int>(f->type())],
                             .changed = f->changed(),
                             .value = f->value(),
                             .default_value = f->defValue()};
  }

 private:
  const cmd::Command* root_;
};

// Made on the heap by makeProgram and passed around by pointer, because the root is given out and
// err as its streams and they must not move. Text from successive runs piles up in both streams
// until a test clears them.
struct Program {
  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<cmd::Command> root;
  std::ostringstream out;
  std::ostringstream err;

  // Executes a command line; output and errors go to out and err.
  Status run(const std::vector<std::string>& args) { return root->execute(args); }
};

inline constexpr std::string_view kLongHelp =
    "Hands out IPv4 addresses to containers from address ranges kept in a Kubernetes "
    "cluster, one lease per container.";

// The tree, with the environment `env` and no configuration file.
inline std::unique_ptr<Program> makeProgram(
    std::map<std::string, std::string, std::less<>> env = {}) {
  auto p = std::make_unique<Program>();
  // The store gets the given map as its environment instead of the real one, so variables set in
  // the shell that runs the tests do not leak into results.
  p->store = std::make_shared<config::ConfigStore>(
      config::ConfigStore::Options{.env = config::mapEnv(env)});
  p->store->setAutomaticEnv();
  p->store->setAllowEmptyEnv();
  p->root = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "plova-ipam",
      .short_help = "CNI IPAM plugin",
      .long_help = std::string(kLongHelp),
      .args = cmd::maximumNArgs(1),
      .annotations = {{"type", "tool"}, {"primary", "true"}, {"commonname", "cni-plova-ipam"}},
      .silence_errors = true,
      .disable_auto_gen_tag = true,
      .run = [](cmd::Command&, const cmd::Args&) {},
  });
  cmd::Command& root = *p->root;
  root.setOut(p->out);
  root.setErr(p->err);
  cmd::FlagSet& pf = root.persistentFlags();
  // The log options repeat the defaults and help texts that initLog registers in cli/log.cpp, so a
  // change there has to be made here too for the two trees to stay alike.
  pf.addString("config", "c", "",
               "Load configuration from this file. The path may be absolute or relative. "
               "Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl, "
               "tfvars, dotenv, env, ini");
  pf.addString("kubeconfig", "k", "", "Path to the kubeconfig file");
  pf.addString("log-file-path", "", "",
               "Path to log file. Only required if --log-target is set to file.");
  pf.addString("log-format", "", "pretty", "Define log format, one of: json, keyvalue, pretty.");
  pf.addString("log-level", "", "warning",
               "Define minimum log level, one of: trace, debug, info, warning, error.");
  pf.addString("log-target", "", "stderr",
               "Define log output target, one of: stdout, stderr, file.");
  // Registered on the root's own flags, not the persistent ones, so the binding loop below passes
  // it by and CommandFlags does not look for it.
  root.flags().addBool("version", "", false, "Print version information");

  // The closure holds its own shared_ptr, so the commands keep the store alive by themselves and
  // need no pointer back to the Program.
  std::shared_ptr<config::ConfigStore> store = p->store;
  StoreRef ref = [store]() -> const config::ConfigStore& { return *store; };
  root.addCommand(newCmplCmd());
  root.addCommand(newCompleteCmd(true));
  root.addCommand(newCompleteCmd(false));
  root.addCommand(newConfCmd(ref));
  root.addCommand(newGenCmd(ref));
  root.addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "version",
      .short_help = "Print version information",
      .args = cmd::noArgs(),
      .run = [](cmd::Command&, const cmd::Args&) {},
  }));

  auto flags = std::make_shared<CommandFlags>(p->root.get());
  // Binds each persistent flag to the key of the same name. This has to come after the last
  // addString on pf, since a flag added later would stay unbound.
  for (const cmd::Flag* f : pf.flags()) (void)p->store->bindFlag(f->name(), flags, f->name());
  p->store->set("config", "");
  return p;
}

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string rather than
    // a literal. The result points into tmpl and is copied to path_ before tmpl goes away.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plova-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Joins by the rules of std::filesystem, so an absolute name replaces the folder instead of
  // being placed under it.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing content. The temporary stream is flushed and closed at the end of the
// statement, so a shell run started next sees the whole text.
inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct ShellRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;
};

// Runs `command` through /bin/sh, standard error joined to the output.
inline ShellRun shell(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  // Called after the output is read to its end, as closing earlier could break the child's pipe.
  // It waits for the child: a plain "exit 3" gives status 3, while death by a signal gives -1.
  int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// shell() appends its redirection after this one, so both streams end up in /dev/null and only the
// status counts.
inline bool haveTool(const std::string& name) {
  return shell("command -v " + name + " >/dev/null").status == 0;
}

}  // namespace plova::cli::testing
