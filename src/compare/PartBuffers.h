#pragma once
// Byte buffers of one size for the parts of a parallel pass: a part takes one
// and gives it back when done, so that no more exist than parts run at once
// and each is allocated (its pages faulted in and cleared) only once per pass.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::compare {

class PartBuffers {
public:
    explicit PartBuffers(size_t size) : size_(size) {}

    std::vector<uint8_t> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        return std::vector<uint8_t>(size_);
    }
    void give(std::vector<uint8_t> buffer) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    const size_t size_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> free_;
};

}  // namespace tavrin::compare
