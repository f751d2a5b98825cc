/*
 * Turns a word list into flag settings and positional arguments. parseFlags() walks the words
 * once, looks options up in a FlagIndex and hands their text to setFlag(), which stores it through
 * the Flag and words a failure. The first error ends the walk, and flags set before it keep their
 * new values.
 */
#include "lib/cmd/parse.h"

#include "lib/cmd/quote.h"

namespace plova::cmd {
namespace {

std::string displayName(const Flag& f) {
  if (f.shorthand() != '\0') return fmt::format("-{}, --{}", f.shorthand(), f.name());
  return "--" + f.name();
}

// Puts the refused text and the flag's names before the cause: invalid argument "abc" for "-k,
// --count" flag.
Status setFlag(Flag& f, std::string_view value) {
  Status s = f.set(value);
  if (!s) {
    return fail(
        Error::wrapping(s.error(), fmt::format("invalid argument {} for {} flag: {}", quote(value),
                                               quote(displayName(f)), s.error().message())));
  }
  return {};
}

}  // namespace

void FlagIndex::add(Flag* flag) {
  // try_emplace leaves an existing entry alone, which makes the first flag win. Long and short
  // names are claimed separately.
  long_.try_emplace(flag->name(), flag);
  if (flag->shorthand() != '\0') short_.try_emplace(flag->shorthand(), flag);
}

void FlagIndex::add(const std::vector<Flag*>& flags) {
  for (Flag* f : flags) add(f);
}

void FlagIndex::addShorthandAlias(char c, Flag* flag) { short_.try_emplace(c, flag); }

Flag* FlagIndex::byName(std::string_view name) const {
  auto it = long_.find(name);
  return it == long_.end() ? nullptr : it->second;
}

Flag* FlagIndex::byShorthand(char c) const {
  auto it = short_.find(c);
  return it == short_.end() ? nullptr : it->second;
}

Result<std::vector<std::string>> parseFlags(const FlagIndex& index,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The + 1 skips the separator itself; what follows is copied even if it looks like an
      // option.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg[1] == '-') {
      // The body has at least one character because a bare "--" was handled above, so front() is
      // valid.
      std::string_view body = std::string_view(arg).substr(2);
      if (body.front() == '-' || body.front() == '=') return failf("bad flag syntax: {}", arg);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = index.byName(name);
      if (f == nullptr) return failf("unknown flag: --{}", name);
      if (eq != std::string_view::npos) {
        PLOVA_CHECK(setFlag(*f, body.substr(eq + 1)));
      } else if (f->takesNoValue()) {
        PLOVA_CHECK(setFlag(*f, "true"));
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, and ++i keeps the loop from reading it
        // again: "--name --count" sets name to "--count".
        PLOVA_CHECK(setFlag(*f, args[++i]));
      } else {
        return failf("flag needs an argument: --{}", name);
      }
      continue;
    }
    std::string_view shorts = std::string_view(arg).substr(1);
    // Each round handles one letter. In "-abk7", a and b become true, then k takes "7" and ends
    // the word.
    while (!shorts.empty()) {
      char c = shorts.front();
      Flag* f = index.byShorthand(c);
      if (f == nullptr) return failf("unknown shorthand flag: '{}' in {}", c, arg);
      // This comes before the boolean case so that "-a=false" passes "false" to the flag and does
      // not look up '=' as a letter.
      if (shorts.size() > 1 && shorts[1] == '=') {
        PLOVA_CHECK(setFlag(*f, shorts.substr(2)));
        break;
      }
      if (f->takesNoValue()) {
        PLOVA_CHECK(setFlag(*f, "true"));
        shorts.remove_prefix(1);
        continue;
      }
      if (shorts.size() > 1) {
        PLOVA_CHECK(setFlag(*f, shorts.substr(1)));
      } else if (i + 1 < args.size()) {
        PLOVA_CHECK(setFlag(*f, args[++i]));
      } else {
        return failf("flag needs an argument: '{}' in {}", c, arg);
      }
      break;
    }
  }
  return positional;
}

}  // namespace plova::cmd
