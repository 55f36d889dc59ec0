#pragma once

#include <cstdint>

namespace tavrin::gencorpus {

// SplitMix64: tiny state, fast, and good enough statistically for synthetic text.
// Every block gets its own generator derived from (seed, stream, block index), so a
// block's bytes never depend on which thread made it or on the blocks before it.
class Rng {
public:
    explicit Rng(uint64_t state) : state_(state) {}

    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    static Rng forBlock(uint64_t seed, uint64_t stream, uint64_t block) {
        return Rng(mix(mix(seed + 0x9e3779b97f4a7c15ULL * (stream + 1)) ^ mix(block + 1)));
    }

    uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }

    // Uniform in [0, n) for n < 2^32 (multiply-shift; the bias is far below anything
    // a benchmark corpus could notice).
    uint32_t below(uint32_t n) {
        return static_cast<uint32_t>((static_cast<uint64_t>(next() >> 32) * n) >> 32);
    }

    // Uniform in [lo, hi].
    int64_t between(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(below(static_cast<uint32_t>(hi - lo + 1)));
    }

    // True with the given probability in parts per million.
    bool chance(uint32_t ppm) { return below(1'000'000) < ppm; }

    template <typename T, uint64_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(static_cast<uint32_t>(N))];
    }

private:
    uint64_t state_;
};

}  // namespace tavrin::gencorpus
