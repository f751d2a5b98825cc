// The option parser: flags and positional arguments out of a word list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cmd/flag.h"

namespace plova::cmd {

// The flags one parse can set, by long and by short name. When two flags
// share a name, the one added first wins: add the nearest set first.
class FlagIndex {
 public:
  void add(Flag* flag);
  void add(const std::vector<Flag*>& flags);
  // Lets `-c` stand for `flag` when no flag added so far takes the letter.
  void addShorthandAlias(char c, Flag* flag);
  Flag* byName(std::string_view name) const;
  Flag* byShorthand(char c) const;

 private:
  std::map<std::string, Flag*, std::less<>> long_;
  std::map<char, Flag*> short_;
};

// Sets the flags found in `args` and returns the positional arguments in
// order. Accepted forms: --name=value, --name value, -n value, -nvalue,
// -n=value, grouped short booleans (-abc), --bool and --bool=false; options
// may stand between positional arguments; "--" ends the options and "-"
// alone is positional.
[[nodiscard]] Result<std::vector<std::string>> parseFlags(const FlagIndex& index,
                                                          const std::vector<std::string>& args);

}  // namespace plova::cmd
