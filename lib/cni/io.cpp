/*
 * Wraps POSIX read() and write() so that callers get all of the data through or an error made from
 * errno.
 */
#include "lib/cni/io.h"

#include <unistd.h>

#include <cerrno>

namespace plova::cni {

Writer fdWriter(int fd) {
  return [fd](std::string_view text) -> Status {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write", fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "", errno));
      }
      // write() may take only part of the text; the loop sends the rest.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is repeated.
      if (errno == EINTR) continue;
      return fail(errnoError("read", fd == 0 ? "/dev/stdin" : "", errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace plova::cni
