// Where handlers put their lines: one write call per line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plova::slog {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
};

// Writes to a file descriptor with write(2), which it does not own.
std::shared_ptr<Writer> fdWriter(int fd);

// Keeps everything written in memory.
class MemoryWriter : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string text() const;
  // The lines written, without their line feeds.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace plova::slog
