#include "cmd/plova-ipam/alone.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

namespace plova::ipam {
namespace {

constexpr std::array<std::string_view, 5> kCommands{"ADD", "CHECK", "DEL", "STATUS", "GC"};
constexpr std::size_t kMaxFile = 4096;  // far above the longest honest tally

// Counts by command (kCommands' order) and outcome (0: error, 1: ok).
using Counts = std::array<std::array<std::uint64_t, 2>, kCommands.size()>;

std::optional<std::size_t> commandIndex(std::string_view command) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i] == command) return i;
  }
  return std::nullopt;
}

// Lines that do not read as a count are dropped: the tally is a figure for
// operators, not a record to keep at any price.
Counts parse(std::string_view text) {
  Counts counts{};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const auto command = commandIndex(line.substr(0, a));
    const std::string_view outcome = line.substr(a + 1, b - a - 1);
    std::uint64_t n = 0;
    const std::string_view digits = line.substr(b + 1);
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!command || ec != std::errc{} || p != digits.data() + digits.size()) continue;
    if (outcome != "ok" && outcome != "error") continue;
    counts[*command][outcome == "ok" ? 1 : 0] += n;
  }
  return counts;
}

std::string format(const Counts& counts) {
  std::string out;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (int ok = 1; ok >= 0; --ok) {
      if (counts[i][ok] != 0) {
        out += fmt::format("{} {} {}\n", kCommands[i], ok ? "ok" : "error", counts[i][ok]);
      }
    }
  }
  return out;
}

// The file, open and locked; closed (and so unlocked) with the object.
class Locked {
 public:
  // None when the file (or, with O_CREAT, its folder) does not exist.
  static Result<std::optional<Locked>> open(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) return std::optional<Locked>();
    if (fd < 0) return fail(errnoError("open", path, errno));
    Locked file(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errnoError("flock", path, errno));
    }
    return std::optional<Locked>(std::move(file));
  }
  Locked(Locked&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Locked& operator=(Locked&&) = delete;
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A plugin runs as root, the agent maybe as a user of its own: the file
  // belongs to the owner of the folder, the agent's.
  void ownLikeFolder(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat dir {};
    struct stat self {};
    if (::stat(folder.c_str(), &dir) != 0 || ::fstat(fd_, &self) != 0) return;
    // Not being allowed to (a plugin that is not root) leaves it as it is.
    if ((self.st_uid != dir.st_uid || self.st_gid != dir.st_gid) &&
        ::fchown(fd_, dir.st_uid, dir.st_gid) != 0) {
      return;
    }
  }

  Result<std::string> read(const std::string& path) {
    std::string text(kMaxFile, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("read", path, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

  Status write(const std::string& path, std::string_view text) {
    if (::ftruncate(fd_, 0) != 0) return fail(errnoError("truncate", path, errno));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("write", path, errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  explicit Locked(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::string aloneTallyPath(std::string_view socket) {
  const std::size_t slash = socket.rfind('/');
  if (slash == std::string_view::npos) return "calls-alone";
  return std::string(socket.substr(0, slash + 1)) + "calls-alone";
}

Status tallyAlone(const std::string& path, std::string_view command, bool ok) {
  const auto which = commandIndex(command);
  if (!which) return {};
  auto file = PLOVA_TRY(Locked::open(path, O_CREAT));
  if (!file) return {};
  file->ownLikeFolder(path);
  Counts counts = parse(PLOVA_TRY(file->read(path)));
  ++counts[*which][ok ? 1 : 0];
  return file->write(path, format(counts));
}

Result<std::vector<AloneCalls>> takeAloneTally(const std::string& path) {
  std::vector<AloneCalls> out;
  auto file = PLOVA_TRY(Locked::open(path, 0));
  if (!file) return out;
  const Counts counts = parse(PLOVA_TRY(file->read(path)));
  PLOVA_CHECK(file->write(path, ""));
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (int ok = 1; ok >= 0; --ok) {
      if (counts[i][ok] != 0) out.push_back({std::string(kCommands[i]), ok == 1, counts[i][ok]});
    }
  }
  return out;
}

}  // namespace plova::ipam
