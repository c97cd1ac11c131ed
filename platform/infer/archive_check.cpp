/*
 * Checks zip archives held in memory and unpacks single entries from them. A shared walk finds the
 * end record from the back, follows the central directory and hands each entry to a visitor, whose
 * non-empty text stops it as the error. One visitor verifies sizes and checksums, the other keeps
 * the first entry whose name ends in a suffix. Entries point into the caller's bytes, which must
 * stay alive during the walk.
 */
#include "platform/infer/archive_check.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace camplatform::infer {
namespace {

// Signatures as a little-endian read yields them: the file bytes 50 4b 05 06 become 0x06054b50.
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;

struct Reader {
  std::string_view b;
  // Subtracts instead of adding pos and n, since a sum of offsets taken from the file could wrap
  // around.
  bool has(uint64_t pos, uint64_t n) const { return pos <= b.size() && n <= b.size() - pos; }
  // Does no bounds check; callers establish the range first. The bytes 16 00 give 0x0016, which is
  // 22.
  uint64_t le(uint64_t pos, int n) const {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[pos + static_cast<uint64_t>(i)]);
    return v;
  }
  uint16_t u16(uint64_t pos) const { return static_cast<uint16_t>(le(pos, 2)); }
  uint32_t u32(uint64_t pos) const { return static_cast<uint32_t>(le(pos, 4)); }
  uint64_t u64(uint64_t pos) const { return le(pos, 8); }
};

uint32_t crc_of(const char* data, uint64_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    // zlib takes a 32-bit length, so larger data goes through in pieces of 1 GiB.
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), chunk);
    data += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Inflates a raw deflate stream of known size; false when it is damaged.
bool inflate_raw(const char* data, uint64_t n, uint64_t expected, std::vector<char>& out) {
  // The limit also makes both sizes fit zlib's 32-bit counters below.
  if (expected > (uint64_t{1} << 30) || n > (uint64_t{1} << 30)) return false;
  // The spare byte exposes a stream longer than promised: with 10 expected, an eleventh byte makes
  // produced differ.
  out.assign(static_cast<size_t>(expected) + 1, 0);
  z_stream zs{};
  // Negative window bits select raw deflate, as zip entries carry no zlib header.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  uint64_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != expected) return false;
  out.resize(static_cast<size_t>(expected));
  return true;
}

struct Entry {
  std::string name;
  uint16_t method;
  uint32_t crc;
  const char* data;
  uint64_t csize, usize;
};

