// Integrity of a model archive (a TorchScript file is a zip archive). The
// engine's own reader does not verify the checksums of the entries, so a
// model whose weights were damaged on disk would load and give wrong
// results; every entry is checked against its CRC-32 before loading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace camplatform::infer {

// An empty text when every entry of the archive is intact, otherwise what
// is wrong ("entry archive/constants/12 fails its checksum").
std::string check_archive(std::string_view bytes);

// The bytes of the first entry whose name ends with `suffix`
// ("/extra/infer.json"); none when the archive holds no such entry or it
// cannot be read. For an archive that check_archive found intact.
std::optional<std::string> archive_entry(std::string_view bytes, std::string_view suffix);

}  // namespace camplatform::infer
