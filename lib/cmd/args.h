// Positional argument rules of a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace plova::cmd {

class Command;

// Checks the positional arguments left after flag parsing.
using ArgsRule = std::function<Status(const Command&, const std::vector<std::string>&)>;

// None allowed: "unknown command %q for %q" (the first argument, the command path).
ArgsRule noArgs();
// Anything goes.
ArgsRule arbitraryArgs();
// "accepts at most %d arg(s), received %d".
ArgsRule maximumNArgs(int n);
// "accepts %d arg(s), received %d".
ArgsRule exactArgs(int n);
// "requires at least %d arg(s), only received %d".
ArgsRule minimumNArgs(int n);
// "accepts between %d and %d arg(s), received %d".
ArgsRule rangeArgs(int min, int max);
// Each argument must be one of the command's valid arguments:
// "invalid argument %q for %q".
ArgsRule onlyValidArgs();
// All rules must pass, checked in order.
ArgsRule matchAll(std::vector<ArgsRule> rules);

}  // namespace plova::cmd
