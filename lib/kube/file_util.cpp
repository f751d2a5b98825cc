/*
 * Reads a file in blocks until its end, and joins or splits paths purely as text, leaving ".." and
 * links unresolved.
 */
#include "lib/kube/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plova::kube {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// "ca.pem" against "/etc/kube" gives "/etc/kube/ca.pem"; an absolute path, or any path with an
// empty dir, comes back as it is.
std::string resolvePath(std::string_view path, std::string_view dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return std::string(path);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace plova::kube
