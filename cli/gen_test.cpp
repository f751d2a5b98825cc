/*
 * Pins the exact output of the configuration generators, the word wrapping beneath them, and the
 * argument checks and visibility of the surrounding commands. Tests of commands build a program
 * with makeProgram, may change its settings or flags, run an argument list and compare the
 * captured streams. Output is collected per program, so comparisons of whole outputs use a fresh
 * program or its first run.
 */
#include "cli/gen.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/gen_testing.h"
#include "utils/log/log.h"

namespace plova::cli {
namespace {

using testing::makeProgram;

// Starts every env, yaml and toml template. The raw strings appended to it begin with a line
// break, which forms the blank line before the first entry.
constexpr std::string_view kHeader =
    "# plova-ipam configuration file\n"
    "\n"
    "# Hands out IPv4 addresses to containers from address ranges kept in a\n"
    "# Kubernetes cluster, one lease per container.\n";

// A file layer with a list, a key no option knows, a nested table and a
// text holding double quotes.
constexpr std::string_view kFileSettings =
    "log:\n"
    "  level: debug\n"
    "pools:\n"
    "  - a\n"
    "  - b\n"
    "extra: say \"hi\"\n"
    "nested:\n"
    "  deep:\n"
    "    value: 3\n"
    "    ratio: 0.5\n";

TEST(WrapAndPfx, WrapsAtBlanksAndPrefixesEveryLine) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::string_view prefix;
    std::string_view want;
  };
  // The width includes the prefix. Width 12 less the 2 of "# " leaves ten: "aaaa bbbbb" fits
  // exactly, while "aaa bbb ccc" needs eleven and breaks. The last case leaves only 10 - 6 = 4.
  // The accented case has nine characters in 17 bytes against a limit of nine, so counting bytes
  // would split it.
  constexpr Case kCases[] = {
      {"", 78, "# ", "# "},
      {"short text", 78, "# ", "# short text"},
      {"a\n\nb", 78, "# ", "# a\n# \n# b"},
      {"aaa bbb ccc ddd", 12, "# ", "# aaa bbb\n# ccc ddd"},
      {"aaaa bbbbb", 12, "# ", "# aaaa bbbbb"},
      {"abcdefghijklmnop x", 12, "# ", "# abcdefghijklmnop\n# x"},
      // The limit counts characters, not bytes.
      {"\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9", 11, "# ",
       "# \u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9"},
      {"aaa bbb", 10, "    # ", "    # aaa\n    # bbb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapAndPfx(c.text, c.width, c.prefix), c.want);
  }
}

// An argument list, which must not be empty, and the complete output expected from it.
struct Golden {
  std::vector<std::string> args;
  std::string want;
};

void expectGoldens(bool with_file, const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    // The last argument, the format name, tells which golden failed.
    SCOPED_TRACE(g.args.back());
    // A new program for each golden keeps earlier output and settings out of the comparison.
    auto p = makeProgram();
    if (with_file) {
      // The file layer must be loaded before the run. A failed ASSERT leaves this helper only,
      // skipping the remaining goldens, while the calling test goes on.
      ASSERT_TRUE(p->store->readConfig("yaml", kFileSettings));
    }
    ASSERT_TRUE(p->run(g.args));
    EXPECT_EQ(p->out.str(), g.want);
  }
}

TEST(GenerateConfig, DefaultSettings) {
  std::string h(kHeader);
  // Without a file every value is a default. The same setting shows up as LOG_FILE_PATH in env, as
  // path under nested log and file keys in yaml, and as path under [log-file] in toml. The config
  // setting appears in env alone. The yaml case also goes through the aliases gen and conf.
  expectGoldens(false, {
                           {{"generate", "config", "env"}, h + R"(
# Load configuration from this file. The path may be absolute or relative.
# Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl,
# tfvars, dotenv, env, ini
CONFIG=

# Path to the kubeconfig file
KUBECONFIG=

# Path to log file. Only required if --log-target is set to file.
LOG_FILE_PATH=

# Define log format, one of: json, keyvalue, pretty.
LOG_FORMAT=pretty

# Define minimum log level, one of: trace, debug, info, warning, error.
LOG_LEVEL=warning

# Define log output target, one of: stdout, stderr, file.
LOG_TARGET=stderr
)"},
                           {{"gen", "conf", "yaml"}, h + R"(
# Path to the kubeconfig file
kubeconfig: ""

log:

    file:

        # Path to log file. Only required if --log-target is set to file.
        path: ""

    # Define log format, one of: json, keyvalue, pretty.
    format: pretty

    # Define minimum log level, one of: trace, debug, info, warning, error.
    level: warning

    # Define log output target, one of: stdout, stderr, file.
    target: stderr
)"},
                           {{"generate", "config", "toml"}, h + R"(
# Path to the kubeconfig file
kubeconfig = ""

[log]

  # Define log format, one of: json, keyvalue, pretty.
  format = "pretty"

  # Define minimum log level, one of: trace, debug, info, warning, error.
  level = "warning"

  # Define log output target, one of: stdout, stderr, file.
  target = "stderr"

  [log-file]

    # Path to log file. Only required if --log-target is set to file.
    path = ""

)"},
                       });
}

