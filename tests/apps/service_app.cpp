// A small application of type "service" on the framework, for tests from
// the outside: its root action serves until a signal comes; its persistent
// post-run hook fails when FAIL_POST_RUN is set.
//
//   service-app [--serve=MS]     logs "serving", waits, returns
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cli/cli.h"

int main(int argc, char** argv) {
  using namespace plova;
  auto [store, root] = cli::New("service", true, "", {}, "service-app");
  (void)store;
  root->setUse("service-app");
  root->setShortHelp("A service for tests");
  cmd::Flag* serve = root->flags().addInt("serve", "", 0, "Milliseconds of serving");
  root->setRunE([serve](cmd::Command&, const cmd::Args&) -> Status {
    cli::logger()->warn("serving");
    std::this_thread::sleep_for(std::chrono::milliseconds(serve->asInt()));
    return {};
  });
  root->setPersistentPostRunE([](cmd::Command&, const cmd::Args&) -> Status {
    if (std::getenv("FAIL_POST_RUN") != nullptr) return failf("post-run refused");
    cli::logger()->warn("cleaned up");
    return {};
  });
  cli::Run(argc, argv);
  return 0;
}
