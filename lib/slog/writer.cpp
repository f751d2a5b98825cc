/*
 * Provides two sinks for log text, one passing it to a file descriptor and one collecting it in
 * memory. The memory sink takes its mutex in each method, so readers see whole writes.
 */
#include "lib/slog/writer.h"

#include <unistd.h>

#include <cerrno>

namespace plova::slog {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  Status write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return fail(errnoError("write", "", errno));
      }
      // write(2) may accept fewer bytes than given; the loop sends the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> fdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

Status MemoryWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  text_.append(data);
  return {};
}

std::string MemoryWriter::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> MemoryWriter::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text ending in a line feed adds no empty last line: "a\n\nb\n" gives "a", "" and "b".
  while (start < text_.size()) {
    std::size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    out.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace plova::slog