// Walks the archive's directory; `visit` is called for each entry whose
// data lies inside the file and returns an error text or "" to go on.
template <class Visit>
std::string walk(std::string_view bytes, Visit visit) {
  Reader r{bytes};
  if (bytes.size() < 22) return "too short for an archive";
  // The end-of-directory record: within the last 64 KiB + 22 bytes.
  uint64_t end = bytes.size() - 22;
  // 65557 is the 22-byte record plus the longest comment, 65535 bytes.
  uint64_t lowest = bytes.size() > 65557 ? bytes.size() - 65557 : 0;
  bool found = false;
  // Goes down from end to lowest inclusive; testing before the decrement keeps the unsigned p from
  // wrapping at 0.
  for (uint64_t p = end + 1; p-- > lowest;) {
    if (r.u32(p) == kEndOfDirectory) {
      end = p;
      found = true;
      break;
    }
  }
  if (!found) return "no archive directory (truncated or not an archive)";
  uint64_t count = r.u16(end + 10);
  uint64_t dir_size = r.u32(end + 12);
  uint64_t dir_offset = r.u32(end + 16);
  // The zip64 locator is 20 bytes long and sits directly before the end record; its wider values
  // replace those read above.
  if (end >= 20 && r.u32(end - 20) == kZip64Locator) {
    uint64_t rec = r.u64(end - 20 + 8);
    if (!r.has(rec, 56) || r.u32(rec) != kZip64End) return "damaged archive directory";
    count = r.u64(rec + 32);
    dir_size = r.u64(rec + 40);
    dir_offset = r.u64(rec + 48);
  }
  if (!r.has(dir_offset, dir_size)) return "archive directory outside the file (truncated)";
  if (count == 0) return "empty archive";
  uint64_t pos = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (!r.has(pos, 46) || r.u32(pos) != kDirectoryEntry) return "damaged archive directory";
    uint16_t method = r.u16(pos + 10);
    uint32_t crc = r.u32(pos + 16);
    uint64_t csize = r.u32(pos + 20);
    uint64_t usize = r.u32(pos + 24);
    uint16_t name_len = r.u16(pos + 28), extra_len = r.u16(pos + 30), comment_len = r.u16(pos + 32);
    uint64_t local = r.u32(pos + 42);
    if (!r.has(pos + 46, uint64_t{name_len} + extra_len + comment_len)) return "damaged archive directory";
    std::string name(bytes.substr(pos + 46, name_len));
    // Sizes and offset that do not fit 32 bits are in the zip64 field.
    uint64_t x = pos + 46 + name_len, x_end = x + extra_len;
    while (x + 4 <= x_end) {
      uint16_t id = r.u16(x), len = r.u16(x + 2);
      if (x + 4 + len > x_end) break;
      if (id == 0x0001) {
        uint64_t f = x + 4, f_end = f + len;
        // The field holds only the values that are saturated in the directory, in this order: if
        // just csize is 0xFFFFFFFF, the first 8 bytes are csize.
        for (uint64_t* field : {&usize, &csize, &local}) {
          if (*field == 0xFFFFFFFFu && f + 8 <= f_end) {
            *field = r.u64(f);
            f += 8;
          }
        }
      }
      x += 4 + len;
    }
    if (!r.has(local, 30) || r.u32(local) != kLocalHeader) return "entry " + name + " is damaged";
    // Uses the name and extra lengths of the local header, because its extra field may differ in
    // length from the directory's.
    uint64_t data = local + 30 + r.u16(local + 26) + r.u16(local + 28);
    if (!r.has(data, csize)) return "entry " + name + " runs past the end of the file (truncated)";
    std::string failure = visit(Entry{name, method, crc, bytes.data() + data, csize, usize});
    if (!failure.empty()) return failure;
    pos += 46 + uint64_t{name_len} + extra_len + comment_len;
  }
  return {};
}

}  // namespace

std::string check_archive(std::string_view bytes) {
  // Shared by all entries, so its memory is reused from one to the next.
  std::vector<char> scratch;
  return walk(bytes, [&](const Entry& e) -> std::string {
    if (e.method == 0) {
      // Method 0 is stored data, so both sizes must agree; method 8 is deflate.
      if (e.csize != e.usize) return "entry " + e.name + " is damaged";
      if (crc_of(e.data, e.csize) != e.crc) return "entry " + e.name + " fails its checksum";
    } else if (e.method == 8) {
      if (!inflate_raw(e.data, e.csize, e.usize, scratch)) return "entry " + e.name + " is damaged";
      if (crc_of(scratch.data(), e.usize) != e.crc) return "entry " + e.name + " fails its checksum";
    } else {
      return "entry " + e.name + " uses an unknown compression";
    }
    return {};
  });
}

std::optional<std::string> archive_entry(std::string_view bytes, std::string_view suffix) {
  std::optional<std::string> found;
  // The walk's error text is dropped: nothing found and a damaged directory both give nullopt. A
  // match that cannot be unpacked leaves found empty, so a later match may still fill it.
  walk(bytes, [&](const Entry& e) -> std::string {
    if (found || e.name.size() < suffix.size() || e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      return {};
    std::vector<char> scratch;
    if (e.method == 0 && e.csize == e.usize)
      found.emplace(e.data, e.csize);
    else if (e.method == 8 && inflate_raw(e.data, e.csize, e.usize, scratch))
      found.emplace(scratch.data(), scratch.size());
    return {};
  });
  return found;
}

}  // namespace camplatform::infer
