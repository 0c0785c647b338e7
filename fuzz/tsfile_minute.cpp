// Minute files of the file time-series store: any content gives points or an
// error, and never more points than complete lines.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz/target.h"
#include "modules/db/tsdb/tsfile.h"

namespace {

// One file without a name for the whole run, rewritten for each input.
int ScratchFile() {
  static const int fd = memfd_create("zerra-fuzz-minute", MFD_CLOEXEC);
  return fd;
}

}  // namespace

ZERRA_FUZZ_TARGET(tsfile_minute) {
  const int fd = ScratchFile();
  ZERRA_FUZZ_CHECK(fd >= 0);
  ZERRA_FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  ZERRA_FUZZ_CHECK(::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()));
  auto points = zerra::tsdb::SamplePointFromFile("/proc/self/fd/" + std::to_string(fd));
  if (points)
    ZERRA_FUZZ_CHECK(points->size() <= static_cast<size_t>(std::count(data.begin(), data.end(), '\n')));
}
