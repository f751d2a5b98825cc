/*
 * Loads the configuration file, then brings up logging and signal handling ahead of a command's
 * action. initRoot registers initConfigFile as the initialize step; rootPersistentPreRunE relies
 * on the store it has filled and, for an operational command, sets up the logger and starts the
 * signal thread. That thread can end the process itself: on SIGINT or SIGTERM it runs the
 * command's post-run hooks, stops profiling and exits.
 */
#include "cli/root.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/log.h"
#include "cli/profiling.h"
#include "lib/cmd/quote.h"
#include "lib/config/errors.h"
#include "utils/log/handler.h"
#include "utils/log/log.h"

namespace plova::cli {
namespace {

// Recurses into objects only. An array such as [1,2], or a null, falls to the default and is
// logged as its JSON text.
slog::Value toLogValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      slog::Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, toLogValue(v));
      return slog::Value(std::move(m));
    }
    case nlohmann::json::value_t::string:
      return slog::Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return slog::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return slog::Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return slog::Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return slog::Value(j.get<double>());
    default:
      return slog::Value(slog::AnyValue{j.dump(), j.dump()});
  }
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The format of an explicit file: the text after the last "." of its last
// path element.
Status checkExplicitType(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  std::string ext;
  // A dot counts only after the last slash: conf.yaml gives "yaml", while /etc/app.d/conf gives an
  // empty extension and is refused. The comparison is case-sensitive, so "YAML" is refused too.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = path.substr(dot + 1);
  }
  for (const auto& e : supportedExtensions()) {
    if (e == ext) return {};
  }
  return fail(Error::wrapping(Error(config::kUnsupportedConfigType),
                              "Unsupported Config Type " + cmd::quote(ext)));
}

}  // namespace

const std::vector<std::string>& supportedExtensions() {
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml",
                                                "properties", "props", "prop", "hcl",
                                                "tfvars", "dotenv", "env", "ini"};
  return exts;
}

void initRoot() {
  cmd::Command& root = rootCommand();
  std::string exts;
  for (const auto& e : supportedExtensions()) {
    if (!exts.empty()) exts += ", ";
    exts += e;
  }
  root.persistentFlags().addString(
      "config", "c", "",
      "Load configuration from this file. The path may be absolute or relative. "
      "Supported extensions: " + exts);
  root.flags().addBool("version", "", false, "Print version information");
  root.persistentFlags().setSortFlags(true);
  root.onInitialize(initConfigFile);
  configStore().setAutomaticEnv(true);
  configStore().setAllowEmptyEnv(true);
}

Status initConfigFile() {
  cmd::Command& root = rootCommand();
  config::ConfigStore& store = configStore();
  auto& annotations = root.annotations();
  // Tests for presence, not for text: a program may set commonname to "" and so have $HOME/.local
  // and /etc searched directly.
  if (!annotations.contains("commonname")) annotations["commonname"] = root.name();

  std::string explicit_path;
  if (const cmd::Flag* f = root.persistentFlags().lookup("config")) explicit_path = f->value();
  // The flag wins over CONFIG; an empty flag counts as not given.
  if (explicit_path.empty()) explicit_path = envOrEmpty("CONFIG");

  Status loaded;
  if (!explicit_path.empty()) {
    loaded = checkExplicitType(explicit_path);
    if (loaded) loaded = store.readInConfig(explicit_path);
  } else {
    store.setConfigName(root.name());
    const std::string& common = annotations["commonname"];
    store.addConfigPath(common.empty() ? "$HOME/.local" : "$HOME/.local/" + common);
    store.addConfigPath(common.empty() ? "/etc" : "/etc/" + common);
    loaded = store.readInConfig();
  }
  if (!loaded) {
    // A file named by flag or CONFIG has to load, so failing is fatal. In the default search it is
    // normal to find nothing, hence only a debug record.
    if (!explicit_path.empty()) {
      log::Fatal("unable to read config", logger(), "error", loaded.error().message());
    }
    logger()->debug("no config file loaded", "error", loaded.error().message());
  }
  // Records the path chosen, so one taken from CONFIG shows up here as well; after a default
  // search it is empty.
  store.set("config", explicit_path);
  return {};
}

Status rootPersistentPreRunE(cmd::Command& command, const cmd::Args& /*args*/) {
  command.setSilenceUsage(true);
  // Goes from the command up to the root, and has to be done before IsOperational is asked below.
  for (const cmd::Command* c = &command; c != nullptr; c = c->parent()) {
    markIsNonoperational(*c);
  }
  if (IsOperational(command)) {
    // The logger comes first because the signal thread writes to it.
    PLOVA_CHECK(setupLogger());
    startSignalTask(command);
  }
  log::Trace("settings", logger(), "settings", toLogValue(configStore().allSettings()));
  slog::Map annotations;
  for (const auto& [k, v] : rootCommand().annotations()) annotations.emplace(k, slog::Value(v));
  log::Trace("annotations", logger(), "annotations", slog::Value(std::move(annotations)));
  return {};
}

Status GracefulShutdown(cmd::Command& command) { return command.runPostRunHooks(); }

namespace {

// One set for both blocking and waiting: a signal that sigwait should take has to be blocked, or
// its default action would end the process.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void startSignalTask(cmd::Command& command) {
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The detached thread holds `command` by reference, so the command has to live as long as the
  // process.
  std::thread([&command] { handleSignals(command); }).detach();
}

void handleSignals(cmd::Command& command) {
  sigset_t set = handledSignals();
  // Blocked again here for a caller that did not come through startSignalTask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const bool service = Is(command, "service");
  const ProfilingHooks& profiling = profilingHooks();
  if (service && profiling.autostart) profiling.autostart();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger()->info("received signal", "signal", slog::Signal{sig});
    if (sig == SIGINT || sig == SIGTERM) {
      // Runs on this thread, while the action may still be busy on another. A further SIGINT stays
      // pending meanwhile, since nothing is in sigwait.
      if (auto done = GracefulShutdown(command); !done) {
        log::Fatal("unable to stop command", logger(), "command", command.name(), "error",
                   done.error());
      }
      if (service && profiling.stop) profiling.stop();
      log::exitNow(0);
    }
    if (sig == SIGUSR2 && service && profiling.toggle) profiling.toggle();
  }
}

}  // namespace plova::cli
