// A small application of type "tool" on the framework, for tests from the
// outside: its action works for a while so that signals can reach it.
//
//   tool-app [--work=DURATION_MS]      operational: logs "working", waits, prints "done"
//   tool-app version wait MS           non-operational: waits, prints "waited"
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "lib/cmd/args.h"

namespace {

void waitFor(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace plova;
  auto [store, root] = cli::New("tool", true, "", {}, "tool-app");
  root->setUse("tool-app");
  root->setShortHelp("A tool for tests");
  root->setArgs(cmd::maximumNArgs(1));
  cmd::Flag* work = root->flags().addInt("work", "", 0, "Milliseconds of work");
  root->persistentFlags().addString("kubeconfig", "k", "", "Path to a kubeconfig");
  root->setRunE([store = store, work](cmd::Command&, const cmd::Args&) -> Status {
    cli::logger()->warn("working", "setting", store->getString("log-level").value_or("?"));
    waitFor(work->asInt());
    std::cout << "done" << std::endl;
    return {};
  });

  // A slow command inside a framework tree: it stays non-operational.
  cmd::Command* version = root->findChild("version");
  version->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "wait",
      .args = cmd::exactArgs(1),
      .run_e = [](cmd::Command&, const cmd::Args& args) -> Status {
        std::cerr << "waiting" << std::endl;
        waitFor(std::atol(args[0].c_str()));
        std::cout << "waited" << std::endl;
        return {};
      },
  }));
  cli::Run(argc, argv);
  return 0;
}
