// The hidden generate doc tree: the command reference as man pages or
// Markdown files, one per visible command.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cmd/command.h"

namespace plova::cli {

// The owner named in the man pages' notice, fixed by the build.
extern const std::string_view kDocOwner;

// The header shared by every man page of one run.
struct ManHeader {
  std::string title;
  std::string section = "1";
  std::string date;  // "Dec 2026"
  std::string source;
  std::string manual = "System Manager's Manual";
};

// A calendar day read from an RFC 2822 date.
struct DocDate {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
};

// generate doc with manpage (alias man) and markdown (alias md).
std::shared_ptr<cmd::Command> newGenDocCmd();

// Registers --year and --current-date on manpage, defaulting to now.
void initGenDoc(cmd::Command& manpage);

// "Sun, 13 Dec 2026 23:01:25 +0000" in the local zone.
std::string rfc2822(std::time_t t);
// The day of a date in that form; any other text fails naming the form.
[[nodiscard]] Result<DocDate> parseRfc2822(std::string_view text);
// "Dec 2026".
std::string monthYear(const DocDate& date);
// "13-Dec-2026".
std::string dayMonthYear(const DocDate& date);
// `year`, or "<year>-<current>" when they differ.
std::string yearText(int year, int current);

// One page for `c`.
std::string manPage(cmd::Command& c, const ManHeader& header);
std::string markdownPage(cmd::Command& c, std::string_view day);

// Writes the pages of `root` and of every visible command below it into
// `dir` (which must exist), subcommands before their parent. The first
// failure stops the walk; pages written stay.
[[nodiscard]] Status genManTree(cmd::Command& root, const std::filesystem::path& dir,
                                const ManHeader& header);
[[nodiscard]] Status genMarkdownTree(cmd::Command& root, const std::filesystem::path& dir,
                                     std::string_view day);

}  // namespace plova::cli
