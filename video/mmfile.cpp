/*
 * Creates a temporary file, sizes it, removes its name and maps it, so the same bytes can be
 * reached through memory and through the descriptor. A constructor that throws gets no destructor
 * call, so the failure paths after creation close the descriptor themselves. The destructor unmaps
 * and closes.
 */
#include "video/mmfile.h"

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

MemoryMappedFile::MemoryMappedFile(const std::string& filename, int filesize)
    : m_filename(filename), m_filesize(filesize) {
  // mkstemp needs a writable, NUL-terminated copy; it replaces the six X.
  std::vector<char> name(m_filename.begin(), m_filename.end());
  name.push_back('\0');
  m_fileDescriptor = mkstemp(name.data());
  if (m_fileDescriptor < 0) {
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to create temporary file %s : %s", m_filename.c_str(),
           std::strerror(errno));
    throw "Failed to create temporary file";
  }
  m_filename = name.data();
  if (m_filesize <= 0 || ftruncate(m_fileDescriptor, m_filesize) != 0) {
    // A size below 1 skips ftruncate, so errno would say nothing about it and EINVAL is reported
    // instead.
    const int err = m_filesize <= 0 ? EINVAL : errno;
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to adjust temporary file %s to size %d: %s",
           m_filename.c_str(), m_filesize, std::strerror(err));
    // This path throws before the regular unlink below, so it has to remove the name itself.
    unlink(m_filename.c_str());
    close(m_fileDescriptor);
    m_fileDescriptor = -1;
    throw "Failed to adjust file size";
  }
  if (unlink(m_filename.c_str()) != 0) {
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to unlink temporary file %s : %s", m_filename.c_str(),
           std::strerror(errno));
  }
  // MAP_SHARED makes writes visible in both directions. The file must already have its full size,
  // as touching mapped pages beyond its end raises SIGBUS.
  void* map = mmap(nullptr, static_cast<size_t>(m_filesize), PROT_READ | PROT_WRITE, MAP_SHARED, m_fileDescriptor, 0);
  if (map == MAP_FAILED) {
    syslog(LOG_ERR, "MemoryMappedFile::MemoryMappedFile failed to create map file %s : %s", m_filename.c_str(),
           std::strerror(errno));
    close(m_fileDescriptor);
    m_fileDescriptor = -1;
    throw "Failed to create map file";
  }
  m_buffer = static_cast<uint8_t*>(map);
}

MemoryMappedFile::~MemoryMappedFile() {
  if (m_buffer && munmap(m_buffer, static_cast<size_t>(m_filesize)) != 0) {
    syslog(LOG_ERR, "MemoryMappedFile::~MemoryMappedFile failed to unmap mapped file %s: %s", m_filename.c_str(),
           std::strerror(errno));
  }
  if (m_fileDescriptor >= 0) close(m_fileDescriptor);
}

bool MemoryMappedFile::rewind() {
  // Needed between read or write calls on the descriptor, which advance the position; access
  // through the mapping does not.
  if (lseek(m_fileDescriptor, 0, SEEK_SET) == static_cast<off_t>(-1)) {
    syslog(LOG_ERR, "MemoryMappedFile::~Rewind failed to rewind mapped file %s: %s", m_filename.c_str(),
           std::strerror(errno));
    return false;
  }
  return true;
}
