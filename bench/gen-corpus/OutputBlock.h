#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrin::gencorpus {

// Growable byte buffer that does not zero what it allocates; generators reserve room
// for a whole record, write through a raw pointer and commit the end.
class ByteBuffer {
public:
    char* reserve(size_t extra) {
        if (size_ + extra > capacity_) grow(size_ + extra);
        return data_.get() + size_;
    }
    void commit(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    const char* data() const { return data_.get(); }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    void grow(size_t needed) {
        size_t capacity = capacity_ ? capacity_ : (1u << 20);
        while (capacity < needed) capacity *= 2;
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A place where the output may be cut: an offset inside the block that ends a whole
// record, and what the padding written after it needs to know (the timestamp of the
// last log record, or the id the next table row would get).
struct CutPoint {
    size_t offset;
    int64_t tag;
};

// One independently generated stretch of the corpus: whole records only.
struct OutputBlock {
    ByteBuffer bytes;
    std::vector<CutPoint> cuts;  // ascending offsets

    void clear() {
        bytes.clear();
        cuts.clear();
    }
};

// What the writer needs from a file format.
class BlockGenerator {
public:
    virtual ~BlockGenerator() = default;
    // Fills `out` with block `index`; the result depends only on the seed and index.
    virtual void generate(uint64_t index, OutputBlock& out) const = 0;
    // Appends one filler record of exactly `length` bytes that may follow a cut with
    // the given tag; false when `length` is too short for a well-formed filler.
    virtual bool pad(int64_t tag, size_t length, ByteBuffer& out) const = 0;
    // A lower bound on the size of every block, so the writer generates no more
    // blocks than the file can need.
    virtual size_t minimumBlockBytes() const = 0;
};

}  // namespace tavrin::gencorpus
