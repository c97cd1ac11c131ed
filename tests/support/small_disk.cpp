/*
 * Mounts a size-limited tmpfs and fills it with one filler file, so that writes to it fail for
 * lack of space until release() deletes that file. A failed mount leaves a reason in m_why
 * instead.
 */
#include "tests/support/small_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ostrel_test {

namespace {
constexpr const char kFiller[] = "/filler";
}

SmallDisk::SmallDisk(const std::string& mount_point, unsigned kilobytes) : m_path(mount_point) {
  g_mkdir_with_parents(m_path.c_str(), 0700);
  const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
  if (mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m_why = "a small file system cannot be mounted here (" + std::string(strerror(errno)) + "; needs root)";
    return;
  }
  m_mounted = true;
}

SmallDisk::~SmallDisk() {
  // A detaching unmount succeeds even while files there are still open, where a plain one would
  // fail as busy.
  if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  // Appending lets a repeated fill() extend the filler instead of overwriting its start.
  const int fd = open((m_path + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1 << 20; ++i) {  // bounded: 4 GB at most
    const ssize_t n = write(fd, block.data(), block.size());
    // Only this error proves the disk full; other failures end the loop with false.
    if (n < 0 && errno == ENOSPC) {
      full = true;
      break;
    }
    if (n <= 0) break;
  }
  // Fill the last partial block too.
  while (full && write(fd, block.data(), 1) == 1) {
  }
  close(fd);
  return full;
}

void SmallDisk::release() { g_unlink((m_path + kFiller).c_str()); }

}  // namespace ostrel_test
