/*
 * Renders a command tree as roff man pages or Markdown and writes one file per documented command.
 * A run handler turns its directory argument and the dates into a header or a day text, then
 * starts a walk over the whole program from the root. For each command the walk builds the full
 * page in memory and writes it under a name derived from the command path. Cross references go
 * through the same name helpers and the same filter of subcommands as the walk, so links and files
 * agree. The default of --current-date is produced by the formatter and read back by the parser,
 * so these two must keep the same layout.
 */
#include "cli/gen_doc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "lib/cmd/quote.h"

#ifndef PLOVA_DOC_OWNER
#error "PLOVA_DOC_OWNER must be defined by the build"
#endif

namespace plova::cli {

const std::string_view kDocOwner = PLOVA_DOC_OWNER;

namespace {

// Indexed by tm_wday, which counts from 0 for Sunday, so the order matters.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Indexed from 0 like tm_mon. DocDate counts months from 1, so its users subtract one.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Shown in parse errors; its length, 31 characters, is also the exact length a date must have.
constexpr std::string_view kRfc2822Layout = "Mon, 02 Jan 2006 15:04:05 -0700";

// localtime_r fills the caller's own struct instead of the static one that localtime shares
// between calls.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Reads exactly n decimal digits from pos, with no sign or blank allowed. There is no bounds
// check, so the caller must know that pos + n lies within s. On failure value holds the digits
// read so far.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The month must be 1 to 12, as it indexes the table. Century years are leap only when divisible
// by 400: February has 29 days in 2000 and 28 in 1900.
int daysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Text for roff: backslashes and minus signs escaped, a leading control
// character neutralised on every line.
std::string roff(std::string_view text) {
  std::string out;
  // Starts true because the first character of the text also begins an output line.
  bool line_start = true;
  for (char c : text) {
    // A line that begins with a dot or an apostrophe would be read as a request and vanish from
    // the page. The zero-width \& in front makes it ordinary text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// An argument of a roff request, in double quotes.
std::string roffArg(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A bare quote would end the argument early, so the named glyph stands in for it. Line breaks
    // are dropped further down because a request ends with its line.
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c != '\n') {
      out += c;
    }
  }
  return out + "\"";
}

// Text made only of blanks, tabs and line breaks gives an empty string.
std::string trimRight(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\n");
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

// Paragraphs at empty lines; the author's line breaks kept within them.
std::string roffParagraphs(std::string_view text) {
  std::string out;
  std::string para;
  // Does nothing without collected lines, so several empty lines in a row still make one paragraph
  // break.
  auto flush = [&]() {
    if (para.empty()) return;
    out += ".PP\n" + para;
    para.clear();
  };
  std::string body = trimRight(text);
  std::size_t start = 0;
  // An empty body still gets one pass, which finds a blank line and adds nothing. "a\nb\n\nc"
  // becomes .PP, a, .br, b, .PP, c, each on its own line.
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    std::string_view line = std::string_view(body).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      flush();
    } else {
      // Without .br roff would fill the lines of a paragraph together.
      if (!para.empty()) para += ".br\n";
      para += roff(line) + "\n";
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  flush();
  return out;
}

// The text directly follows the flag name: --help[=false] for a bool, whose value may be omitted,
// --name="x" for a string and --year=2026 for the rest.
std::string manFlagDefault(const cmd::Flag& f) {
  switch (f.type()) {
    case cmd::FlagType::kBool:
      return "[=" + f.defValue() + "]";
    case cmd::FlagType::kString:
      return "=\"" + f.defValue() + "\"";
    default:
      return "=" + f.defValue();
  }
}

std::string manFlags(const std::vector<cmd::Flag*>& flags) {
  std::string out;
  for (const cmd::Flag* f : flags) {
    if (f->hidden()) continue;
    // .TP takes the next line as the tag and the one after it as the indented body, so each flag
    // must give exactly this sequence.
    out += ".TP\n";
    if (f->shorthand() != '\0') out += fmt::format("\\fB\\-{}\\fP, ", f->shorthand());
    out += "\\fB\\-\\-" + roff(f->name()) + "\\fP" + roff(manFlagDefault(*f)) + "\n";
    // A single blank replaces an empty usage text, so the tag still has a body line and the next
    // .TP is not reached without one.
    out += roff(f->usage().empty() ? " " : f->usage()) + "\n";
  }
  return out;
}

// Guards the section headings: a command whose flags are all hidden gets no empty section.
bool anyVisible(const std::vector<cmd::Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const cmd::Flag* f) { return !f->hidden(); });
}

// With '-' the path "plova-ipam config show" becomes "plova-ipam-config-show".
std::string joined(const cmd::Command& c, char sep) {
  std::string path = c.commandPath();
  std::replace(path.begin(), path.end(), ' ', sep);
  return path;
}

std::string manFileName(const cmd::Command& c, const ManHeader& header) {
  return joined(c, '-') + "." + header.section;
}

std::string mdFileName(const cmd::Command& c) { return joined(c, '_') + ".md"; }

Status writeFile(const std::filesystem::path& path, std::string_view text) {
  // An existing page is truncated and replaced. The mode 0666 is narrowed by the process's umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errnoError("open", path.string(), errno));
  Status status;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      status = fail(errnoError("write", path.string(), errno));
      break;
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed on every path past open, but a close error is reported only if no
  // write failed before, so the first cause is kept.
  if (::close(fd) != 0 && status) status = fail(errnoError("close", path.string(), errno));
  return status;
}

// The subcommands that get a page: the visible ones without the built-in help.
std::vector<cmd::Command*> documented(const cmd::Command& c) {
  // Used both for the walk and for the see-also lists, so a page refers only to subcommands that
  // get a page themselves.
  std::vector<cmd::Command*> out = c.availableCommands();
  std::erase_if(out, [](const cmd::Command* sub) { return sub->isHelpCommand(); });
  return out;
}

// Subcommands (by name) with their subtrees, then `c`.
Status walk(cmd::Command& c, const std::function<Status(cmd::Command&)>& visit) {
  for (cmd::Command* child : documented(c)) PLOVA_CHECK(walk(*child, visit));
  // Reached only after the whole subtree succeeded, so the root's page is the last one written.
  return visit(c);
}

// Changes ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// sequences, pass through.
std::string upper(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string rfc2822(std::time_t t) {
  std::tm tm = localTime(t);
  // tm_gmtoff is in seconds east of UTC. For -12600 this gives -210 minutes, printed as -0330.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the division and remainder below work on a positive number.
  if (off < 0) off = -off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kWeekdays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
}

Result<DocDate> parseRfc2822(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return failf("parsing time {} as {}: {}", cmd::quote(s), cmd::quote(kRfc2822Layout), why);
  };
  // Must stay the first check: every fixed position read below relies on this length.
  if (s.size() != kRfc2822Layout.size()) return bad("not in that form");
  auto at = [&](std::size_t pos, char c) { return s[pos] == c; };
  if (!at(3, ',') || !at(4, ' ') || !at(7, ' ') || !at(11, ' ') || !at(16, ' ') || !at(19, ':') ||
      !at(22, ':') || !at(25, ' ') || !(at(26, '+') || at(26, '-'))) {
    return bad("not in that form");
  }
  // The weekday only has to be one of the seven names; the result is built from the day, month and
  // year.
  if (std::find(kWeekdays.begin(), kWeekdays.end(), s.substr(0, 3)) == kWeekdays.end()) {
    return bad("unknown weekday");
  }
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end()) return bad("unknown month");
  DocDate d;
  d.month = static_cast<int>(month - kMonths.begin()) + 1;
  int hour = 0, minute = 0, second = 0, zone = 0;
  // The zone is read as one four-digit number: 0530 becomes 530, which the range check splits into
  // 5 hours and 30 minutes.
  if (!digits(s, 5, 2, d.day) || !digits(s, 12, 4, d.year) || !digits(s, 17, 2, hour) ||
      !digits(s, 20, 2, minute) || !digits(s, 23, 2, second) || !digits(s, 27, 4, zone)) {
    return bad("not in that form");
  }
  // The month came from the table, so it is within what daysIn needs. 29 Feb 2023 fails here, 29
  // Feb 2024 passes.
  if (d.day < 1 || d.day > daysIn(d.year, d.month)) return bad("day out of range");
  // Time and zone are validated and then dropped: the day is kept as written, without conversion
  // to another zone.
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  if (zone / 100 > 23 || zone % 100 > 59) return bad("zone offset out of range");
  return d;
}

