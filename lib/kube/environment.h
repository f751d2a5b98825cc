// A snapshot of the process environment, so that configuration loading can
// be run against any set of variables.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace plova::kube {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  static Environment fromProcess();

  // The value, or empty when unset.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return vars_.find(std::string(name)) != vars_.end(); }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  const std::map<std::string, std::string>& vars() const { return vars_; }

  // HOME, or the current user's home from the password database.
  std::string homeDir() const;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace plova::kube
