// The bash completion script: the command tree in case tables, the program
// asked only for what the tree cannot tell (option values, commands
// without fixed candidates).
#include <fmt/format.h>

#include <functional>

#include "cli/compl.h"

namespace plova::cli {
namespace {

// A word in single quotes for the shell.
std::string sq(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added
      // and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string sqList(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // The blank goes between words only, so the result fits straight into a bash array literal
    // such as subs=('bash' 'zsh').
    if (!out.empty()) out += ' ';
    out += sq(w);
  }
  return out;
}

// The root's name as part of a function name.
std::string ident(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Limited to what a shell function name can portably hold: plova-ipam becomes plova_ipam,
    // which gives the function __start_plova_ipam.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

void forEach(cmd::Command& c, const std::function<void(cmd::Command&)>& visit) {
  // The parent is visited before its children. The walk takes commands() and not
  // availableCommands(), so a command that is not offered still gets its tables and can be
  // followed once typed.
  visit(c);
  for (cmd::Command* sub : c.commands()) forEach(*sub, visit);
}

std::string infoCase(cmd::Command& c) {
  // Has to run before the flags are collected, or --help and -h would be missing from the lists.
  c.initDefaultHelpFlag();
  std::vector<cmd::Flag*> all = c.localFlags();
  for (cmd::Flag* f : c.inheritedFlags()) all.push_back(f);
  cmd::sortByName(all);
  std::vector<std::string> subs, flags, vflags;
  for (const cmd::Command* sub : c.availableCommands()) subs.push_back(sub->name());
  for (const cmd::Flag* f : all) {
    std::vector<std::string> names = {"--" + f->name()};
    if (f->shorthand() != '\0') names.push_back(std::string{'-', f->shorthand()});
    // A hidden option is not offered, but if it takes a value it still goes into vflags, so that
    // the script skips that value when someone types the option. An option such as --config with
    // the letter c puts both --config and -c in each list.
    if (!f->hidden()) flags.insert(flags.end(), names.begin(), names.end());
    if (!f->takesNoValue()) vflags.insert(vflags.end(), names.begin(), names.end());
  }
  // The branch is keyed by the full command path, such as 'plova-ipam config', which the script
  // rebuilds by appending one child name at a time.
  std::string out = "        " + sq(c.commandPath()) + ")\n";
  // Empty lists can be left out because the script's info function clears all four arrays before
  // its case.
  if (!subs.empty()) out += "            subs=(" + sqList(subs) + ")\n";
  if (!flags.empty()) out += "            flags=(" + sqList(flags) + ")\n";
  if (!vflags.empty()) out += "            vflags=(" + sqList(vflags) + ")\n";
  if (!c.validArgs().empty()) out += "            vargs=(" + sqList(c.validArgs()) + ")\n";
  return out + "            ;;\n";
}

std::string childCases(const cmd::Command& c) {
  std::string out;
  for (const cmd::Command* sub : c.commands()) {
    // Each alias becomes a further pattern of the same branch, which prints the command's real
    // name: 'plova-ipam|completion'|'plova-ipam|compl' prints completion. The script's path is
    // therefore made of real names only, and infoCase needs one branch per command.
    std::string patterns = sq(c.commandPath() + "|" + sub->name());
    // g++ 12 at -O3 reports a false -Wrestrict inside std::string's operator+
    // (clang has no such warning).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    for (const std::string& alias : sub->aliases())
      patterns += "|" + sq(c.commandPath() + "|" + alias);
#pragma GCC diagnostic pop
    out += "        " + patterns + ") printf '%s\\n' " + sq(sub->name()) + " ;;\n";
  }
  return out;
}

// A fmt format string: doubled braces come out as single shell braces, and single ones are the
// places filled by bashCompletion. The start function walks the words before the cursor. For
// "plova-ipam -c x.yaml conf s", -c is in vflags, so x.yaml is skipped; conf then names the child
// config, and s is matched against that command's subcommands. If the word being typed is itself
// an option's value, or the command has no fixed candidates, the program is asked instead. A word
// that names no child counts as an argument, and after it no further child is looked for.
constexpr std::string_view kTemplate =
    R"(# bash completion for {name}                           -*- shell-script -*-
#
# Load it with: source <({name} completion bash)

# Sets subs, flags, vflags (options that take a value) and vargs (fixed
# arguments) for the command path in $1.
__{id}_info()
{{
    subs=() flags=() vflags=() vargs=()
    case "$1" in
{info}    esac
}}

# Prints the subcommand of the command path $1 that the word $2 names.
__{id}_child()
{{
    case "$1|$2" in
{children}    esac
}}

__{id}_in()
{{
    local word=$1 x
    shift
    for x; do
        [[ $x == "$word" ]] && return 0
    done
    return 1
}}

# Asks the program for the candidates of the words typed so far; its last
# line is ":" and the directive.
__{id}_request()
{{
    local out directive line
    out=$("${{words[0]}}" {request} "${{words[@]:1:cword}}" 2>/dev/null) || return 0
    directive=${{out##*$'\n'}}
    if [[ $directive == "$out" ]]; then
        out=
    else
        out=${{out%$'\n'*}}
    fi
    directive=${{directive#:}}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done <<< "$out"
    if (( directive & {nofile} )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}}

__start_{id}()
{{
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n =: || return
    else
        words=("${{COMP_WORDS[@]}}")
        cword=$COMP_CWORD
        cur=${{COMP_WORDS[COMP_CWORD]}}
    fi

    local path={root} word child i positionals=0 options_ended=0
    local -a subs flags vflags vargs cands
    __{id}_info "$path"
    for (( i = 1; i < cword; i++ )); do
        word=${{words[i]}}
        if (( options_ended )); then
            positionals=$(( positionals + 1 ))
            continue
        fi
        if [[ $word == -- ]]; then
            options_ended=1
            continue
        fi
        if [[ $word == -?* ]]; then
            if [[ $word != *=* ]] && __{id}_in "$word" "${{vflags[@]}}"; then
                if (( i + 1 == cword )); then
                    __{id}_request
                    return
                fi
                i=$(( i + 1 ))
            fi
            continue
        fi
        child=
        if (( positionals == 0 )); then
            child=$(__{id}_child "$path" "$word")
        fi
        if [[ -n $child ]]; then
            path="$path $child"
            __{id}_info "$path"
        else
            positionals=$(( positionals + 1 ))
        fi
    done

    if [[ $cur == -* ]] && (( ! options_ended )); then
        if [[ $cur == *=* ]]; then
            __{id}_request
            return
        fi
        COMPREPLY=($(compgen -W "${{flags[*]}}" -- "$cur"))
        compopt +o default 2>/dev/null
        return 0
    fi
    cands=("${{vargs[@]}}")
    if (( positionals == 0 )); then
        cands=("${{subs[@]}}" "${{vargs[@]}}")
    fi
    if (( ${{#cands[@]}} )); then
        COMPREPLY=($(compgen -W "${{cands[*]}}" -- "$cur"))
        compopt +o default 2>/dev/null
        return 0
    fi
    __{id}_request
}}

complete -o default -F __start_{id} {qname}

# ex: ts=4 sw=4 et filetype=sh
)";

}  // namespace

std::string bashCompletion(cmd::Command& root) {
  // Adds the help command before the walk, so that it gets its own branches in both tables.
  root.initDefaultHelpCmd();
  std::string info;
  std::string children;
  // One walk fills both tables. They reach the template as arguments, so braces inside them are
  // copied and not read as places to fill.
  forEach(root, [&](cmd::Command& c) {
    info += infoCase(c);
    children += childCases(c);
  });
  // The name goes in three forms: plain in the script's comments, reduced by ident for function
  // names, and quoted where the shell reads it as a word.
  return fmt::format(kTemplate, fmt::arg("name", root.name()), fmt::arg("id", ident(root.name())),
                     fmt::arg("info", info), fmt::arg("children", children),
                     fmt::arg("request", kCompleteNoDescCmd),
                     fmt::arg("nofile", kDirectiveNoFileComp), fmt::arg("root", sq(root.name())),
                     fmt::arg("qname", sq(root.name())));
}

}  // namespace plova::cli
