/*
 * Turns build macros and the compiler's predefined version string into constant text, then formats
 * it for display. The preprocessor branch picks a name, a raw version and a log key; the raw
 * version is trimmed and stripped at compile time before it is published. The two formatters build
 * new strings, while the other functions hand out views.
 */
#include "version/version.h"

#include <fmt/core.h>

#include "version/build_values.h"

namespace plova::version {

namespace {

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

#if defined(__clang__)
// Clang also defines __GNUC__, so it must be tested first or its builds would be labelled gcc.
constexpr std::string_view kName = "clang";
constexpr std::string_view kReported = trim(__clang_version__);
constexpr std::string_view kKey = "clangversion";
#elif defined(__GNUC__)
constexpr std::string_view kName = "gcc";
constexpr std::string_view kReported = trim(__VERSION__);
constexpr std::string_view kKey = "gccversion";
#else
constexpr std::string_view kName = "cxx";
constexpr std::string_view kReported = "unknown";
constexpr std::string_view kKey = "cxxversion";
#endif

constexpr std::string_view strip(std::string_view reported, std::string_view short_name) {
  // Every string starts with an empty name, so that case returns early, untrimmed. For "clang
  // 14.0.6" and "clang", substr(5) leaves " 14.0.6" and trim drops the blank.
  if (short_name.empty() || !reported.starts_with(short_name)) return reported;
  return trim(reported.substr(short_name.size()));
}

constexpr std::string_view kRecord = PLOVA_BUILD_RECORD;

}  // namespace

// constinit guarantees these are set before any dynamic initializer runs, so other globals may
// read them during startup.
constinit const std::string_view Version = PLOVA_BUILD_VERSION;
constinit const std::string_view Builder = PLOVA_BUILD_BUILDER;
constinit const std::string_view BuilderExtra = PLOVA_BUILD_BUILDER_EXTRA;
constinit const std::string_view BuildDate = PLOVA_BUILD_DATE_TEXT;
constinit const std::string_view ToolchainName = kName;
constinit const std::string_view ToolchainVersion = strip(kReported, kName);
constinit const std::string_view ToolchainVersionKey = kKey;

BuildInfo current() {
  return {Version, Builder, BuilderExtra, BuildDate, ToolchainName, ToolchainVersion};
}

// The result points into the caller's text, which must outlive it.
std::string_view toolchainVersionFrom(std::string_view reported, std::string_view short_name) {
  return strip(reported, short_name);
}

std::string shortLine(std::string_view display_name, std::string_view version) {
  if (display_name.empty()) return fmt::format("version {}\n", version);
  return fmt::format("{} version {}\n", display_name, version);
}

std::string verboseText(std::string_view use_line, const BuildInfo& info) {
  return fmt::format("{} version {}\nbuilder: {} ({})\nbuild date: {}\n{}: {}\n", use_line,
                     info.version, info.builder, info.builder_extra, info.build_date,
                     info.toolchain_name, info.toolchain_version);
}

std::optional<std::string_view> buildRecord() {
  if (kRecord.empty()) return std::nullopt;
  return kRecord;
}

}  // namespace plova::version