// The month must be 1 to 12; a default DocDate, with month 0, must not be passed.
std::string monthYear(const DocDate& date) {
  return fmt::format("{} {:04}", kMonths[static_cast<std::size_t>(date.month - 1)], date.year);
}

std::string dayMonthYear(const DocDate& date) {
  return fmt::format("{:02}-{}-{:04}", date.day, kMonths[static_cast<std::size_t>(date.month - 1)],
                     date.year);
}

// With current 2026, 2024 gives "2024-2026" and 2026 gives "2026".
std::string yearText(int year, int current) {
  if (year == current) return std::to_string(year);
  return fmt::format("{}-{}", year, current);
}

std::string manPage(cmd::Command& c, const ManHeader& header) {
  // Comes before the flags are collected, so that the default help flag can appear among the
  // options.
  c.initDefaultHelpFlag();
  // .nh turns hyphenation off, which keeps command and flag names whole.
  std::string out = ".nh\n";
  out += fmt::format(".TH {} {} {} {} {}\n", roffArg(header.title), roffArg(header.section),
                     roffArg(header.date), roffArg(header.source), roffArg(header.manual));
  // Tools that index man pages read this line as name, \- and summary, so the command path is
  // joined into one word.
  out += ".SH NAME\n" + roff(joined(c, '-')) + " \\- " + roff(c.shortHelp()) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + roff(c.useLine()) + "\\fP\n";
  out += ".SH DESCRIPTION\n" + roffParagraphs(c.longHelp().empty() ? c.shortHelp() : c.longHelp());
  if (std::vector<cmd::Flag*> own = c.localFlags(); anyVisible(own)) {
    out += ".SH OPTIONS\n" + manFlags(own);
  }
  if (std::vector<cmd::Flag*> inherited = c.inheritedFlags(); anyVisible(inherited)) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + manFlags(inherited);
  }
  if (!c.example().empty()) {
    // .nf stops filling, so the example keeps its line layout; .fi and .RE restore filling and
    // indentation for the next section.
    out += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + roff(trimRight(c.example())) + "\n.fi\n.RE\n";
  }
  std::vector<std::string> see_also;
  // The parent comes first, then the subcommands in the order of the walk.
  if (c.hasParent()) see_also.push_back(joined(*c.parent(), '-'));
  for (const cmd::Command* child : documented(c)) see_also.push_back(joined(*child, '-'));
  if (!see_also.empty()) {
    out += ".SH SEE ALSO\n.PP\n";
    for (std::size_t i = 0; i < see_also.size(); ++i) {
      out += fmt::format("\\fB{}({})\\fP{}\n", roff(see_also[i]), header.section,
                         i + 1 < see_also.size() ? "," : "");
    }
  }
  if (!c.disableAutoGenTag()) {
    out += ".SH HISTORY\n.PP\n" + roff(header.date) + " Auto generated by " +
           roff(c.root().name()) + "\n";
  }
  return out;
}

