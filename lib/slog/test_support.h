// Shared fixtures of the slog tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "lib/slog/record.h"

namespace plova::slog::testing {

// 2024-03-05T14:07:09.123456789Z
inline const Time kTime = Time{} + std::chrono::seconds(1709647629) + std::chrono::nanoseconds(123456789);

// Runs each test in the given time zone and restores the old one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC0"); }
  void TearDown() override {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }
  void setZone(const char* tz) {
    if (!saved_) {
      const char* o = std::getenv("TZ");
      old_ = o != nullptr ? o : "";
      saved_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool saved_ = false;
  std::string old_;
};

inline Record makeRecord(Level level, std::string message, Attrs attrs = {}) {
  Record r;
  r.time = kTime;
  r.level = level;
  r.message = std::move(message);
  r.source = Source{"void run()", "/src/lib/app/main.cpp", 42};
  r.attrs = std::move(attrs);
  return r;
}

}  // namespace plova::slog::testing
