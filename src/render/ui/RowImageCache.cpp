/*
 * Keeps at most one drawn image per line, found again only when the whole key matches. Each use
 * stamps an entry from a rising counter, and trimming drops the lowest stamp first. Every change
 * to the map must adjust the byte total with it, since trimming relies on that sum.
 */
#include "render/ui/RowImageCache.h"

#include <algorithm>
#include <utility>

#include "platform/ThreadChecks.h"

namespace tavrin::render {

bool RowImageCache::setDevice(QImage::Format format, int scale) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool usable =
        (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied) &&
        scale >= 1;
    // Stored images stay: format and scale are part of the key, so those made for another device
    // simply stop matching.
    format_ = usable ? format : QImage::Format_Invalid;
    scale_ = usable ? scale : 1;
    return usable;
}

const QImage* RowImageCache::find(const Key& key) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto it = rows_.find(key.line);
    if (it == rows_.end() || !(it->second.key == key)) return nullptr;
    it->second.lastUse = ++uses_;
    return &it->second.image;
}

void RowImageCache::store(const Key& key, QImage image) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& entry = rows_[key.line];
    // A line new to the map has a null image of 0 bytes here; otherwise the replaced image's size
    // comes off.
    bytes_ -= static_cast<size_t>(entry.image.sizeInBytes());
    bytes_ += static_cast<size_t>(image.sizeInBytes());
    entry = {key, std::move(image), ++uses_};
    ++made;
    trim();
}

void RowImageCache::setCapacity(size_t rows) {
    TAVRIN_ASSERT_MAIN_THREAD();
    capacity_ = std::max<size_t>(rows, 1);
    trim();
}

void RowImageCache::clear() {
    TAVRIN_ASSERT_MAIN_THREAD();
    rows_.clear();
    bytes_ = 0;
}

void RowImageCache::keepThroughEdit(int64_t line, uint64_t before, uint64_t after,
                                    int64_t byteDelta) {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (auto it = rows_.begin(); it != rows_.end();) {
        Key& key = it->second.key;
        if (key.line == line || key.snapshotVersion != before) {
            bytes_ -= static_cast<size_t>(it->second.image.sizeInBytes());
            it = rows_.erase(it);
            continue;
        }
        key.snapshotVersion = after;
        if (key.line > line) {
            // With a delta of -3, bytes 120 to 150 become 117 to 147; signed arithmetic lets the
            // offset shrink.
            key.byteStart = static_cast<uint64_t>(static_cast<int64_t>(key.byteStart) + byteDelta);
            key.byteEnd = static_cast<uint64_t>(static_cast<int64_t>(key.byteEnd) + byteDelta);
        }
        ++it;
    }
}

void RowImageCache::trim() {
    // The last row stays even when it alone exceeds the byte limit, so a row just stored, having
    // the newest stamp, survives.
    while (rows_.size() > 1 && (rows_.size() > capacity_ || bytes_ > kByteLimit)) {
        const auto oldest = std::ranges::min_element(
            rows_, {}, [](const auto& entry) { return entry.second.lastUse; });
        bytes_ -= static_cast<size_t>(oldest->second.image.sizeInBytes());
        rows_.erase(oldest);
    }
}

}  // namespace tavrin::render
