/*
 * Implements a command that saves all settings to a file in the temporary folder and prints what
 * the file then holds. confShow settles the path and format first, so an unsupported format
 * touches no file. openOwnFile then checks and empties the file, and writeSettings encodes, writes
 * and reads back through that same descriptor. confShow owns the descriptor from then on and
 * closes it whether or not writing worked.
 */
#include "cli/conf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "cli/cli.h"
#include "lib/cmd/quote.h"
#include "lib/config/errors.h"
#include "lib/config/formats.h"

namespace plova::cli {
namespace {

// Wrapping kUnsafeTempFile lets callers recognise every refusal with is(), whatever the message
// says.
Error unsafe(const std::string& path, std::string_view why) {
  return Error::wrapping(kUnsafeTempFile, fmt::format("refusing to write {}: {}", path, why));
}

// Opens `path` for writing and reading back without following a symbolic link at it, and
// only when it is (or now is) a regular file of this user with no other
// hard link, then empties it.
Result<int> openOwnFile(const std::string& path) {
  // O_TRUNC is left out on purpose: nothing may be emptied before the checks below. O_NONBLOCK
  // keeps the open from waiting on a special file. The mode counts only for a new file and is
  // reduced by the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because lstat may overwrite errno.
    int err = errno;
    struct stat st {};
    // ELOOP can also come from links in the parent folders, so lstat confirms that the last
    // component itself is the link.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(unsafe(path, "it is a symbolic link"));
    }
    return fail(errnoError("open", path, err));
  }
  // Every exit after the open and before success goes through here, so the descriptor is closed.
  // The error is built before the close can change errno.
  auto refuse = [fd](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  struct stat st {};
  // Asking the descriptor instead of the path ties the checks to the opened file, even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(unsafe(path, "it is not a regular file"));
  if (st.st_uid != ::geteuid()) {
    return refuse(
        unsafe(path, fmt::format("it is owned by uid {}, not by uid {}", st.st_uid, ::geteuid())));
  }
  // With a second link, writing here would also change the file under its other name. A count of
  // 0, for a file removed since the open, is refused as well.
  if (st.st_nlink != 1) {
    return refuse(unsafe(path, fmt::format("it has {} hard links", st.st_nlink)));
  }
  // Non-blocking mode was needed for the open only. F_SETFL replaces the status flags, so the
  // current ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return refuse(errnoError("fcntl", path, errno));
  }
  if (::ftruncate(fd, 0) != 0) return refuse(errnoError("truncate", path, errno));
  return fd;
}

Status writeAll(int fd, const std::string& path, std::string_view text) {
  // write may accept only part of the text, so the part taken is cut off and the rest is tried
  // again.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole file from its start, through the descriptor that wrote it.
Result<std::string> readBack(int fd, const std::string& path) {
  std::string text;
  char buf[8192];
  // pread takes its own offset, because writing left the descriptor's position at the end.
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

Status writeSettings(int fd, const std::string& path, std::string_view ext,
                     const config::ConfigStore& store, std::ostream& out) {
  // The file is already empty at this point, so a failing encoder leaves an empty file behind.
  std::string text = PLOVA_TRY(config::encodeConfig(ext, store.allSettings()));
  PLOVA_CHECK(writeAll(fd, path, text));
  std::string back = PLOVA_TRY(readBack(fd, path));
  out << back;
  out.flush();
  // The flush comes first so that a failure of buffered output shows in the stream's state.
  if (!out) return failf("unable to print {}", path);
  return {};
}

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

Status confShow(const config::ConfigStore& store, const cmd::Command& root, std::string_view dir,
                std::string_view ext, std::ostream& out) {
  // Not normalised: a "/" in the argument cannot climb out of the folder.
  std::string path =
      (std::filesystem::path(dir) / (root.name() + "-config." + std::string(ext))).string();
  // The format is taken from the finished path. An empty ext gives a path ending in a dot, which
  // has no extension.
  std::string_view path_ext = config::extensionOf(path);
  if (path_ext.empty()) return failf("config type could not be determined for {}", path);
  if (!config::isSupportedExtension(path_ext)) {
    return fail(Error::wrapping(config::kUnsupportedConfigType,
                                "Unsupported Config Type " + cmd::quote(path_ext)));
  }
  int fd = PLOVA_TRY(openOwnFile(path));
  Status status = writeSettings(fd, path, path_ext, store, out);
  // A close error is reported only if all went well before, so it never hides the first error.
  if (::close(fd) != 0 && status) return fail(errnoError("close", path, errno));
  return status;
}

Status confShowCmdRun(const config::ConfigStore& store, cmd::Command& c, const cmd::Args& args) {
  return confShow(store, c.root(), tempDir(), args.at(0), c.out());
}

std::shared_ptr<cmd::Command> newConfCmd(StoreRef store) {
  auto conf = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "config",
      .aliases = {"conf"},
      .short_help = "Manage configuration options",
      .args = cmd::noArgs(),
  });
  std::vector<std::string> extensions(config::kSupportedExtensions.begin(),
                                      config::kSupportedExtensions.end());
  conf->addCommand(std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "show <extension>",
      .short_help = "Display the currently loaded configuration in specified format",
      .args = cmd::exactArgs(1),
      .valid_args = std::move(extensions),
      .run_e = [store](cmd::Command& c,
                       const cmd::Args& args) { return confShowCmdRun(store(), c, args); },
  }));
  return conf;
}

void initConf() {
  // The lambda looks the store up on each run, so building the command does not need it.
  addFrameworkCommand(newConfCmd([]() -> const config::ConfigStore& { return configStore(); }));
}

}  // namespace plova::cli
