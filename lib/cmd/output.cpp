#include "lib/cmd/output.h"

#include <cerrno>
#include <iostream>

namespace plova::cmd {
namespace {

std::string_view streamName(const std::ostream& out) {
  if (&out == &std::cout) return "/dev/stdout";
  if (&out == &std::cerr || &out == &std::clog) return "/dev/stderr";
  return "output";
}

}  // namespace

Status writeText(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed write leaves the stream bad, and flush() then does nothing, so
  // errno still holds the cause of whichever of the two failed.
  out.flush();
  const int err = errno;
  if (out) return {};
  if (err == 0) return failf("write {}: the stream is in a failed state", streamName(out));
  return fail(errnoError("write", streamName(out), err));
}

}  // namespace plova::cmd