std::string markdownPage(cmd::Command& c, std::string_view day) {
  c.initDefaultHelpFlag();
  std::string out = "## " + c.commandPath() + "\n\n" + c.shortHelp() + "\n\n";
  // Unlike the man page, an absent long help drops the section, since the short help already
  // stands under the title.
  if (!c.longHelp().empty()) out += "### Synopsis\n\n" + c.longHelp() + "\n\n";
  if (c.runnable()) out += "```\n" + c.useLine() + "\n```\n\n";
  if (!c.example().empty()) out += "### Examples\n\n```\n" + c.example() + "\n```\n\n";
  if (std::vector<cmd::Flag*> own = c.localFlags(); anyVisible(own)) {
    // The closing fence follows directly, so flagUsages has to end its text with a line break.
    out += "### Options\n\n```\n" + cmd::flagUsages(own) + "```\n\n";
  }
  if (std::vector<cmd::Flag*> inherited = c.inheritedFlags(); anyVisible(inherited)) {
    out += "### Options inherited from parent commands\n\n```\n" + cmd::flagUsages(inherited) +
           "```\n\n";
  }
  std::vector<cmd::Command*> children = documented(c);
  // A root without documented subcommands has nothing to link to and gets no heading.
  if (c.hasParent() || !children.empty()) {
    out += "### SEE ALSO\n\n";
    if (const cmd::Command* p = c.parent()) {
      out += "* [" + p->commandPath() + "](" + mdFileName(*p) + ")\t - " + p->shortHelp() + "\n";
    }
    for (const cmd::Command* child : children) {
      out += "* [" + child->commandPath() + "](" + mdFileName(*child) + ")\t - " +
             child->shortHelp() + "\n";
    }
    out += "\n";
  }
  if (!c.disableAutoGenTag()) {
    out += "###### Auto generated by " + c.root().name() + " on " + std::string(day) + "\n";
  }
  return out;
}

