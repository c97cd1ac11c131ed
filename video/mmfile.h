// A fixed-size buffer that is at once an open file descriptor (for the
// inference service) and a shared read-write memory mapping. The file is
// created from a name template under /tmp and unlinked at once, so it lives
// only as long as the descriptor.
#pragma once

#include <cstdint>
#include <string>

class MemoryMappedFile {
 public:
  // filename: a template whose last six characters are "XXXXXX", for
  // example "/tmp/infer.in0-XXXXXX". filesize: bytes, at least 1.
  // On failure logs the reason and throws the bare message text as a
  // const char* ("Failed to create temporary file", "Failed to adjust file
  // size", "Failed to create map file"): catch it with catch (const char*)
  // or catch (...). A descriptor opened before the failure is closed.
  MemoryMappedFile(const std::string& filename, int filesize);
  ~MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  uint8_t* getBuffer() const { return m_buffer; }
  int getFileDescriptor() const { return m_fileDescriptor; }
  // The unique name the file had before it was unlinked.
  const std::string& getFileName() const { return m_filename; }
  int getFileSize() const { return m_filesize; }
  // Moves the descriptor's file position back to offset 0; false (logged)
  // on failure.
  bool rewind();

 private:
  std::string m_filename;
  int m_filesize = 0;
  int m_fileDescriptor = -1;
  uint8_t* m_buffer = nullptr;
};
