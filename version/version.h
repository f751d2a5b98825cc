// Build information: values written in by the build, the compiler that
// made it, and their text forms for the version command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plova::version {

// Opaque texts fixed by the build; printed and logged as they are.
extern const std::string_view Version;
extern const std::string_view Builder;
extern const std::string_view BuilderExtra;
extern const std::string_view BuildDate;

// The compiler's short name ("gcc", "clang"), its version as a plain
// dotted number, and the log key joining the name and "version".
extern const std::string_view ToolchainName;
extern const std::string_view ToolchainVersion;
extern const std::string_view ToolchainVersionKey;

struct BuildInfo {
  std::string_view version;
  std::string_view builder;
  std::string_view builder_extra;
  std::string_view build_date;
  std::string_view toolchain_name;
  std::string_view toolchain_version;
};

// The values of this build.
BuildInfo current();

// `reported` without `short_name` in front (and the blanks after it) when
// it starts with it; otherwise `reported` whole.
std::string_view toolchainVersionFrom(std::string_view reported, std::string_view short_name);

// "<name> version <version>\n"; name and blank left out when name is empty.
std::string shortLine(std::string_view display_name, std::string_view version);

// Four lines: "<use line> version V", "builder: B (E)", "build date: D",
// "<toolchain>: T".
std::string verboseText(std::string_view use_line, const BuildInfo& info = current());

// How this executable was built, one item per line, a keyword and
// tab-separated fields; nothing when the build embedded no record.
std::optional<std::string_view> buildRecord();

}  // namespace plova::version
