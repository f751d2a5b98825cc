// Saves and restores the process-wide default logger around each test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "lib/slog/json_handler.h"
#include "lib/slog/logger.h"
#include "lib/slog/writer.h"
#include "utils/log/log.h"

namespace plova::log::testing {

class DefaultLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { slog::setDefault(saved_); }

  // A json logger with the framework's level names, source on.
  static std::shared_ptr<slog::Logger> jsonLogger(std::shared_ptr<slog::Writer> w,
                                                  slog::Level min = LevelTrace) {
    return std::make_shared<slog::Logger>(slog::makeJsonHandler(
        std::move(w), slog::HandlerOptions{
                          .level = min, .add_source = true, .replace_attr = levelNamesRewrite()}));
  }

 private:
  std::shared_ptr<slog::Logger> saved_ = slog::defaultLogger();
};

}  // namespace plova::log::testing
