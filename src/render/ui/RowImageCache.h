#pragma once
// Images of drawn rows. A row that shows nothing of the caret, the
// selections, the matches or the other marks (its background, severity tint
// and text only) is drawn once into an image the width of the viewport and
// copied into later frames instead of drawing its glyphs again: the rows a
// Page Down brings are drawn into images while the page before is on screen
// (the pane lays them out ahead), and the key's frame copies pixels. Each
// image is kept under everything its pixels depend on (the line's bytes and
// version, the render state, the horizontal origin, the widths, the tint,
// the device's format and scale). Least recently used images go first.
// Main thread only.

#include <QImage>
#include <QRgb>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tavrin::render {

class RowImageCache {
public:
    struct Key {
        int64_t line = 0;
        uint64_t byteStart = 0;
        uint64_t byteEnd = 0;
        uint64_t snapshotVersion = 0;
        uint64_t renderStateVersion = 0;
        double originX = 0;
        double width = 0;
        double textX = 0;
        // The severity tint's colour, premultiplied into the row (0: none).
        QRgb tint = 0;
        int64_t tabWidthColumns = 0;
        bool showInvisibles = false;
        QImage::Format format = QImage::Format_Invalid;
        int scale = 1;
        bool operator==(const Key&) const = default;
    };

    // Images of up to this many bytes in all are kept (and at most the
    // capacity in rows).
    static constexpr size_t kByteLimit = size_t{48} << 20;

    // The device the last frame drew on, images are made for: an image of
    // a 32-bit format a row can be copied into as it is, at a whole scale.
    // False, with no device kept, for any other.
    bool setDevice(QImage::Format format, int scale);
    QImage::Format format() const { return format_; }
    int scale() const { return scale_; }
    bool hasDevice() const { return format_ != QImage::Format_Invalid; }

    // The image of the row `key` names, or null.
    const QImage* find(const Key& key);
    // Keeps `image` as the row's; evicts the least recently used rows past
    // the limits.
    void store(const Key& key, QImage image);
    // Rows kept at most (the renderer keeps a few viewports' worth).
    void setCapacity(size_t rows);
    void clear();
    // After an edit inside one line: the images of the other lines made
    // from the text just before the edit (version `before`) are kept for
    // version `after`, those after it moved by `byteDelta`; the rest go.
    void keepThroughEdit(int64_t line, uint64_t before, uint64_t after, int64_t byteDelta);

    size_t size() const { return rows_.size(); }
    size_t bytes() const { return bytes_; }
    // Frames' copies and images made so far (tests and benchmarks).
    int64_t copies = 0;
    int64_t made = 0;

private:
    struct Entry {
        Key key;
        QImage image;
        uint64_t lastUse = 0;
    };
    void trim();

    std::unordered_map<int64_t, Entry> rows_;  // by line
    size_t bytes_ = 0;
    size_t capacity_ = 256;
    uint64_t uses_ = 0;
    QImage::Format format_ = QImage::Format_Invalid;
    int scale_ = 1;
};

}  // namespace tavrin::render
