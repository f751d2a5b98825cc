// The process environment behind a function, so tests can give their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plova::config {

// The value of a variable, or nothing when it is unset.
using EnvSource = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
EnvSource processEnv();

// A fixed environment.
EnvSource mapEnv(std::map<std::string, std::string, std::less<>> vars);

// Applies (old, new) pairs left to right without overlapping matches; at
// each position the first pair whose old text matches wins.
std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& pairs);

// Replaces $NAME and ${NAME} by the variable's value (unset is "").
std::string expandEnv(std::string_view text, const EnvSource& env);

}  // namespace plova::config
