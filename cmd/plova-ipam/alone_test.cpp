/*
 * Drives the tally through its public functions on real files: counting and taking in one process,
 * a missing folder and malformed lines, then forked processes that count while the parent takes.
 * Each test gets a folder of its own, in which the tally file appears only once a test writes it.
 */
#include "cmd/plova-ipam/alone.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace plova::ipam {
namespace {

class AloneTallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // folders.
    dir = std::filesystem::temp_directory_path() /
          ("alone-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // No socket is created: only the folder part of its path matters.
    path = aloneTallyPath((dir / "agent.sock").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
};

TEST_F(AloneTallyTest, CountsUntilTakenThenStartsAgain) {
  EXPECT_EQ(path, (dir / "calls-alone").string());
  EXPECT_TRUE(takeAloneTally(path)->empty());  // none yet: no file
  for (const char* c : {"ADD", "ADD", "DEL", "ADD"}) ASSERT_TRUE(tallyAlone(path, c, true));
  ASSERT_TRUE(tallyAlone(path, "ADD", false));
  ASSERT_TRUE(tallyAlone(path, "VERSION", true));  // no cluster work: not counted
  // Sorted by command with ok before error, whatever the order of the calls.
  EXPECT_EQ(*takeAloneTally(path),
            (std::vector<AloneCalls>{{"ADD", true, 3}, {"ADD", false, 1}, {"DEL", true, 1}}));
  // The file now exists but is empty, which reads the same as no file.
  EXPECT_TRUE(takeAloneTally(path)->empty());
  ASSERT_TRUE(tallyAlone(path, "CHECK", true));
  EXPECT_EQ(*takeAloneTally(path), (std::vector<AloneCalls>{{"CHECK", true, 1}}));
}

TEST_F(AloneTallyTest, NoFolderNoTallyAndJunkIsDropped) {
  const std::string nowhere = aloneTallyPath((dir / "gone" / "agent.sock").string());
  EXPECT_TRUE(tallyAlone(nowhere, "ADD", true));
  EXPECT_FALSE(std::filesystem::exists(nowhere));

  // Only the first and last lines count, the last even without its '\n'; the call below makes ADD
  // 2 + 1 = 3.
  std::ofstream(path) << "ADD ok 2\nnonsense\nDEL maybe 4\nADD ok x\nGC error 1";
  ASSERT_TRUE(tallyAlone(path, "ADD", true));
  EXPECT_EQ(*takeAloneTally(path), (std::vector<AloneCalls>{{"ADD", true, 3}, {"GC", false, 1}}));
}

// Plugins of one node run side by side: none of their calls may be lost.
TEST_F(AloneTallyTest, ConcurrentPluginsLoseNoCall) {
  constexpr int kProcs = 8;
  constexpr int kCalls = 25;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool all = true;
      // Stops counting at the first failure, which the exit status then reports.
      for (int i = 0; i < kCalls; ++i) all = all && tallyAlone(path, "ADD", true).has_value();
      ::_exit(all ? 0 : 1);
    }
  }
  std::uint64_t taken = 0;
  const auto take = [&] {
    auto got = takeAloneTally(path);
    ASSERT_TRUE(got) << got.error().message();
    for (const AloneCalls& c : *got) taken += c.calls;
  };
  // A take may find some calls or none, so only the sum over all takes is checked.
  for (int i = 0; i < 20; ++i) take();  // the agent takes while they count
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Runs after the children have ended, to collect what the earlier takes left: 8 * 25 = 200 in
  // total.
  take();
  EXPECT_EQ(taken, std::uint64_t{kProcs * kCalls});
}

}  // namespace
}  // namespace plova::ipam
