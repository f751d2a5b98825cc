/*
 * Checks the formatters and the prefix stripping with fixed inputs, then the values embedded in
 * the test's own build. Those last two tests depend on how the binary was built: the record must
 * be present, agree with the public constants and list its libraries.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace plova::version {
namespace {

// Empty fields in the middle are kept, but getline yields nothing after a final tab: "a\t\tb"
// gives three fields, "a\t" just one, and an empty line none.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

TEST(VersionTest, ShortLine) {
  EXPECT_EQ(shortLine("plova-ipam", "0.1.9"), "plova-ipam version 0.1.9\n");
  EXPECT_EQ(shortLine("", "0.1.9"), "version 0.1.9\n");
}

TEST(VersionTest, VerboseTextPrintsValuesUnchanged) {
  // The braces and percent sign show that values are passed as arguments and not parsed as format
  // text.
  BuildInfo info{
      "0.1.9", "dpkg-buildpackage", "dist: noble, 100%{}", "Sun, 21 Jun 2026 13:28:02 +0000", "gcc",
      "12.2.0"};
  EXPECT_EQ(verboseText("plova-ipam [flags]", info),
            "plova-ipam [flags] version 0.1.9\n"
            "builder: dpkg-buildpackage (dist: noble, 100%{})\n"
            "build date: Sun, 21 Jun 2026 13:28:02 +0000\n"
            "gcc: 12.2.0\n");
}

TEST(VersionTest, ToolchainVersionDropsTheShortName) {
  struct Case {
    const char* reported;
    const char* name;
    const char* want;
  };
  // Covers a name joined to the number, one followed by a blank, one that is absent, and an empty
  // name, which leaves the input whole.
  const Case cases[] = {{"go1.26.1", "go", "1.26.1"},
                        {"clang 14.0.6", "clang", "14.0.6"},
                        {"12.2.0", "gcc", "12.2.0"},
                        {"gcc", "", "gcc"}};
  for (const auto& c : cases)
    EXPECT_EQ(toolchainVersionFrom(c.reported, c.name), c.want) << c.reported;
}

TEST(VersionTest, ThisBuild) {
  EXPECT_FALSE(Version.empty());
  EXPECT_FALSE(Builder.empty());
  EXPECT_EQ(std::string(ToolchainVersionKey), std::string(ToolchainName) + "version");
  // A plain dotted number.
  ASSERT_FALSE(ToolchainVersion.empty());
  EXPECT_EQ(ToolchainVersion.find_first_not_of("0123456789."), std::string_view::npos)
      << ToolchainVersion;
  EXPECT_EQ(current().version, Version);
}

TEST(VersionTest, BuildRecordNamesCompilerModuleAndEveryLibraryVersion) {
  auto record = buildRecord();
  // Stops here when there is no record, since the next lines dereference it.
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->ends_with('\n'));
  std::stringstream in{std::string(*record)};
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(fields(line));
  // Guards the fixed indexes 0 and 2 below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            (std::vector<std::string>{std::string(ToolchainName), std::string(ToolchainVersion)}));
  EXPECT_EQ(lines[2], (std::vector<std::string>{"mod", "plova-ipam", std::string(Version)}));
  int deps = 0;
  bool build_type = false;
  for (const auto& f : lines) {
    ASSERT_GE(f.size(), 2u);
    if (f[0] == "dep") {
      ++deps;
      // A dep line ending in a tab splits into two fields, so a blank version already stops here.
      ASSERT_EQ(f.size(), 3u);
      EXPECT_FALSE(f[2].empty()) << "no version for " << f[1];
    }
    if (f[0] == "build" && f[1].starts_with("-buildtype=")) build_type = true;
  }
  // An exact count, so adding or dropping a dep line in the record means updating it.
  EXPECT_EQ(deps, 10);
  EXPECT_TRUE(build_type);
}

}  // namespace
}  // namespace plova::version
