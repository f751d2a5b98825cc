/*
 * Exercises the command tree end to end: finding subcommands, parsing flags, checking arguments,
 * hook order, help and version output, and error reporting. Most tests build a fresh Tree, run it
 * through exec with arguments that leave out the program name, and then compare three things: the
 * returned Status, the text in the two string streams, and the log. The log is filled by hooks
 * made with record and recordE, so its order shows which hooks ran and for which command. Running
 * a tree changes it, since flag values, the log and the streams keep what a run left behind, so
 * cases that must not affect each other use separate trees.
 */
#include "lib/cmd/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace plova::cmd {
namespace {

using Log = std::vector<std::string>;

// Records "name:phase(command args)" for every hook that runs.
HookE recordE(Log& log, std::string what) {
  // The log is captured by reference and must outlive each command holding the hook, while the
  // label is copied. The command passed in is the one being executed, not the one that declared
  // the hook, so a hook of "mid" run for "leaf" logs "mid.ppre(leaf a b)".
  return [&log, what](Command& c, const Args& args) -> Status {
    std::string line = what + "(" + c.name();
    for (const auto& a : args) line += " " + a;
    log.push_back(line + ")");
    return {};
  };
}

// Gives the same log line through the hook type that returns nothing. The inner hook's Status can
// be dropped because it is success in every case.
Hook record(Log& log, std::string what) {
  return [&log, what](Command& c, const Args& args) { (void)recordE(log, what)(c, args); };
}

// app [--log-level] [-k kube] [--version]
//   config (conf)       no action
//     show <extension>  exactly one argument
//   run                 leaf with --count
//   secret              hidden
struct Tree {
  // The streams and the log are declared before the root, so they are destroyed after it. The
  // commands refer to them, and a different member order would leave those references dangling
  // during destruction.
  std::ostringstream out, err;
  Log log;
  // The root has no action of its own. Tests that need one add it with setRun, which also changes
  // the usage text by adding the "app [flags]" line.
  std::shared_ptr<Command> root = std::make_shared<Command>(CommandSpec{
      .use = "app",
      .short_help = "An app",
      .long_help = "App does things.\n",
      .version = "1.2.3",
  });
  // Borrowed pointers into the tree. The root keeps the commands and their flags alive, so these
  // must not be used after it is gone.
  Command* config = nullptr;
  Command* show = nullptr;
  Command* run = nullptr;
  Flag* level = nullptr;
  Flag* count = nullptr;

  Tree() {
    root->setOut(out);
    root->setErr(err);
    // Persistent flags of the root are accepted after a subcommand name as well, which several
    // tests rely on.
    level = root->persistentFlags().addString("log-level", "", "info", "Log level");
    root->persistentFlags().addString("kubeconfig", "k", "", "Path to a kubeconfig");
    config = root->addCommand(std::make_shared<Command>(
        CommandSpec{.use = "config", .aliases = {"conf"}, .short_help = "Manage configuration"}));
    show = config->addCommand(std::make_shared<Command>(CommandSpec{
        .use = "show <extension>",
        .short_help = "Display the configuration",
        .args = exactArgs(1),
        .run_e = recordE(log, "show.run"),
    }));
    run = root->addCommand(std::make_shared<Command>(
        CommandSpec{.use = "run [name]", .short_help = "Run it", .run = record(log, "run.run")}));
    // A plain flag, not a persistent one: it belongs to "run" alone.
    count = run->flags().addInt("count", "n", 1, "How often");
    // Still a child that commands() counts, but left out of help listings and availableCommands().
    root->addCommand(std::make_shared<Command>(
        CommandSpec{.use = "secret", .hidden = true, .run = record(log, "secret.run")}));
  }

