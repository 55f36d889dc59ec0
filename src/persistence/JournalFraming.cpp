/*
 * Writes a journal's header and region records into a buffer, in the field order that readHeader
 * and readRegion read back.
 */
#include "persistence/JournalFraming.h"

namespace tavrin::persistence::journal {

// Takes 52 bytes plus the path. A negative device goes through uint32_t because sign extension
// would push it past kLargestStoredDevice.
void putHeader(ByteWriter& writer, const HeaderFormat& format, const std::string& targetPath,
               const storage::FileIdentity& identity) {
    writer.putRaw(std::span(reinterpret_cast<const uint8_t*>(format.magic.data()), 4));
    writer.putUInt32(format.newestVersion);
    writer.putBytes(
        std::span(reinterpret_cast<const uint8_t*>(targetPath.data()), targetPath.size()));
    // The device number travels as its 32-bit pattern.
    writer.putUInt64(static_cast<uint32_t>(identity.dev));
    writer.putUInt64(identity.inode);
    writer.putUInt64(static_cast<uint64_t>(identity.size));
    // A time before 1970 wraps to a large unsigned value, which the reader's cast turns back.
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeSec));
    writer.putUInt64(static_cast<uint64_t>(identity.mtimeNsec));
}

void putRegion(ByteWriter& writer, uint64_t offset, std::span<const uint8_t> original,
               std::span<const uint8_t> inserted) {
    writer.putUInt64(offset);
    writer.putBytes(original);
    writer.putBytes(inserted);
}

}  // namespace tavrin::persistence::journal
