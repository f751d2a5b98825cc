/*
 * Opens a namespace file just long enough to read its device and inode, the pair that tells
 * whether two paths lead to the same namespace.
 */
#include "lib/cni/netns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plova::cni {

Result<NamespaceId> namespaceId(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errnoError("stat", path, err));
  return NamespaceId{st.st_dev, st.st_ino};
}

}  // namespace plova::cni
