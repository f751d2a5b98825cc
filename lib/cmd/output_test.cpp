/*
 * Checks writeText() on a working stream, on a device that is always full and on a stream that is
 * already bad.
 */
#include "lib/cmd/output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace plova::cmd {
namespace {

TEST(WriteText, WritesAndKeepsTheCauseOfAFailure) {
  std::ostringstream ok;
  ASSERT_TRUE(writeText(ok, "text\n"));
  EXPECT_EQ(ok.str(), "text\n");

  // Small texts fail at the flush, large ones already in the write.
  for (std::size_t size : {std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // On Linux, writes to this device fail with ENOSPC, which gives a real errno to report.
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.is_open());
    Status s = writeText(full, std::string(size, 'x'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write output: No space left on device");
  }

  std::ostringstream broken;
  // The bit is set by hand, so no system call fails and errno stays 0.
  broken.setstate(std::ios::badbit);
  Status s = writeText(broken, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write output: the stream is in a failed state");
}

}  // namespace
}  // namespace plova::cmd