TEST(GenerateConfig, FileSettings) {
  std::string h(kHeader);
  // Only the log level is overridden, so the other known settings keep their defaults. Keys
  // without an option are printed too, but without a comment, and take their sorted place among
  // the others. The list becomes "a, b" in env, a block list in yaml and an array in toml. In
  // toml, pools moves ahead of [log], since an entry placed after a table heading would belong to
  // that table.
  expectGoldens(true, {
                          {{"generate", "config", "env"}, h + R"(
# Load configuration from this file. The path may be absolute or relative.
# Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl,
# tfvars, dotenv, env, ini
CONFIG=

EXTRA=say "hi"

# Path to the kubeconfig file
KUBECONFIG=

# Path to log file. Only required if --log-target is set to file.
LOG_FILE_PATH=

# Define log format, one of: json, keyvalue, pretty.
LOG_FORMAT=pretty

# Define minimum log level, one of: trace, debug, info, warning, error.
LOG_LEVEL=debug

# Define log output target, one of: stdout, stderr, file.
LOG_TARGET=stderr

NESTED_DEEP_RATIO=0.5

NESTED_DEEP_VALUE=3

POOLS=a, b
)"},
                          {{"generate", "config", "yaml"}, h + R"(
extra: say "hi"

# Path to the kubeconfig file
kubeconfig: ""

log:

    file:

        # Path to log file. Only required if --log-target is set to file.
        path: ""

    # Define log format, one of: json, keyvalue, pretty.
    format: pretty

    # Define minimum log level, one of: trace, debug, info, warning, error.
    level: debug

    # Define log output target, one of: stdout, stderr, file.
    target: stderr

nested:

    deep:

        ratio: 0.5

        value: 3

pools:
    - a
    - b
)"},
                          {{"generate", "config", "toml"}, h + R"(
extra = "say "hi""

# Path to the kubeconfig file
kubeconfig = ""

pools = ["a","b"]

[log]

  # Define log format, one of: json, keyvalue, pretty.
  format = "pretty"

  # Define minimum log level, one of: trace, debug, info, warning, error.
  level = "debug"

  # Define log output target, one of: stdout, stderr, file.
  target = "stderr"

  [log-file]

    # Path to log file. Only required if --log-target is set to file.
    path = ""

[nested]

  [nested-deep]

    ratio = "0.5"

    value = 3

)"},
                      });
}

TEST(GenerateConfig, OnlyConfigPrintsTheExplicitPath) {
  auto p = makeProgram();
  // Gives the config setting a value; in the goldens above, where nothing sets it, the line is a
  // bare CONFIG=.
  p->store->set("config", "/etc/cni-plova-ipam/plova-ipam.yaml");
  // With the flag, output ends after the config entry; none of the other settings follow.
  ASSERT_TRUE(p->run({"generate", "config", "env", "--only-config"}));
  EXPECT_EQ(p->out.str(), std::string(kHeader) + R"(
# Load configuration from this file. The path may be absolute or relative.
# Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl,
# tfvars, dotenv, env, ini
CONFIG=/etc/cni-plova-ipam/plova-ipam.yaml
)");
}

TEST(GenerateConfig, TomlCommentsNarrowWithDepth) {
  auto p = makeProgram();
  std::string help;
  // Thirty distinct numbered words make a lost, repeated or reordered word visible after wrapping.
  for (int i = 0; i < 30; ++i) help += "word" + std::to_string(i) + " ";
  // Drops the blank after the last word, which the text rebuilt from the output will not have.
  help.pop_back();
  // The flag supplies the help text and the default below supplies the setting. The dashes nest it
  // as entry c in table a-b under table a, two levels deep, so its comment is indented by four
  // blanks.
  p->root->persistentFlags().addString("a-b-c", "", "x", help);
  p->store->setDefault("a-b-c", "x");
  ASSERT_TRUE(p->run({"generate", "config", "toml"}));

  std::istringstream lines(p->out.str());
  std::string line, text;
  std::size_t longest = 0;
  while (std::getline(lines, line)) {
    // Wrapping happens at blanks, so each line of this comment starts with a word of the help;
    // other lines are skipped.
    if (line.rfind("    # word", 0) != 0) continue;
    // Six is the length of the indentation plus "# ", leaving the width of the text alone.
    longest = std::max(longest, line.size() - 6);
    text += (text.empty() ? "" : " ") + line.substr(6);
  }
  // Joining the lines with single blanks must restore the help exactly.
  EXPECT_EQ(text, help);
  EXPECT_LE(longest, 68u);
  // Guards against wrapping too early. The longest word has six characters, so a line filled to a
  // limit of 68 breaks only once it holds at least 62.
  EXPECT_GT(longest, 60u);
  EXPECT_NE(p->out.str().find("  [a-b]\n\n    # word0 "), std::string::npos) << p->out.str();
}

