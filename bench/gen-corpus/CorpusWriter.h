#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "OutputBlock.h"

namespace tavrin::gencorpus {

// Where the bytes go.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False on failure (the sink remembers why).
    virtual bool write(const char* data, size_t size) = 0;
};

// Writes to a file descriptor with large write() calls.
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write(const char* data, size_t size) override;
    int errorNumber() const { return errorNumber_; }

private:
    int fd_;
    int errorNumber_ = 0;
};

class StringSink final : public ByteSink {
public:
    bool write(const char* data, size_t size) override {
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
};

// Generates blocks on worker threads and writes them in order, so the output only
// depends on the generator's seed and the size, never on the thread count.
//
// The output is exactly `size` bytes. It ends at the last record boundary that leaves
// room for one filler record (a log line or a table row of filler characters) which
// brings the file to the exact size; a file always ends with a complete record.
// Only when `size` is too small for even one record plus filler (a few hundred bytes
// at most) is the text simply cut, with a line break as its last byte.
class CorpusWriter {
public:
    // The filler record may need to follow an earlier boundary, so the writer keeps
    // this much of the output back until it knows where the file ends.
    static constexpr size_t kMaxFillerReserve = 4096;

    static bool write(const BlockGenerator& generator, uint64_t size, unsigned threads,
                      ByteSink& sink);
};

}  // namespace tavrin::gencorpus
