/*
 * Gives the journals a bare file name for error texts and a size-limited whole-file read whose
 * failures arrive as a plain system error.
 */
#include "persistence/JournalCodec.h"

#include "platform/OwnFiles.h"

namespace tavrin::persistence::journal {

namespace fs = std::filesystem;

std::string fileName(const std::optional<fs::path>& url) {
    return url ? url->filename().string() : std::string();
}

std::expected<std::vector<uint8_t>, platform::SystemError> readWholeFile(const fs::path& path,
                                                                         uint64_t maxBytes) {
    auto bytes = platform::readOwnFileBytes(path, maxBytes);
    // Only the system error carried by the platform's failure is passed on.
    if (!bytes) return std::unexpected(bytes.error().systemError());
    return std::move(*bytes);
}

}  // namespace tavrin::persistence::journal