  Status exec(const Args& args) { return root->execute(args); }
};

// Only one persistent hook of each kind runs, the one found first on the way up from the executed
// command. For "leaf" the pre-run comes from "mid", so "root.ppre" must not appear, while the
// post-run comes from the root because "mid" has none.
TEST(ExecuteTest, HooksRunInOrderWithTheNearestPersistentOnes) {
  Log log;
  auto root = std::make_shared<Command>(CommandSpec{
      .use = "app",
      .persistent_pre_run = record(log, "root.ppre"),
      .persistent_post_run = record(log, "root.ppost"),
  });
  Command* mid = root->addCommand(std::make_shared<Command>(CommandSpec{
      .use = "mid",
      .persistent_pre_run_e = recordE(log, "mid.ppre"),
  }));
  // Both forms of the pre-run hook are set on purpose. The expected log holds only "leaf.pre.e",
  // so the form that returns a Status takes precedence.
  Command* leaf = mid->addCommand(std::make_shared<Command>(CommandSpec{
      .use = "leaf",
      .pre_run_e = recordE(log, "leaf.pre.e"),
      .pre_run = record(log, "leaf.pre.plain"),
      .run_e = recordE(log, "leaf.run"),
      .post_run = record(log, "leaf.post"),
  }));
  root->onInitialize([&log]() -> Status {
    log.push_back("init");
    return {};
  });

  ASSERT_TRUE(root->execute({"mid", "leaf", "a", "b"}));
  EXPECT_EQ(log, (Log{"init", "mid.ppre(leaf a b)", "leaf.pre.e(leaf a b)", "leaf.run(leaf a b)",
                      "leaf.post(leaf a b)", "root.ppost(leaf a b)"}));
  EXPECT_EQ(root->executedCommand(), leaf);
  EXPECT_EQ(leaf->args(), (Args{"a", "b"}));

  // What a graceful shutdown runs: the post-run hooks alone, as above.
  log.clear();
  // The hooks get the arguments remembered from the last execute, which is why "a b" shows up
  // again without being passed here.
  ASSERT_TRUE(leaf->runPostRunHooks());
  EXPECT_EQ(log, (Log{"leaf.post(leaf a b)", "root.ppost(leaf a b)"}));

  // The command's own persistent hook beats its ancestors'.
  log.clear();
  leaf->setPersistentPostRun(record(log, "leaf.ppost"));
  ASSERT_TRUE(leaf->runPostRunHooks());
  EXPECT_EQ(log, (Log{"leaf.post(leaf a b)", "leaf.ppost(leaf a b)"}));
}

// A hook failure is not a usage mistake, so the exact match on the error stream also proves that
// no usage text follows the message.
TEST(ExecuteTest, AFailingHookStopsTheChainWithoutUsage) {
  Log log;
  std::ostringstream out, err;
  auto root = std::make_shared<Command>(CommandSpec{
      .use = "app",
      .pre_run_e = [](Command&, const Args&) -> Status { return failf("not ready"); },
      .run = record(log, "run"),
      .persistent_post_run = record(log, "ppost"),
  });
  root->setOut(out);
  root->setErr(err);
  Status s = root->execute({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not ready");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(err.str(), "Error: not ready\n");

  // A failing own post-run keeps the persistent one from running.
  root->setPreRunE(nullptr);
  root->setPostRunE([](Command&, const Args&) -> Status { return failf("post failed"); });
  EXPECT_FALSE(root->execute({}));
  // The action ran before the post-run failed, so its line is there, but "ppost" is not.
  EXPECT_EQ(log, Log{"run(app)"});
}

TEST(ExecuteTest, FindsSubcommandsPastFlagsAndByAlias) {
  Tree t;
  // The search for a subcommand has to know that both flags take a value. Otherwise "debug" or
  // "kc" would be taken for a command name and "conf" would not be reached.
  ASSERT_TRUE(t.exec({"--log-level", "debug", "-k", "kc", "conf", "show", "yaml"}));
  EXPECT_EQ(t.root->executedCommand(), t.show);
  // The log shows the command's real name, whatever alias was typed to reach it.
  EXPECT_EQ(t.log, Log{"show.run(show yaml)"});
  EXPECT_EQ(t.level->value(), "debug") << "root's persistent flag set through the subcommand";
  EXPECT_TRUE(t.level->changed());
  EXPECT_EQ(t.root->lookupFlag("kubeconfig")->value(), "kc");

  // A word naming no subcommand stays an argument; options between them.
  Tree u;
  // "config" is a subcommand of the root, but "run" has already been chosen and has no such child,
  // so the word is passed on as an argument. The two flags cover both the "--name value" and
  // "--name=value" forms.
  ASSERT_TRUE(u.exec({"run", "config", "--count", "3", "--log-level=warn"}));
  EXPECT_EQ(u.log, Log{"run.run(run config)"});
  EXPECT_EQ(u.count->asInt(), 3);
  EXPECT_EQ(u.level->value(), "warn");
}

TEST(ExecuteTest, InitializersRunAfterParsingAndBeforeTheArgumentCheck) {
  Tree t;
  std::vector<std::string> seen;
  t.root->onInitialize([&]() -> Status {
    seen.push_back(t.level->value());
    return {};
  });
  // Two arguments break the exactly-one rule of "show". The call fails, yet the initializer has
  // already seen "trace", which places it after flag parsing and before the argument check.
  Status s = t.exec({"config", "show", "--log-level", "trace", "a", "b"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(seen, Args{"trace"});

  // Help, version and commands without an action do not reach them.
  for (const Args& args : {Args{"--help"}, Args{"--version"}, Args{"config"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree v;
    bool ran = false;
    v.root->onInitialize([&]() -> Status {
      ran = true;
      return {};
    });
    ASSERT_TRUE(v.exec(args));
    EXPECT_FALSE(ran);
  }

  Tree w;
  w.root->onInitialize([]() -> Status { return failf("no config"); });
  // A failing initializer ends the run with its own error before the action is called.
  Status f = w.exec({"run"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no config");
  EXPECT_TRUE(w.log.empty());
}

TEST(ExecuteTest, UsageErrorsPrintErrorAndUsageUnlessSilenced) {
  struct Case {
    Args args;
    std::string error;
    std::string usage_of;
  };
  // Each row names the command whose usage must be printed. That is the deepest command found
  // before the mistake, so a bad flag after "run" shows the usage of "run", and an unknown first
  // word shows that of the root.
  const Case cases[] = {
      {{"run", "--bogus"}, "unknown flag: --bogus", "app run [name] [flags]"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x", "app run [name] [flags]"},
      {{"run", "--count"}, "flag needs an argument: --count", "app run [name] [flags]"},
      {{"run", "-n", "many"},
       R"(invalid argument "many" for "-n, --count" flag: "many" is not an integer)",
       "app run [name] [flags]"},
      {{"bogus"}, R"(unknown command "bogus" for "app")", "app [flags]"},
      {{"config", "show"}, "accepts 1 arg(s), received 0", "app config show <extension> [flags]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Tree t;
    // With an action the root's usage begins with "app [flags]", as the "bogus" row expects. The
    // action must still not run in any row.
    t.root->setRun(record(t.log, "root.run"));
    Status s = t.exec(c.args);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_TRUE(t.out.str().empty());
    // Calling rfind with position 0 can only match at the start, so this is a prefix test. The
    // flag listing that follows the usage line is left unchecked here.
    EXPECT_EQ(t.err.str().rfind("Error: " + c.error + "\nUsage:\n  " + c.usage_of + "\n", 0), 0u)
        << t.err.str();
    EXPECT_TRUE(t.log.empty());
  }

  Tree quiet;
  quiet.root->setSilenceErrors();
  // The flag error arises in "run", but the setting on the root applies to it too. Only the error
  // line goes away; the usage is still printed.
  EXPECT_FALSE(quiet.exec({"run", "--bogus"}));
  EXPECT_EQ(quiet.err.str().rfind("Usage:", 0), 0u) << "errors silenced at the root for all";

  // Empties the stream, so the last check sees only what the next run writes.
  quiet.err.str("");
  quiet.run->setSilenceUsage();
  EXPECT_FALSE(quiet.exec({"run", "--bogus"}));
  EXPECT_EQ(quiet.err.str(), "");
}

TEST(ArgsRuleTest, Rules) {
  auto root = std::make_shared<Command>(CommandSpec{.use = "app"});
  Command* parent = root->addCommand(std::make_shared<Command>(CommandSpec{.use = "compl"}));
  Command* leaf = parent->addCommand(std::make_shared<Command>(CommandSpec{.use = "bash"}));
  // The list alone restricts nothing. The "default on a leaf" row accepts "x" and "y" although
  // neither is in it; only a rule containing onlyValidArgs() consults it.
  leaf->setValidArgs({"json", "yaml"});
  struct Case {
    const char* name;
    Command* cmd;
    ArgsRule rule;
    Args args;
    std::string want;  // empty: accepted
  };
  // A null rule stands for the default, which depends on the command: with subcommands an extra
  // word is reported as an unknown command, on a leaf anything is accepted. When several words are
  // refused, as with "x" and "y" under noArgs(), the message names the first.
  const Case cases[] = {
      {"none", leaf, noArgs(), {}, ""},
      {"none with one", parent, noArgs(), {"x", "y"}, R"(unknown command "x" for "app compl")"},
      {"default with subcommands",
       parent,
       nullptr,
       {"x"},
       R"(unknown command "x" for "app compl")"},
      {"default on a leaf", leaf, nullptr, {"x", "y"}, ""},
      {"any", parent, arbitraryArgs(), {"x", "y"}, ""},
      {"at most 1", leaf, maximumNArgs(1), {"x"}, ""},
      {"at most 1 of 2", leaf, maximumNArgs(1), {"x", "y"}, "accepts at most 1 arg(s), received 2"},
      {"exactly 1 of 0", leaf, exactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {"exactly 1 of 2", leaf, exactArgs(1), {"x", "y"}, "accepts 1 arg(s), received 2"},
      {"at least 2 of 1",
       leaf,
       minimumNArgs(2),
       {"x"},
       "requires at least 2 arg(s), only received 1"},
      {"range 1-2 of 3",
       leaf,
       rangeArgs(1, 2),
       {"x", "y", "z"},
       "accepts between 1 and 2 arg(s), received 3"},
      {"range 1-2 of 2", leaf, rangeArgs(1, 2), {"x", "y"}, ""},
      {"valid", leaf, matchAll({exactArgs(1), onlyValidArgs()}), {"yaml"}, ""},
      {"not valid",
       leaf,
       matchAll({exactArgs(1), onlyValidArgs()}),
       {"xml"},
       R"(invalid argument "xml" for "app compl bash")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands are shared by all rows, so each row sets its rule anew, and a null one brings
    // the default back.
    c.cmd->setArgs(c.rule);
    Status s = c.cmd->validateArgs(c.args);
    // The error may be read only when the Status is a failure, so success is mapped to the empty
    // string the table uses for it.
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
}

TEST(ExecuteTest, VersionFlag) {
  for (const Args& args : {Args{"--version"}, Args{"-v"}, Args{"--log-level", "x", "-v"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree t;
    // Both hooks are there to show that the version request is answered before any of them could
    // run.
    t.root->setPersistentPreRun(record(t.log, "ppre"));
    t.root->setRun(record(t.log, "run"));
    ASSERT_TRUE(t.exec(args));
    EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
    EXPECT_TRUE(t.log.empty()) << "nothing else runs";
  }

  // The root's own -v wins; --version still works and its listing has no -v.
  Tree t;
  t.root->setRun(record(t.log, "run"));
  // Declared before the first run, so the shorthand is already taken when the version flag is set
  // up.
  Flag* verbose = t.root->flags().addBool("verbose", "v", false, "Talk more");
  ASSERT_TRUE(t.exec({"-v"}));
  EXPECT_TRUE(verbose->asBool());
  EXPECT_EQ(t.log, Log{"run(app)"});
  ASSERT_TRUE(t.exec({"--version"}));
  // The earlier "-v" run wrote nothing to the stream, so the version line stands alone.
  EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
  EXPECT_NE(t.root->usageString().find("      --version "), std::string::npos);
  EXPECT_EQ(t.root->usageString().find("-v, --version"), std::string::npos);

  // Subcommands have no --version.
  Tree s;
  // The version flag belongs to the root only, unlike the root's persistent flags, so "run"
  // rejects it.
  Status err = s.exec({"run", "--version"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unknown flag: --version");

  Tree custom;
  custom.root->setDisplayName("The App");
  EXPECT_EQ(custom.root->versionText(), "The App version 1.2.3\n");
  // The template replaces the whole line, including the display name set just above.
  custom.root->setVersionTemplate([](const Command& c) { return "v" + c.version() + "\n"; });
  EXPECT_EQ(custom.root->versionText(), "v1.2.3\n");
}

TEST(HelpTest, HelpTextLayout) {
  Tree t;
  t.root->setRun(record(t.log, "run"));
  ASSERT_TRUE(t.exec({"-h"}));
  EXPECT_TRUE(t.log.empty());
  // The long help opens the text because the root has one. The "help" command and the "--help" and
  // "--version" flags were never declared by Tree; they are added for the run. The hidden "secret"
  // is missing from the list.
  EXPECT_EQ(t.out.str(),
            "App does things.\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  config  Manage configuration\n"
            "  help    Help about any command\n"
            "  run     Run it\n"
            "\n"
            "Flags:\n"
            "  -h, --help                help for app\n"
            "  -k, --kubeconfig string   Path to a kubeconfig\n"
            "      --log-level string    Log level (default \"info\")\n"
            "      --version             version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  Tree sub;
  sub.config->setExample("  app conf show yaml");
  // The command is reached by its alias, but the usage shows its real path. It has no long help,
  // so the short one is used, and no action, so there is no "[flags]" usage line. The root's
  // persistent flags move to a section of their own.
  ASSERT_TRUE(sub.exec({"conf", "--help"}));
  EXPECT_EQ(sub.out.str(),
            "Manage configuration\n"
            "\n"
            "Usage:\n"
            "  app config [command]\n"
            "\n"
            "Aliases:\n"
            "  config, conf\n"
            "\n"
            "Examples:\n"
            "  app conf show yaml\n"
            "\n"
            "Available Commands:\n"
            "  show  Display the configuration\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for config\n"
            "\n"
            "Global Flags:\n"
            "  -k, --kubeconfig string   Path to a kubeconfig\n"
            "      --log-level string    Log level (default \"info\")\n"
            "\n"
            "Use \"app config [command] --help\" for more information about a command.\n");

  // A command without an action shows the same help when run.
  Tree bare;
  // The same example as above, so that both outputs can be compared whole.
  bare.config->setExample("  app conf show yaml");
  ASSERT_TRUE(bare.exec({"config"}));
  EXPECT_EQ(bare.out.str(), sub.out.str());
}

TEST(HelpTest, HelpCommand) {
  // help <path> prints what <path> --help prints; help alone, the root's.
  struct Case {
    Args help;
    Args flag;
  };
  // The path is followed as far as it matches: "help config bogus" stops at "config" and shows its
  // help.
  const Case cases[] = {
      {{"help", "config"}, {"config", "--help"}},
      {{"help", "conf", "show"}, {"config", "show", "-h"}},
      {{"help", "config", "bogus"}, {"config", "-h"}},
      {{"help"}, {"--help"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.help));
    // Separate trees keep the streams and flag values of one call out of the other.
    Tree by_command, by_flag;
    ASSERT_TRUE(by_command.exec(c.help));
    ASSERT_TRUE(by_flag.exec(c.flag));
    EXPECT_EQ(by_command.out.str(), by_flag.out.str());
    // Two empty outputs would also be equal, so this makes sure that help was really printed.
    EXPECT_NE(by_command.out.str().find("Usage:"), std::string::npos);
    EXPECT_EQ(by_command.err.str(), "");
  }

  Tree t;
  ASSERT_TRUE(t.exec({"help", "help"}));
  EXPECT_EQ(t.out.str().rfind("Help provides help for any command in the application.\n"
                              "Simply type app help [path to command] for full details.\n\n"
                              "Usage:\n  app help [command] [flags]\n",
                              0),
            0u)
      << t.out.str();
  // The command can be found now because the run above added it; a tree that has not been executed
  // has no "help" child.
  ASSERT_NE(t.root->findChild("help"), nullptr);
  EXPECT_TRUE(t.root->findChild("help")->isHelpCommand());
  EXPECT_FALSE(t.config->isHelpCommand());

  // An unknown topic is reported with the root's usage, not as a failure.
  Tree unknown;
  // Here the very first word matches nothing, unlike "help config bogus" above. The call still
  // succeeds, and the text goes to the error stream.
  ASSERT_TRUE(unknown.exec({"help", "bogus", "x"}));
  EXPECT_EQ(unknown.out.str(), "");
  EXPECT_EQ(unknown.err.str(),
            "Unknown help topic [\"bogus\" \"x\"]\n" + unknown.root->usageString());

  // An application's own help command stays; a root without subcommands
  // gets none.
  Tree own;
  Command* mine = own.root->addCommand(
      std::make_shared<Command>(CommandSpec{.use = "help", .run = record(own.log, "mine")}));
  ASSERT_TRUE(own.exec({"help", "config"}));
  EXPECT_EQ(own.log, Log{"mine(help config)"});
  EXPECT_FALSE(mine->isHelpCommand());
  // The three visible and hidden children plus the application's own "help", so no second one was
  // added.
  EXPECT_EQ(own.root->commands().size(), 4u);
  auto single =
      std::make_shared<Command>(CommandSpec{.use = "solo", .run = [](Command&, const Args&) {}});
  ASSERT_TRUE(single->execute({}));
  EXPECT_FALSE(single->hasSubCommands());
}

TEST(TreeTest, WhatGeneratorsWalk) {
  Tree t;
  EXPECT_EQ(t.show->name(), "show");
  EXPECT_EQ(t.show->commandPath(), "app config show");
  EXPECT_EQ(t.show->useLine(), "app config show <extension> [flags]");
  EXPECT_EQ(t.show->parent(), t.config);
  EXPECT_EQ(&t.show->root(), t.root.get());
  EXPECT_EQ(t.root->findChild("conf"), t.config);
  // Names and aliases must match in full; a prefix is not enough.
  EXPECT_EQ(t.root->findChild("sho"), nullptr);

  std::vector<std::string> names;
  for (const Command* c : t.root->availableCommands()) names.push_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "run"})) << "sorted, hidden left out";
  // The hidden command is counted. Nothing has been executed yet, so there is no generated "help"
  // among them.
  EXPECT_EQ(t.root->commands().size(), 3u);

  std::vector<std::string> inherited;
  for (const Flag* f : t.run->inheritedFlags()) inherited.push_back(f->name());
  EXPECT_EQ(inherited, (std::vector<std::string>{"kubeconfig", "log-level"}));
  ASSERT_EQ(t.run->localFlags().size(), 1u);
  EXPECT_EQ(t.run->lookupFlag("log-level"), t.level);

  // A subcommand's persistent flag shadows the root's in its subtree only.
  Flag* mine = t.config->persistentFlags().addString("log-level", "", "", "");
  EXPECT_EQ(t.show->lookupFlag("log-level"), mine);
  EXPECT_EQ(t.run->lookupFlag("log-level"), t.level);
  // The flag takes "x" as its value, which leaves "y" as the single argument that "show" requires.
  ASSERT_TRUE(t.exec({"config", "show", "--log-level", "x", "y"}));
  EXPECT_EQ(mine->value(), "x");
  EXPECT_FALSE(t.level->changed());
}

TEST(ExecuteTest, StreamsComeFromTheNearestCommandThatSetsThem) {
  Tree t;
  std::ostringstream own;
  t.run->setOut(own);
  ASSERT_TRUE(t.exec({"run", "--help"}));
  EXPECT_TRUE(t.out.str().empty());
  EXPECT_EQ(own.str().rfind("Run it\n\nUsage:\n  app run [name] [flags]\n", 0), 0u) << own.str();
  // The addresses are compared: "show" sets no stream, so it must return the very object given to
  // the root.
  EXPECT_EQ(&t.show->out(), &t.out);
}

TEST(ExecuteTest, RequiredFlagsAndDisabledFlagParsing) {
  Tree t;
  t.count->setRequired();
  Status s = t.exec({"run"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(required flag(s) "count" not set)");
  // Setting the flag by its shorthand satisfies the requirement as well.
  ASSERT_TRUE(t.exec({"run", "-n", "2"}));

  // Added after the tree has already been executed, and still found by the next run.
  Command* raw = t.root->addCommand(std::make_shared<Command>(CommandSpec{
      .use = "__complete",
      .hidden = true,
      .disable_flag_parsing = true,
      .run = record(t.log, "complete"),
  }));
  // "--cou" is no known flag and would normally be an error. With parsing disabled it reaches the
  // action untouched, as an ordinary argument.
  ASSERT_TRUE(t.exec({"__complete", "run", "--cou"}));
  EXPECT_EQ(t.root->executedCommand(), raw);
  EXPECT_EQ(t.log.back(), "complete(__complete run --cou)");
}

}  // namespace
}  // namespace plova::cmd
