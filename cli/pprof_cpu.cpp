/*
 * Takes a CPU profile by letting gperftools write to a temporary file for the requested time and
 * then reading that file back. The profiler's state is global to the process, so a mutex admits
 * one caller at a time.
 */
#include "cli/pprof_cpu.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace plova::cli {
namespace {

std::mutex& profilerBusy() {
  static std::mutex m;
  return m;
}

Result<std::string> makeTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  // mkstemp replaces the X characters in place, so path then holds the real name.
  path += "/plova-cpu-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return fail(errnoError("create", path, errno));
  ::close(fd);
  return path;
}

Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoError("open", path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<std::string> cpuProfile(std::chrono::microseconds duration, Cancellation& cancel) {
  // Tries the lock without waiting, so a second caller is refused at once instead of being held
  // for the length of the running profile.
  std::unique_lock busy(profilerBusy(), std::try_to_lock);
  if (!busy.owns_lock()) return fail(kProfilingInUse);
  const std::string path = PLOVA_TRY(makeTempFile());
  // Another profile may run outside of us (CPUPROFILE in the environment).
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return fail(kProfilingInUse);
  }
  const bool finished = cancel.waitFor(duration);
  // Stopping writes out the samples still in memory, so it must come before the file is read.
  ProfilerStop();
  Result<std::string> profile = finished ? readAll(path) : fail(kProfilingCancelled);
  ::unlink(path.c_str());
  return profile;
}

}  // namespace plova::cli
