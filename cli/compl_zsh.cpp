// The zsh and PowerShell completion scripts: both ask the program for every
// candidate while the user types.
#include <fmt/format.h>

#include "cli/compl.h"

namespace plova::cli {
namespace {

// This is a fmt template: {name}, {request} and {nofile} are filled in, while doubled braces come
// out as single ones. The script runs the typed program with the words up to the cursor. The last
// output line is the directive, and the earlier ones are a value with an optional tab and
// description. Colons in a value are escaped because _describe splits at the first bare one, so
// "a:b", tab, "text" becomes "a\:b:text". File names are offered only without candidates and
// without the nofile bit; a directive that is not a number counts as 0.
constexpr std::string_view kZsh = R"(#compdef {name}
# zsh completion for {name}
#
# Load it with: source <({name} completion zsh)
# or save it as _{name} in a folder of $fpath before compinit runs.

_{name}()
{{
    local -a lines candidates
    local out directive line value desc
    out=$("${{words[1]}}" {request} "${{(@)words[2,CURRENT]}}" 2>/dev/null) || return 1
    lines=("${{(@f)out}}")
    directive=${{lines[-1]#:}}
    [[ $directive == <-> ]] || directive=0
    for line in "${{(@)lines[1,-2]}}"; do
        [[ -z $line ]] && continue
        value=${{line%%$'\t'*}}
        desc=
        [[ $line == *$'\t'* ]] && desc=${{line#*$'\t'}}
        candidates+=("${{value//:/\\:}}${{desc:+:$desc}}")
    done
    if (( ${{#candidates}} )); then
        _describe -t values 'completions' candidates
        return
    fi
    if (( ! (directive & {nofile}) )); then
        _files
    fi
}}

if [[ "${{funcstack[1]}}" == "_{name}" ]]; then
    _{name} "$@"
else
    compdef _{name} {name}
fi
)";

// Doubled braces are literal here too. Any line of the form ":4" sets the directive, and other
// non-empty lines are candidates. An empty word must reach the program as an argument of its own,
// or it would complete the previous word. Text with special characters is quoted, so it's becomes
// 'it''s'.
constexpr std::string_view kPowershell = R"(# powershell completion for {name}
#
# Load it with: {name} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '{name}' -Native -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words up to the cursor; the last one is being typed.
    $elements = @($CommandAst.CommandElements |
        Where-Object {{ $_.Extent.StartOffset -lt $CursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})
    $program = $elements[0]
    $words = @($elements | Select-Object -Skip 1)
    if ($WordToComplete -eq '') {{
        # Older PowerShell versions drop empty arguments of native commands.
        if ($PSVersionTable.PSVersion.Major -lt 7 -or $PSNativeCommandArgumentPassing -eq 'Legacy') {{
            $words += '""'
        }} else {{
            $words += ''
        }}
    }}

    $directive = 0
    $candidates = @()
    foreach ($line in @(& $program {request} @words 2>$null)) {{
        if ($line -match '^:(\d+)$') {{
            $directive = [int]$Matches[1]
        }} elseif ($line -ne '') {{
            $candidates += $line
        }}
    }}
    if ($candidates.Count -eq 0 -and ($directive -band {nofile}) -ne 0) {{
        # Nothing fits and file names do not either.
        return ''
    }}
    foreach ($candidate in $candidates) {{
        $text = $candidate
        if ($text -match '[\s''"`$(){{}};,|&<>@#]') {{
            $text = "'" + ($text -replace "'", "''") + "'"
        }}
        [System.Management.Automation.CompletionResult]::new($text, $candidate, 'ParameterValue', $candidate)
    }}
}}
)";

}  // namespace

std::string zshCompletion(const cmd::Command& root) {
  return fmt::format(kZsh, fmt::arg("name", root.name()), fmt::arg("request", kCompleteCmd),
                     fmt::arg("nofile", kDirectiveNoFileComp));
}

// The request without descriptions is used because the script inserts each output line whole, and
// a description would end up on the command line.
std::string powershellCompletion(const cmd::Command& root) {
  return fmt::format(kPowershell, fmt::arg("name", root.name()),
                     fmt::arg("request", kCompleteNoDescCmd),
                     fmt::arg("nofile", kDirectiveNoFileComp));
}

}  // namespace plova::cli
