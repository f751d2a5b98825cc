/*
 * Copies the process's variables into a map once, so later lookups and changes work on that copy
 * and leave environ alone. The home folder comes from HOME in the copy, with the password database
 * as the second choice.
 */
#include "lib/kube/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace plova::kube {

Environment Environment::fromProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars_.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::string Environment::get(std::string_view name) const {
  auto it = vars_.find(std::string(name));
  return it == vars_.end() ? std::string() : it->second;
}

std::string Environment::homeDir() const {
  std::string home = get("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it names no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace plova::kube
