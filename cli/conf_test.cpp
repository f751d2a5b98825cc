/*
 * Tests config show by calling confShow directly and once through the whole program. The fixture
 * gives each test its own program and folder, and show() replaces the captured output on each
 * call. The tests compare that output with the file on disk, then cover overwriting, error
 * messages and files that must be refused untouched.
 */
#include "cli/conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/gen_testing.h"
#include "lib/config/errors.h"
#include "lib/config/formats.h"

namespace plova::cli {
namespace {

using testing::makeProgram;
using testing::readText;
using testing::TempDir;
using testing::writeText;

class ConfigShow : public ::testing::Test {
 protected:
  // umask returns the previous mask, which TearDown restores. With 022 a new file gets 0644, while
  // a mask of 077 would turn it into 0600 and break the mode check.
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  Status show(std::string_view ext) {
    // Cleared so that out_ holds the output of the latest call only; the error tests rely on this
    // to see that nothing was printed.
    out_.str("");
    return confShow(*program_->store, *program_->root, dir_.path().string(), ext, out_);
  }
  std::string path(std::string_view ext) const {
    // Must match the name confShow builds from the root command, for example
    // plova-ipam-config.json.
    return dir_ / ("plova-ipam-config." + std::string(ext));
  }

  std::unique_ptr<testing::Program> program_ = makeProgram({{"LOG_LEVEL", "debug"}});
  TempDir dir_;
  std::ostringstream out_;
  mode_t saved_umask_ = 0;
};

TEST_F(ConfigShow, WritesPrintsAndReadsBack) {
  for (std::string_view ext : {"json", "yaml", "yml", "toml", "env", "dotenv"}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(show(ext));
    EXPECT_EQ(out_.str(), readText(path(ext)));
    struct stat st {};
    ASSERT_EQ(::stat(path(ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The two env formats are checked by one line, which comes from the fixture's LOG_LEVEL. The
    // others must decode to the full settings tree.
    if (ext == "env" || ext == "dotenv") {
      EXPECT_NE(out_.str().find("LOG_LEVEL=debug\n"), std::string::npos) << out_.str();
    } else {
      auto back = config::decodeConfig(ext, out_.str());
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, program_->store->allSettings());
    }
  }
  // The 14 characters run up to the space after the colon and pin the two-space indentation.
  EXPECT_EQ(readText(path("json")).substr(0, 14), "{\n  \"config\": ");
}

TEST_F(ConfigShow, OverwritesTheFileOfTheLastRun) {
  // Without truncation, any x beyond the end of the new text would stay in the file and be
  // printed.
  std::string left_over(4096, 'x');
  writeText(path("yaml"), left_over);
  // 0600 differs from the creation mode 0644, so the last check can tell a kept mode from a new
  // one.
  ASSERT_EQ(::chmod(path("yaml").c_str(), 0600), 0);
  ASSERT_TRUE(show("yaml"));
  EXPECT_EQ(readText(path("yaml")), out_.str());
  EXPECT_EQ(out_.str().find('x'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path("yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST_F(ConfigShow, Errors) {
  Status s = show("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "config type could not be determined for " + path(""));

  s = show("xml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Unsupported Config Type \"xml\"");
  EXPECT_TRUE(s.error().is(config::kUnsupportedConfigType));
  // The format is checked before the open, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(path("xml")));

  // ini passes the extension check but has no encoder, so it fails only after the file was
  // created.
  s = show("ini");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "While marshaling config: encoder not found for this format");
  EXPECT_EQ(readText(path("ini")), "") << "the file is created, empty";
  EXPECT_TRUE(std::filesystem::exists(path("ini")));

  // O_CREAT creates the file but not its folder, so the open fails.
  s = confShow(*program_->store, *program_->root, dir_ / "missing", "json", out_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("No such file or directory"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConfigShow, RefusesPlantedFiles) {
  // Both the symbolic and the hard link lead here, so changed content would show that a link was
  // written through.
  std::string target = dir_ / "victim";
  writeText(target, "precious\n");

  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string why;
  };
  const Case kCases[] = {
      {"symlink", [&](const std::string& p) { std::filesystem::create_symlink(target, p); },
       "it is a symbolic link"},
      {"dangling symlink",
       [&](const std::string& p) { std::filesystem::create_symlink(dir_ / "nowhere", p); },
       "it is a symbolic link"},
      {"hard link", [&](const std::string& p) { std::filesystem::create_hard_link(target, p); },
       "it has 2 hard links"},
      {"other owner",
       [&](const std::string& p) {
         writeText(p, "theirs\n");
         // Giving a file away normally needs root. A failed ASSERT in this lambda leaves only the
         // lambda, not the test.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "it is owned by uid 65534"},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "it is not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. For a symbolic link this removes the link and leaves
    // its target.
    std::filesystem::remove(path("json"));
    c.plant(path("json"));
    Status s = show("json");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(kUnsafeTempFile));
    // Searched for instead of compared whole, because the owner message goes on with the uid of
    // the running user.
    EXPECT_NE(s.error().message().find("refusing to write " + path("json") + ": " + c.why),
              std::string::npos)
        << s.error().message();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(readText(target), "precious\n");
  }
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  // The fifo is the last case, so it is still there: a refused file is neither removed nor
  // replaced.
  EXPECT_TRUE(std::filesystem::is_fifo(path("json")));
}

TEST(ConfigShowCommand, UsesTmpdir) {
  TempDir dir;
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer from getenv.
  std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto p = makeProgram();
  Status s = p->run({"config", "show", "yaml"});
  // The comma operator sets the variable before tempDir reads it. The old value is restored before
  // the assertions, since a failing ASSERT_TRUE would return early.
  std::string empty_dir = (::setenv("TMPDIR", "", 1), tempDir());
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(p->out.str(), readText(dir / "plova-ipam-config.yaml"));
  EXPECT_NE(p->out.str().find("level: warning"), std::string::npos) << p->out.str();
  EXPECT_EQ(empty_dir, "/tmp");
}

}  // namespace
}  // namespace plova::cli
