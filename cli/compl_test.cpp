/*
 * Checks completion at three levels: the candidates computed in-process, the text the request
 * commands print, and the generated scripts run by real bash and zsh. The shell tests write a
 * script and a driver into a temporary folder, put this binary on PATH as plova-ipam and compare
 * everything the driver prints. The bash and zsh scripts call back into that program for what they
 * cannot tell themselves, so these tests cover both sides of the exchange. A shell that is not
 * installed skips its test.
 */
#include "cli/compl.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/gen_testing.h"

namespace plova::cli {
namespace {

using testing::haveTool;
using testing::makeProgram;
using testing::shell;
using testing::TempDir;
using testing::writeText;

// Kept in the order in which "config show" offers its fixed arguments; the comparisons are on
// joined text, so order matters.
const std::string kExtensions =
    "json toml yaml yml properties props prop hcl tfvars dotenv env ini";
const std::string kLogOptions = "--log-file-path --log-format --log-level --log-target";

std::string values(const Completions& c) {
  std::vector<std::string> v;
  for (const Candidate& cand : c.candidates) v.push_back(cand.value);
  return fmt::format("{}", fmt::join(v, " "));
}

TEST(Complete, Candidates) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
    int directive;
  };
  // The last word of each case is the one being typed, and an empty one stands for a cursor after
  // a blank. Directive 0 is expected where file names may follow: for an option's value, after
  // "--", and for version, which has nothing of its own to offer.
  const Case kCases[] = {
      {{""}, "completion config help version", kDirectiveNoFileComp},
      {{"help", "con"}, "config", kDirectiveNoFileComp},
      {{"help", "conf", ""}, "show", kDirectiveNoFileComp},
      {{"help", "bogus", ""}, "", kDirectiveNoFileComp},
      {{"con"}, "config", kDirectiveNoFileComp},
      {{"gen"}, "", kDirectiveNoFileComp},
      {{"config", "show", ""}, kExtensions, kDirectiveNoFileComp},
      {{"conf", "show", "y"}, "yaml yml", kDirectiveNoFileComp},
      {{"-c", "x.yaml", "config", "s"}, "show", kDirectiveNoFileComp},
      {{"generate", "config", "usage", ""}, "json", kDirectiveNoFileComp},
      {{"gen", "doc", ""}, "", kDirectiveNoFileComp},
      {{"--log-"}, kLogOptions, kDirectiveNoFileComp},
      {{"config", "-"},
       "--config -c --help -h --kubeconfig -k " + kLogOptions,
       kDirectiveNoFileComp},
      {{"generate", "config", "env", "--o"}, "--only-config", kDirectiveNoFileComp},
      {{"--config", ""}, "", 0},
      {{"config", "-c", ""}, "", 0},
      {{"--config=pl"}, "", 0},
      {{"version", ""}, "", 0},
      {{"completion", "bash", "--", "-"}, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    // A fresh program for each case, because complete() adds the help command and help flags to
    // the tree it is given.
    auto p = makeProgram();
    Completions got = complete(*p->root, c.words);
    EXPECT_EQ(values(got), c.want);
    EXPECT_EQ(got.directive, c.directive);
  }
}

TEST(Complete, RequestCommands) {
  auto p = makeProgram();
  ASSERT_TRUE(p->run({"__complete", "config", ""}));
  EXPECT_EQ(p->out.str(),
            "show\tDisplay the currently loaded configuration in specified format\n:4\n");
  // Made anew so that the output holds only this request's answer.
  p = makeProgram();
  ASSERT_TRUE(p->run({"__completeNoDesc", "--log-l"}));
  EXPECT_EQ(p->out.str(), "--log-level\n:4\n");
  p = makeProgram();
  ASSERT_TRUE(p->run({"__complete", "--help"}))
      << "options after the request are words, not options";
  EXPECT_EQ(p->out.str(), "--help\thelp for plova-ipam\n:4\n");
}

// A folder with the completion script and a program named plova-ipam on
// PATH: this test binary, which runs the test tree under that name.
class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "bin");
    // The link is resolved here, because /proc/self/exe means whichever process follows it; a link
    // to that path itself would not lead other processes to this binary. The link's name matters
    // too, as the test binary's main acts as the program only when its own name is plova-ipam.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    dir_.path() / "bin" / "plova-ipam");
    // $PATH is left for the shell to expand, and the trailing blank lets the text stand as an
    // assignment in front of a command.
    path_ = "PATH=" + (dir_ / "bin") + ":$PATH ";
  }

  std::string script(std::string_view shell_name) {
    // The script is generated in-process by a separate program object, not by the linked binary.
    auto p = makeProgram();
    EXPECT_TRUE(p->run({"completion", std::string(shell_name)}));
    return p->out.str();
  }

  TempDir dir_;
  std::string path_;
};

