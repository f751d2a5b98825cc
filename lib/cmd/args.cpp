/*
 * Makes the rules that judge a command's positional words. Each factory returns a closure that
 * owns its limits and gives back an empty Status or an error for the first breach. Rules that name
 * the command ask for its path when they run, not when they are made, so they can be created
 * before the command joins a tree.
 */
#include "lib/cmd/args.h"

#include <algorithm>

#include "lib/cmd/command.h"
#include "lib/cmd/quote.h"

namespace plova::cmd {

ArgsRule noArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) {
      return failf("unknown command {} for {}", quote(args.front()), quote(c.commandPath()));
    }
    return {};
  };
}

ArgsRule arbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

ArgsRule maximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    // std::ssize gives a signed count, so the comparison with the int limit does not mix
    // signedness.
    if (std::ssize(args) > n)
      return failf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule exactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (std::ssize(args) != n) return failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule minimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (std::ssize(args) < n) {
      return failf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return {};
  };
}

ArgsRule rangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Status {
    if (std::ssize(args) < min || std::ssize(args) > max) {
      return failf("accepts between {} and {} arg(s), received {}", min, max, args.size());
    }
    return {};
  };
}

ArgsRule onlyValidArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Status {
    const auto& valid = c.validArgs();
    for (const auto& a : args) {
      // The match is exact and case-sensitive. With no valid arguments set the first word already
      // fails, while an empty list passes.
      if (std::find(valid.begin(), valid.end(), a) == valid.end()) {
        return failf("invalid argument {} for {}", quote(a), quote(c.commandPath()));
      }
    }
    return {};
  };
}

ArgsRule matchAll(std::vector<ArgsRule> rules) {
  return
      [rules = std::move(rules)](const Command& c, const std::vector<std::string>& args) -> Status {
        // PLOVA_CHECK returns from the lambda at the first failing rule, so later rules do not
        // run.
        for (const auto& r : rules) PLOVA_CHECK(r(c, args));
        return {};
      };
}

}  // namespace plova::cmd