// The page text is an argument of writeFile, so it is complete before the file is opened and
// truncated.
Status genManTree(cmd::Command& root, const std::filesystem::path& dir, const ManHeader& header) {
  return walk(root, [&](cmd::Command& c) {
    return writeFile(dir / manFileName(c, header), manPage(c, header));
  });
}

Status genMarkdownTree(cmd::Command& root, const std::filesystem::path& dir, std::string_view day) {
  return walk(
      root, [&](cmd::Command& c) { return writeFile(dir / mdFileName(c), markdownPage(c, day)); });
}

void initGenDoc(cmd::Command& manpage) {
  // One clock reading serves both defaults. It is taken when the command tree is built, not when
  // the command runs.
  std::time_t now = std::time(nullptr);
  manpage.flags().addInt("year", "", localTime(now).tm_year + 1900,
                         "The year this work was created");
  manpage.flags().addString("current-date", "", rfc2822(now),
                            "Date of the current version in RFC 2822");
}

namespace {

Result<std::filesystem::path> absoluteDir(const std::string& arg) {
  std::error_code ec;
  // Relative paths are resolved against the working directory. The error_code overload reports
  // failure as a value instead of throwing, and existence is not checked.
  std::filesystem::path dir = std::filesystem::absolute(arg, ec);
  if (ec) return failf("{}: {}", arg, ec.message());
  return dir;
}

Status genDocManCmdRunE(cmd::Command& c, const cmd::Args& args) {
  // Index 0 relies on exactArgs(1) in the command's spec. The directory and the date are both
  // checked before the first page is written.
  std::filesystem::path dir = PLOVA_TRY(absoluteDir(args.at(0)));
  int current = localTime(std::time(nullptr)).tm_year + 1900;
  // Needs the flags from initGenDoc, as the lookup result is used at once. --year 2024 in a run
  // during 2026 prints the range 2024-2026.
  std::string year = yearText(static_cast<int>(c.flags().lookup("year")->asInt()), current);
  DocDate date = PLOVA_TRY(parseRfc2822(c.flags().lookup("current-date")->asString()));
  ManHeader header{
      .title = upper(c.root().name()),
      .date = monthYear(date),
      .source = fmt::format("(c) {} {}", kDocOwner, year),
  };
  // Starts at the root rather than at this command, so the whole program is documented.
  return genManTree(c.root(), dir, header);
}

Status genDocMdCmdRunE(cmd::Command& c, const cmd::Args& args) {
  std::filesystem::path dir = PLOVA_TRY(absoluteDir(args.at(0)));
  std::tm now = localTime(std::time(nullptr));
  // tm counts years from 1900 and months from 0, so both are shifted to the ranges of DocDate.
  DocDate today{.year = now.tm_year + 1900, .month = now.tm_mon + 1, .day = now.tm_mday};
  return genMarkdownTree(c.root(), dir, dayMonthYear(today));
}

}  // namespace

std::shared_ptr<cmd::Command> newGenDocCmd() {
  auto doc = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "doc",
      .short_help =
          "Generate a documentation resource, command reference or any other api reference",
      .hidden = true,
      .args = cmd::noArgs(),
  });
  // The tree owns the new command; the returned pointer is kept only to register its flags below.
  cmd::Command* man = doc->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "manpage <directory>",
      .aliases = {"man"},
      .short_help = "generate the command reference for manpage",
      .hidden = true,
      .args = cmd::exactArgs(1),
      .run_e = genDocManCmdRunE,
  }));
  doc->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "markdown <directory>",
      .aliases = {"md"},
      .short_help = "generate the command reference in markdown",
      .hidden = true,
      .args = cmd::exactArgs(1),
      .run_e = genDocMdCmdRunE,
  }));
  initGenDoc(*man);
  return doc;
}

}  // namespace plova::cli