// Stands in for an interactive bash: it reads the function's name from the registration, fills the
// COMP_ variables by hand and calls the function. A line ending in a blank gets an extra empty
// word, as read drops it, so the cursor sits on a new word. The bash-completion library is loaded
// only where present, so the script must give the same answers with and without its
// _init_completion.
constexpr std::string_view kBashDriver = R"(
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    source /usr/share/bash-completion/bash_completion
fi
source "$1"
complete -p plova-ipam
fn=$(complete -p plova-ipam | sed -n 's/.*-F \([^ ]*\).*/\1/p')
comp() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<< "$COMP_LINE"
    [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    "$fn" plova-ipam "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "$COMP_LINE|${COMPREPLY[*]}"
}
comp 'plova-ipam con'
comp 'plova-ipam '
comp 'plova-ipam config show '
comp 'plova-ipam compl '
comp 'plova-ipam --log-'
comp 'plova-ipam -c x.yaml conf s'
comp 'plova-ipam generate config usage '
comp 'plova-ipam gen doc '
comp 'plova-ipam --config '
comp 'plova-ipam help config '
)";

TEST_F(Shells, Bash) {
  if (!haveTool("bash")) GTEST_SKIP() << "bash is not installed";
  writeText(dir_.path() / "plova-ipam.bash", script("bash"));
  writeText(dir_.path() / "driver.bash", kBashDriver);
  // The driver receives the script's path as $1.
  auto run = shell(path_ + "bash " + (dir_ / "driver.bash") + " " + (dir_ / "plova-ipam.bash"));
  EXPECT_EQ(run.status, 0);
  // After --config the list is empty because the program answers with no candidates; file names
  // would come from "-o default", which bash does not apply when the function is called directly.
  // For "help config" the script's tables have no candidates, so show comes from the program.
  EXPECT_EQ(run.output,
            "complete -o default -F __start_plova_ipam plova-ipam\n"
            "plova-ipam con|config\n"
            "plova-ipam |completion config help version\n"
            "plova-ipam config show |" +
                kExtensions +
                "\n"
                "plova-ipam compl |bash powershell zsh\n"
                "plova-ipam --log-|" +
                kLogOptions +
                "\n"
                "plova-ipam -c x.yaml conf s|show\n"
                "plova-ipam generate config usage |json\n"
                "plova-ipam gen doc |\n"
                "plova-ipam --config |\n"
                "plova-ipam help config |show\n");
}

constexpr std::string_view kZshDriver = R"zsh(
fpath=("$1" $fpath)
autoload -U compinit
compinit -u -D
print -r -- "registered: $_comps[plova-ipam]"
_describe() { print -rl -- "${candidates[@]}" }
_files() { print -r -- "(files)" }
comp() {
    words=("${(@s: :)1}")  # a trailing blank leaves an empty last word
    CURRENT=${#words}
    print -r -- "== $1"
    _plova-ipam
}
comp 'plova-ipam con'
comp 'plova-ipam config show y'
comp 'plova-ipam --log-'
comp 'plova-ipam generate config usage '
comp 'plova-ipam --config '
comp 'plova-ipam help con'
)zsh";

TEST_F(Shells, Zsh) {
  if (!haveTool("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::filesystem::create_directories(dir_.path() / "functions");
  // compinit picks up files on fpath whose names start with an underscore and reads their first
  // line, so both the file's name and the script's opening line matter for registration.
  writeText(dir_.path() / "functions" / "_plova-ipam", script("zsh"));
  writeText(dir_.path() / "driver.zsh", kZshDriver);
  // The -f option keeps user start-up files out, and HOME points into the temporary folder.
  auto run = shell(path_ + "HOME=" + dir_.path().string() + " zsh -f " + (dir_ / "driver.zsh") +
                   " " + (dir_ / "functions"));
  EXPECT_EQ(run.status, 0);
  // Candidates show as value:description, or the value alone where there is no description, as for
  // yaml. "(files)" after --config shows that directive 0 with no candidates led to _files.
  EXPECT_EQ(run.output,
            "registered: _plova-ipam\n"
            "== plova-ipam con\n"
            "config:Manage configuration options\n"
            "== plova-ipam config show y\n"
            "yaml\n"
            "yml\n"
            "== plova-ipam --log-\n"
            "--log-file-path:Path to log file. Only required if --log-target is set to file.\n"
            "--log-format:Define log format, one of: json, keyvalue, pretty.\n"
            "--log-level:Define minimum log level, one of: trace, debug, info, warning, error.\n"
            "--log-target:Define log output target, one of: stdout, stderr, file.\n"
            "== plova-ipam generate config usage \n"
            "json\n"
            "== plova-ipam --config \n"
            "(files)\n"
            "== plova-ipam help con\n"
            "config:Manage configuration options\n");

  // Sourced after compinit, the script registers itself.
  auto sourced = shell(
      "HOME=" + dir_.path().string() + " zsh -f -c 'autoload -U compinit; compinit -u -D; source " +
      (dir_.path() / "functions" / "_plova-ipam").string() + "; print -r -- $_comps[plova-ipam]'");
  EXPECT_EQ(sourced.status, 0);
  // The registration is read back from _comps, the table in which compinit maps a command to its
  // completion function.
  EXPECT_EQ(sourced.output, "_plova-ipam\n");
}

}  // namespace
}  // namespace plova::cli
