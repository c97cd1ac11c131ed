// A small file system of its own (a size-limited tmpfs) at a folder, for
// tests of what happens when the disk is full. Mounting needs root; without
// it, available() is false and why() says so, for GTEST_SKIP.
#pragma once

#include <string>

namespace ostrel_test {

class SmallDisk {
 public:
  SmallDisk(const std::string& mount_point, unsigned kilobytes);
  ~SmallDisk();  // unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return m_mounted; }
  const std::string& why() const { return m_why; }
  const std::string& path() const { return m_path; }

  // Fills the free space with a file of its own; true when the disk is full.
  bool fill();
  // Removes that file again.
  void release();

 private:
  std::string m_path;
  std::string m_why;
  bool m_mounted = false;
};

}  // namespace ostrel_test