TEST(GenerateConfig, UsageJson) {
  auto p = makeProgram();
  p->root->setLongHelp("Uses <ranges> & leases");
  ASSERT_TRUE(p->run({"generate", "config", "usage", "json"}));
  EXPECT_EQ(p->out.str(), R"({
  "long": "Uses \u003cranges\u003e \u0026 leases",
  "name": "plova-ipam",
  "primary": true,
  "short": "CNI IPAM plugin",
  "type": "tool",
  "use": "plova-ipam"
}
)");

  // Later runs in this test check only the status, because the output still holds the first
  // description.
  Status s = p->run({"generate", "config", "usage", "yaml"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported format yaml");
  // The error still matches the constant although the format name was added to its message.
  EXPECT_TRUE(s.error().is(kUnsupportedFormat));

  // The annotation is text but is printed as a JSON boolean, so a value that is neither true nor
  // false fails and is quoted in the message.
  p->root->annotations()["primary"] = "maybe";
  s = p->run({"generate", "config", "usage", "json"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("\"maybe\""), std::string::npos) << s.error().message();
}

TEST(GenerateConfig, FailedOutputIsFatal) {
  // The Linux device /dev/full opens normally and fails each write with "No space left on device".
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  OutPrinter print(full);
  // The print ends the process, so it runs in a child; the pattern is matched against the child's
  // standard error. A single character would fit in the stream's buffer, so the failure must be
  // noticed within the call itself.
  EXPECT_EXIT(print("x"), ::testing::ExitedWithCode(1),
              "unable to output print.*write output: No space left on device");
}

TEST(FrameworkTree, ArgumentsHelpAndVisibility) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: succeeds
    std::string out;    // part of the output
  };
  // Group commands without a subcommand succeed and print help, whereas completion alone succeeds
  // silently. Words after a known shell are ignored. The dash in the program name becomes an
  // underscore in the bash function name.
  const Case kCases[] = {
      {{"generate"}, "", "Usage:"},
      {{"generate", "config"}, "", "Usage:"},
      {{"config"}, "", "Available Commands:\n  show"},
      {{"config", "show"}, "accepts 1 arg(s), received 0", ""},
      {{"config", "show", "json", "yaml"}, "accepts 1 arg(s), received 2", ""},
      {{"generate", "config", "usage"}, "accepts 1 arg(s), received 0", ""},
      {{"generate", "doc", "manpage"}, "accepts 1 arg(s), received 0", ""},
      {{"generate", "doc", "md", "a", "b"}, "accepts 1 arg(s), received 2", ""},
      {{"generate", "config", "env", "extra"},
       "unknown command \"extra\" for \"plova-ipam generate config env\"",
       ""},
      {{"completion"}, "", ""},
      {{"completion", "bash", "extra", "words"}, "", "complete -o default -F __start_plova_ipam"},
      {{"compl", "powershell"}, "", "Register-ArgumentCompleter -CommandName 'plova-ipam'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto p = makeProgram();
    Status s = p->run(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      // An empty expectation means no output at all. It needs its own check, because searching for
      // an empty string succeeds in any text.
      if (c.out.empty()) {
        EXPECT_EQ(p->out.str(), "");
      }
      EXPECT_NE(p->out.str().find(c.out), std::string::npos) << p->out.str();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }

  auto p = makeProgram();
  std::string help = p->root->helpString();
  // The line break and indentation match an entry of the command list rather than a mention in
  // running text.
  EXPECT_NE(help.find("\n  completion "), std::string::npos) << help;
  EXPECT_NE(help.find("\n  config "), std::string::npos) << help;
  EXPECT_EQ(help.find("generate"), std::string::npos) << help;
}

TEST(FrameworkTree, CompletionArgumentPrintsNoUsage) {
  auto p = makeProgram();
  Status s = p->run({"completion", "fish"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unknown command \"fish\" for \"plova-ipam completion\"");
  // The error travels in the returned status only; neither it nor a usage text is printed by the
  // run.
  EXPECT_EQ(p->err.str(), "");
  // Each script comes from a new program, so the two outputs can be compared whole. The alias must
  // not leak into the generated script.
  p = makeProgram();
  ASSERT_TRUE(p->run({"compl", "zsh"}));
  std::string alias = p->out.str();
  p = makeProgram();
  ASSERT_TRUE(p->run({"completion", "zsh"}));
  EXPECT_EQ(alias, p->out.str());
}

}  // namespace
}  // namespace plova::cli
