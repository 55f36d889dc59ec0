#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>

#include "storage/DiskBackedLineOffsets.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/ScratchDirectory.h"
#include "support/TestSupport.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

// A fresh storage of a tier: the disk tier's scratch file is `name` in `dir`.
template <typename Storage>
std::shared_ptr<Storage> makeTier(const test::TempDir& dir, const std::string& name);

template <>
std::shared_ptr<InMemoryLineOffsets> makeTier(const test::TempDir&, const std::string&) {
    return std::make_shared<InMemoryLineOffsets>();
}

template <>
std::shared_ptr<DiskBackedLineOffsets> makeTier(const test::TempDir& dir, const std::string& name) {
    auto created = DiskBackedLineOffsets::create(dir / name, 10);
    EXPECT_TRUE(created.has_value());
    return created ? *created : nullptr;
}

std::vector<uint64_t> all(const LineOffsetStorage& s) {
    return s.offsets(0, s.count());
}

// Both tiers keep their entries in chunks of kChunkEntries in slots of an
// array (in memory or in the scratch file). Edits split full chunks, drop
// emptied ones, rewrite runs of chunks and reuse the freed slots; every
// read must still see the plain array (`model`), between any two edits.
template <typename Storage>
class ChunksFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kChunk = Storage::kChunkEntries;
        s = makeTier<Storage>(dir, "chunks.bin");
        ASSERT_TRUE(s);
    }
    // Another storage of the tier, empty.
    std::shared_ptr<Storage> another() {
        return makeTier<Storage>(dir, "s" + std::to_string(++made) + ".bin");
    }

    void fill(int64_t n) {
        for (int64_t i = 0; i < n; ++i) model.push_back(static_cast<uint64_t>(i) * 10);
        ASSERT_TRUE(s->append(model));
    }
    // Appends `n` entries after the last one.
    void extend(int64_t n) {
        const auto more = run(model.back() + 1, n);
        ASSERT_TRUE(s->append(more));
        model.insert(model.end(), more.begin(), more.end());
    }
    void splice(int64_t lo, int64_t hi, std::vector<uint64_t> entries, int64_t by) {
        const auto expected =
            static_cast<int64_t>(model.size() - static_cast<size_t>(hi - lo) + entries.size());
        ASSERT_EQ(s->replace(lo, hi, entries, by), expected);
        model.erase(model.begin() + lo, model.begin() + hi);
        model.insert(model.begin() + lo, entries.begin(), entries.end());
        for (size_t i = static_cast<size_t>(lo) + entries.size(); i < model.size(); ++i)
            model[i] += static_cast<uint64_t>(by);
    }
    void shift(std::vector<std::pair<int64_t, int64_t>> runs) {
        s->applyShifts(runs);
        shiftModel(runs);
    }
    void shiftModel(const std::vector<std::pair<int64_t, int64_t>>& runs) {
        forEachShiftRun(std::span<const std::pair<int64_t, int64_t>>(runs),
                        static_cast<int64_t>(model.size()),
                        [&](int64_t from, int64_t to, int64_t sum) {
                            for (int64_t i = from; i < to; ++i)
                                model[static_cast<size_t>(i)] += static_cast<uint64_t>(sum);
                        });
    }
    void expectSame(const std::string& step) {
        const auto n = static_cast<int64_t>(model.size());
        ASSERT_EQ(s->count(), n) << step;
        EXPECT_EQ(all(*s), model) << step;
        if (n == 0) return;
        for (int64_t i = 0; i < n; i += 97)
            ASSERT_EQ(s->offset(i), model[static_cast<size_t>(i)]) << step << " at " << i;
        // Both sides of the first chunk border, and past the end (the last).
        for (int64_t i : {kChunk - 1, kChunk, n / 2, n - 1, n + 5}) {
            const uint64_t expected = model[static_cast<size_t>(std::clamp<int64_t>(i, 0, n - 1))];
            EXPECT_EQ(s->offset(i), expected) << step << " at " << i;
        }
        for (int64_t lower : {int64_t{0}, kChunk - 1, n / 3}) {
            const int64_t upper = std::min(n, lower + kChunk + 2);
            if (lower >= upper) continue;
            EXPECT_EQ(s->offsets(lower, upper),
                      std::vector<uint64_t>(model.begin() + lower, model.begin() + upper))
                << step << " from " << lower;
        }
    }
    static std::vector<uint64_t> run(uint64_t from, int64_t n) {
        std::vector<uint64_t> out;
        for (int64_t i = 0; i < n; ++i) out.push_back(from + static_cast<uint64_t>(i));
        return out;
    }

    // A column edit: a shift after every line.
    std::vector<std::pair<int64_t, int64_t>> columnEdit() const {
        std::vector<std::pair<int64_t, int64_t>> runs;
        for (int64_t line = 1; line < static_cast<int64_t>(model.size()); ++line)
            runs.emplace_back(line, line % 3 == 0 ? -2 : 1);
        return runs;
    }
    // prepareShifts() on another thread, for the entries the model holds.
    auto prepareShiftsElsewhere(const std::vector<std::pair<int64_t, int64_t>>& runs) {
        decltype(Storage::prepareShifts(s, runs, 0)) prepared;
        std::thread worker([&] {
            prepared = Storage::prepareShifts(s, runs, static_cast<int64_t>(model.size()));
        });
        worker.join();
        return prepared;
    }
    // Changes that come in between a preparation and its commit; the last
    // empties the storage and fills it with `refill` entries.
    struct Meanwhile {
        const char* name;
        std::function<void()> change;
    };
    std::vector<Meanwhile> meanwhileEdits(int64_t refill) {
        return {
            {"appended", [this] { extend(5); }},
            {"line typed", [this] { splice(7, 7, {model[7]}, 1); }},
            {"shifted",
             [this] {
                 shift({{kChunk, 4}});
             }},
            {"emptied and filled again",
             [this, refill] {
                 model.clear();
                 s->removeAll();
                 fill(refill);
             }},
        };
    }

    test::TempDir dir;
    std::shared_ptr<Storage> s;
    int64_t kChunk = 0;
    std::vector<uint64_t> model;
    int made = 0;
};

// The LineOffsetStorage contract, on both tiers.
template <typename Storage>
class LineOffsetStorageContract : public ChunksFixture<Storage> {};

struct TierNames {
    template <typename Storage>
    static std::string GetName(int) {
        return std::is_same_v<Storage, DiskBackedLineOffsets> ? "DiskBacked" : "InMemory";
    }
};

using Tiers = ::testing::Types<InMemoryLineOffsets, DiskBackedLineOffsets>;
TYPED_TEST_SUITE(LineOffsetStorageContract, Tiers, TierNames);

TYPED_TEST(LineOffsetStorageContract, ReadsClampOutOfRangeIndexes) {
    LineOffsetStorage& s = *this->s;
    EXPECT_EQ(s.offset(0), 0u);
    EXPECT_EQ(s.offset(-1), 0u);
    const std::vector<uint64_t> ten{0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    EXPECT_TRUE(s.append(ten));
    EXPECT_TRUE(s.append({}));
    for (int64_t i : {-1, 10, 15}) EXPECT_EQ(s.offset(i), 90u) << i;
    EXPECT_EQ(s.offset(3), 30u);
    EXPECT_EQ(s.offsets(3, 100), (std::vector<uint64_t>{30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(s.offsets(-5, 2), (std::vector<uint64_t>{0, 10}));
    EXPECT_TRUE(s.offsets(4, 4).empty());
    // A run of reads under one lock answers as offset() does.
    s.readWith([&](const LineOffsetStorage::Reader& reader) {
        EXPECT_EQ(reader.count(), 10);
        const std::pair<int64_t, uint64_t> cases[] = {{-1, 90}, {0, 0}, {3, 30}, {9, 90}, {15, 90}};
        for (auto [i, value] : cases) EXPECT_EQ(reader.at(i), value) << i;
    });
    s.removeAll();
    EXPECT_EQ(s.count(), 0);
}

TYPED_TEST(LineOffsetStorageContract, ReplaceSplicesAndShiftsLaterEntries) {
    LineOffsetStorage& s = *this->s;
    s.append(std::vector<uint64_t>{0, 50, 100, 140, 170, 200});
    EXPECT_EQ(s.replace(2, 4, std::vector<uint64_t>{150, 160}, 10), 6);
    EXPECT_EQ(all(s), (std::vector<uint64_t>{0, 50, 150, 160, 180, 210}));
    EXPECT_EQ(s.replace(1, 3, {}, -5), 4);
    EXPECT_EQ(all(s), (std::vector<uint64_t>{0, 155, 175, 205}));
    EXPECT_EQ(s.replace(0, 0, std::vector<uint64_t>{1, 2, 3}, 0), 7);
    EXPECT_EQ(all(s), (std::vector<uint64_t>{1, 2, 3, 0, 155, 175, 205}));
}

// Splices that grow the storage add the slots past the old end with their
// values: new entries that reach past it, later entries moved past it, or
// both. Each runs on a storage as it grows by itself, with room reserved
// (address space only) and with that room made ready ahead (as the worker
// of a followed log does before its block is taken).
TYPED_TEST(LineOffsetStorageContract, GrowingSplicesMatchAPlainArray) {
    struct Case {
        const char* name;
        int64_t lo, hi;
        std::vector<uint64_t> entries;
        int64_t shift;
        uint64_t base;
    };
    const std::vector<uint64_t> initial{0, 10, 20, 30, 40, 50};
    const Case cases[] = {
        {"appended at the end, relative to a base", 6, 6, {1, 2, 3}, 0, 60},
        {"last entry replaced by more", 5, 6, {50, 55, 57, 59}, 0, 0},
        {"entries reach past the old end, a short tail moves after them",
         4,
         5,
         {41, 42, 43, 44},
         7,
         0},
        {"tail longer than the growth", 1, 1, {5, 6}, 2, 0},
        {"whole storage replaced by more", 0, 6, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 100},
        {"one entry becomes many in the middle", 2, 3, {21, 22, 23, 24, 25, 26, 27}, 9, 0},
    };
    enum class Room { grown, reserved, prepared };
    for (const Room room : {Room::grown, Room::reserved, Room::prepared}) {
        for (const auto& c : cases) {
            auto s = this->another();
            if (room == Room::reserved) s->reserve(1 << 20);
            ASSERT_TRUE(s->append(initial));
            if (room == Room::prepared) {
                s->reserve(1 << 20);
                s->prepareToGrow(static_cast<int64_t>(initial.size() + c.entries.size()));
            }
            std::vector<uint64_t> model = initial;
            model.erase(model.begin() + c.lo, model.begin() + c.hi);
            std::vector<uint64_t> added = c.entries;
            for (auto& e : added) e += c.base;
            model.insert(model.begin() + c.lo, added.begin(), added.end());
            for (size_t i = static_cast<size_t>(c.lo) + added.size(); i < model.size(); ++i)
                model[i] += static_cast<uint64_t>(c.shift);
            const std::string label =
                std::string(c.name) + " (room " + std::to_string(static_cast<int>(room)) + ")";
            ASSERT_EQ(s->replace(c.lo, c.hi, c.entries, c.shift, c.base),
                      static_cast<int64_t>(model.size()))
                << label;
            EXPECT_EQ(all(*s), model) << label;
        }
    }
}

TYPED_TEST(LineOffsetStorageContract, ApplyShiftsAddsRunningSums) {
    LineOffsetStorage& s = *this->s;
    s.append(std::vector<uint64_t>{0, 10, 20, 30, 40, 50});
    const std::vector<std::pair<int64_t, int64_t>> shifts{{2, 5}, {4, -3}};
    s.applyShifts(shifts);
    EXPECT_EQ(all(s), (std::vector<uint64_t>{0, 10, 25, 35, 42, 52}));
    const std::vector<std::pair<int64_t, int64_t>> outOfRange{{-3, 1}, {100, 7}};
    s.applyShifts(outOfRange);
    EXPECT_EQ(all(s), (std::vector<uint64_t>{1, 11, 26, 36, 43, 53}));
}

// Shifts over long runs are kept per chunk and added on read; splices and
// appends must carry them correctly. A plain array is the reference after
// every step, with runs that start and end inside chunks, cover whole
// chunks and reach the end, a splice that moves entries across chunk
// borders and appends into a shifted last chunk.
TYPED_TEST(LineOffsetStorageContract, ManyShiftsSplicesAndAppendsMatchAPlainArray) {
    const int64_t kBlock = this->kChunk;
    auto& model = this->model;
    for (int64_t i = 0; i < 5 * kBlock + 37; ++i) model.push_back(static_cast<uint64_t>(i) * 100);
    ASSERT_TRUE(this->s->append(model));

    // Typing at many carets: one small shift after each of many lines.
    std::vector<std::pair<int64_t, int64_t>> carets;
    for (int64_t line = 3; line < 5 * kBlock; line += 97) carets.emplace_back(line, 1);
    this->shift(carets);
    this->expectSame("many small shifts");
    this->shift({{kBlock, 7}, {3 * kBlock, -2}});
    this->expectSame("runs on block borders");
    this->shift({{kBlock + 5, 4}, {kBlock + 9, -4}});
    this->expectSame("run inside one block");
    // Room made ahead of an edit that adds many lines (on a worker, with the
    // block shifts above still pending), then that edit.
    this->s->prepareToGrow(static_cast<int64_t>(model.size()) + 3 * kBlock);
    this->expectSame("room made ahead");
    this->splice(kBlock + 1, kBlock + 1, this->run(80'000, 3 * kBlock), 3 * kBlock);
    this->expectSame("many lines pasted into the room");

    this->splice(kBlock - 2, kBlock + 3, {90'001, 90'002}, 11);
    this->expectSame("splice across a block border");
    this->splice(2 * kBlock, 2 * kBlock, {}, -3);
    this->expectSame("shift-only splice");
    this->shift({{static_cast<int64_t>(model.size()) - 4, 9}});
    this->extend(2);
    this->expectSame("append after a shift of the last block");
    this->shift(carets);
    this->splice(0, static_cast<int64_t>(model.size()) - 1, {}, 0);
    this->expectSame("splice down to one entry");
    this->s->removeAll();
    model.clear();
    ASSERT_TRUE(this->s->append(std::vector<uint64_t>{0, 10}));
    model = {0, 10};
    this->expectSame("refilled after removeAll");
}

TYPED_TEST(LineOffsetStorageContract, EditsAcrossChunksMatchAPlainArray) {
    const int64_t kChunk = this->kChunk;
    auto& model = this->model;
    this->fill(5 * kChunk + 37);
    this->expectSame("built");
    struct Step {
        const char* name;
        std::function<void()> apply;
    };
    const Step steps[] = {
        {"line break typed into a full chunk", [&] { this->splice(10, 10, {95}, 1); }},
        {"typed again into the half it went to", [&] { this->splice(12, 12, {118}, 1); }},
        {"break at a chunk's start", [&] { this->splice(kChunk, kChunk, {1}, 3); }},
        {"shift-only edit", [&] { this->splice(3 * kChunk, 3 * kChunk, {}, -2); }},
        {"runs over split chunks",
         [&] {
             this->shift({{5, 2}, {kChunk + 3, -1}, {4 * kChunk, 7}});
         }},
        {"deletion across three chunks",
         [&] { this->splice(kChunk - 5, 3 * kChunk + 5, {77}, -9); }},
        {"a chunk emptied exactly",
         [&] {
             const int64_t n = static_cast<int64_t>(model.size());
             this->splice(n - 37 - kChunk, n - 37, {}, 0);
         }},
        {"paste of three chunks' lines",
         [&] {
             this->splice(kChunk / 2, kChunk / 2 + 1, this->run(1'000'000, 3 * kChunk + 11), 5);
         }},
        {"room made ahead of a paste, after splits",
         [&] {
             this->s->prepareToGrow(static_cast<int64_t>(model.size()) + 2 * kChunk);
             this->splice(2 * kChunk + 1, 2 * kChunk + 1, this->run(2'000'000, 2 * kChunk), 6);
         }},
        {"append after splits and shifts",
         [&] {
             this->shift({{static_cast<int64_t>(model.size()) - 2, 4}});
             const uint64_t last = model.back();
             const auto more = this->run(last + 1, 2 * kChunk);
             ASSERT_TRUE(this->s->append(more));
             model.insert(model.end(), more.begin(), more.end());
         }},
        {"insert at the very end",
         [&] {
             this->splice(static_cast<int64_t>(model.size()), static_cast<int64_t>(model.size()),
                          {9}, 0);
         }},
        {"all but the first entry deleted",
         [&] { this->splice(1, static_cast<int64_t>(model.size()), {}, 0); }},
        {"grown again from one entry", [&] { this->splice(0, 0, this->run(0, 3 * kChunk), 0); }},
        {"everything deleted", [&] { this->splice(0, static_cast<int64_t>(model.size()), {}, 0); }},
        {"filled from empty", [&] { this->splice(0, 0, this->run(0, kChunk + 1), 0); }},
    };
    for (const auto& step : steps) {
        step.apply();
        this->expectSame(step.name);
    }
}

// Many small edits at seeded random places, as typing, pasting and
// deleting lines would make them, with reads after each.
TYPED_TEST(LineOffsetStorageContract, RandomEditsMatchAPlainArray) {
    const int64_t kChunk = this->kChunk;
    auto& model = this->model;
    this->fill(6 * kChunk);
    std::mt19937 random(24);
    auto below = [&](int64_t n) {
        return static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(n, 1)));
    };
    for (int round = 0; round < 400; ++round) {
        const auto n = static_cast<int64_t>(model.size());
        const int64_t lo = below(n + 1);
        switch (random() % 5) {
            case 0:
            case 1:
                this->splice(lo, lo,
                             {model.empty() ? 0 : model[static_cast<size_t>(std::min(lo, n - 1))]},
                             1);
                break;
            case 2:
                this->splice(lo, std::min(n, lo + below(kChunk / 4)), {}, -below(50));
                break;
            case 3:
                this->splice(lo, std::min(n, lo + below(3)),
                             this->run(7, below(kChunk + kChunk / 2)), 13);
                break;
            case 4:
                this->shift({{lo, 3}, {std::min(n, lo + below(2 * kChunk)), -3}});
                break;
        }
        if (this->HasFatalFailure()) return;
        if (round % 20 == 0) this->expectSame("round " + std::to_string(round));
    }
    this->expectSame("end");
}

// Shifts are gathered per chunk and written back once per run of chunks in
// consecutive slots. Seeded random shifts over lines picked in a window
// (the window sets where the runs fall) must give the plain array, on a
// file whose chunks are in order and on one whose chunks were split, cut
// short or removed; the file holds more chunks than one write gathers.
TYPED_TEST(LineOffsetStorageContract, SeededRandomShiftsMatchAPlainArray) {
    const int64_t kChunk = this->kChunk;
    auto& model = this->model;
    struct Case {
        const char* name;
        int64_t lower, upper;  // the window, as entries from the start
        int count;             // shifts in it
        bool sumToZero;        // the last shift cancels the others
        bool splitFirst;
    };
    const int64_t kEntries = 70 * kChunk + 300;
    const Case cases[] = {
        {"inside one chunk", 3 * kChunk + 10, 4 * kChunk - 10, 40, false, false},
        {"across chunk edges", kChunk - 30, 5 * kChunk + 30, 200, false, false},
        {"the last partial chunk", 70 * kChunk, kEntries, 60, false, false},
        {"shifts summing to zero", 2 * kChunk + 5, 9 * kChunk, 300, true, false},
        {"one after every line", 0, kEntries, -1, false, false},
        {"one after every line, split chunks", 0, kEntries, -1, false, true},
        {"summing to zero, split chunks", kChunk / 2, 40 * kChunk, 500, true, true},
    };
    std::mt19937 random(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.clear();
        this->s->removeAll();
        this->fill(kEntries);
        if (c.splitFirst) {
            // A whole chunk removed (the slots around it no longer meet), a
            // chunk left part full in its slot, split chunks.
            this->splice(40 * kChunk, 41 * kChunk, {}, 0);
            this->splice(10 * kChunk + 5, 10 * kChunk + 9, {}, -4);
            this->splice(kChunk / 2, kChunk / 2, {model[kChunk / 2]}, 1);
            this->splice(5 * kChunk + 7, 5 * kChunk + 9, this->run(60'000'000, kChunk + 5), 3);
            this->splice(30 * kChunk, 33 * kChunk, {}, -4);
            if (this->HasFatalFailure()) return;
        }
        const auto n = static_cast<int64_t>(model.size());
        const int64_t lower = std::min(c.lower, n);
        const int64_t upper = std::min(c.upper, n);
        std::vector<std::pair<int64_t, int64_t>> runs;
        if (c.count < 0) {
            for (int64_t line = 1; line < n; ++line)
                runs.emplace_back(line, static_cast<int64_t>(random() % 7) + 1);
        } else {
            std::vector<int64_t> lines;
            for (int k = 0; k < c.count; ++k)
                lines.push_back(lower + static_cast<int64_t>(random() % (upper - lower)));
            std::sort(lines.begin(), lines.end());
            int64_t sum = 0;
            for (int64_t line : lines) {
                const auto delta = static_cast<int64_t>(random() % 41) - 20;
                runs.emplace_back(line, delta);
                sum += delta;
            }
            if (c.sumToZero) runs.emplace_back(upper, -sum);
        }
        this->shift(runs);
        this->expectSame(c.name);
        if (c.count < 0) continue;
        // Reads after a further shift of the same lines see both.
        this->shift(runs);
        this->expectSame(std::string(c.name) + ", twice");
    }
}

// Shifts prepared on another thread go to entries of their own (an array
// in memory, slots in the file): readers see the entries as they were
// until the commit swaps them in, after which every read gives what
// applyShifts() gives, on entries in order and on chunks split, moved and
// shifted; edits after the swap work on the new entries. Any change between
// the preparation and the commit (appends too, which the new entries would
// lose) refuses it.
TYPED_TEST(LineOffsetStorageContract, PreparedShiftsSwapInOnlyWhenNothingChangedMeanwhile) {
    const int64_t kChunk = this->kChunk;
    auto& model = this->model;
    auto& s = this->s;
    for (const bool splitFirst : {false, true}) {
        SCOPED_TRACE(splitFirst ? "split chunks" : "chunks in order");
        model.clear();
        s->removeAll();
        this->fill(6 * kChunk + 300);
        if (splitFirst) {
            this->splice(3 * kChunk, 4 * kChunk, {}, 0);
            this->splice(kChunk / 2, kChunk / 2, {model[kChunk / 2]}, 1);
            this->splice(2 * kChunk + 7, 2 * kChunk + 9, this->run(60'000'000, kChunk + 5), 3);
            this->shift({{2 * kChunk, 5}, {4 * kChunk + 1, -5}});
            if (this->HasFatalFailure()) return;
        }
        const auto runs = this->columnEdit();
        auto prepared = this->prepareShiftsElsewhere(runs);
        ASSERT_TRUE(prepared);
        this->expectSame("prepared, not committed");
        ASSERT_TRUE(s->commitShifts(*prepared));
        EXPECT_FALSE(s->commitShifts(*prepared));
        this->shiftModel(runs);
        this->expectSame("committed");
        this->splice(kChunk + 3, kChunk + 3, {model[kChunk + 3]}, 2);
        this->extend(kChunk + 9);
        this->shift({{kChunk, 4}});
        this->expectSame("edited after the swap");
    }

    EXPECT_FALSE(
        TypeParam::prepareShifts(s, this->columnEdit(), static_cast<int64_t>(model.size()) + 1));
    const int64_t refill = 3 * kChunk + 5;
    for (const auto& edit : this->meanwhileEdits(refill)) {
        SCOPED_TRACE(edit.name);
        model.clear();
        s->removeAll();
        this->fill(refill);
        auto prepared = this->prepareShiftsElsewhere(this->columnEdit());
        ASSERT_TRUE(prepared);
        edit.change();
        EXPECT_FALSE(s->commitShifts(*prepared));
        this->expectSame("refused");
    }
}

// Readers share the lock: while one thread is inside a run of reads (a
// background scan copying starts), another thread's reads (the frame being
// painted) go on at once instead of waiting for the run to end.
TYPED_TEST(LineOffsetStorageContract, ReadersOnOtherThreadsDoNotWaitForARunOfReads) {
    const int64_t kChunk = this->kChunk;
    auto& model = this->model;
    auto& s = this->s;
    this->fill(2 * kChunk + 17);
    std::promise<std::vector<uint64_t>> read;
    auto answer = read.get_future();
    std::thread reader;
    s->readWith([&](const LineOffsetStorage::Reader& run) {
        EXPECT_EQ(run.count(), static_cast<int64_t>(model.size()));
        reader = std::thread([&] {
            std::vector<uint64_t> seen = s->offsets(kChunk - 2, kChunk + 2);
            seen.push_back(s->offset(2 * kChunk));
            seen.push_back(static_cast<uint64_t>(s->count()));
            read.set_value(std::move(seen));
        });
        // Bounded, so that a reader kept waiting fails here rather than hangs.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
    reader.join();
    const std::vector<uint64_t> expected = {model[kChunk - 2], model[kChunk - 1], model[kChunk],
                                            model[kChunk + 1], model[2 * kChunk], model.size()};
    EXPECT_EQ(answer.get(), expected);
}

using DiskChunksTest = ChunksFixture<DiskBackedLineOffsets>;

TEST(DiskBackedLineOffsetsTest, PrivateScratchFileGrowsByHalvesAndIsRemovedOnRelease) {
    test::TempDir dir;
    auto path = dir / "x-lineindex.bin";
    {
        auto created = DiskBackedLineOffsets::create(path, 10);
        ASSERT_TRUE(created.has_value());
        auto& s = **created;
        EXPECT_EQ(s.capacity(), 1024);
        EXPECT_EQ(fs::file_size(path), 8192u);
        EXPECT_EQ(test::fileMode(path), 0600u);
        std::vector<uint64_t> entries(1025);
        for (size_t i = 0; i < entries.size(); ++i) entries[i] = i * 3;
        EXPECT_TRUE(s.append(entries));
        EXPECT_EQ(s.capacity(), 1536);
        EXPECT_EQ(fs::file_size(path), 12288u);
        EXPECT_EQ(s.offset(1024), 3072u);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(DiskBackedLineOffsetsTest, CreationFailuresNameTheirStep) {
    test::TempDir dir;
    auto missing = DiskBackedLineOffsets::create(dir / "no" / "such" / "f.bin", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().description(), "open(" + (dir / "no" / "such" / "f.bin").string() +
                                                 ") failed: No such file or directory");
    setDiskBackedLineOffsetsHooks({.preallocate = [](int, off_t, off_t) {
        errno = ENOSPC;
        return -1;
    }});
    auto full = DiskBackedLineOffsets::create(dir / "full.bin", 10);
    clearDiskBackedLineOffsetsHooks();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().description(), "preallocate failed: No space left on device");
    EXPECT_FALSE(fs::exists(dir / "full.bin")) << "a failed creation leaves no file behind";
    EXPECT_EQ(
        (LineOffsetStorageError{LineOffsetStorageError::Kind::ftruncate, EFBIG}).description(),
        "ftruncate failed: File too large");
    EXPECT_EQ((LineOffsetStorageError{LineOffsetStorageError::Kind::mmap, ENOMEM}).description(),
              "mmap (line index) failed: Cannot allocate memory");
}

struct GrowthFailureCase {
    const char* name;
    DiskBackedLineOffsetsHooks hooks;
    const char* logLine;
    bool intact;
};

TEST(DiskBackedLineOffsetsTest, FailedGrowthIsLoggedReportedAndKeepsOrLosesEntries) {
    auto failingMaps = std::make_shared<bool>(false);
    const GrowthFailureCase cases[] = {
        {"preallocate",
         {.preallocate =
              [](int, off_t offset, off_t) {
                  errno = ENOSPC;
                  return offset == 0 ? 0 : -1;
              }},
         "[Tavrin] line-index scratch grow failed (preallocate): No space left on device",
         true},
        {"ftruncate",
         {.ftruncate =
              [](int fd, off_t length) {
                  if (length > 8192) {
                      errno = EFBIG;
                      return -1;
                  }
                  return ::ftruncate(fd, length);
              }},
         "[Tavrin] line-index scratch grow failed (ftruncate): File too large",
         true},
        {"mmap, old size remapped",
         {.mapShared = [](size_t length, int fd) -> void* {
             if (length > 8192) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             }
             return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         }},
         "[Tavrin] line-index scratch grow failed (mmap): Cannot allocate memory",
         true},
        {"mmap, both sizes fail",
         {.mapShared = [failingMaps](size_t length, int fd) -> void* {
             if (length > 8192) *failingMaps = true;
             if (*failingMaps) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             }
             return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         }},
         "[Tavrin] line-index scratch grow failed (mmap): Cannot allocate memory",
         false},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *failingMaps = false;
        setDiskBackedLineOffsetsHooks(c.hooks);
        auto created = DiskBackedLineOffsets::create(dir / (std::string(c.name) + ".bin"), 10);
        ASSERT_TRUE(created.has_value());
        auto& s = **created;
        s.append(std::vector<uint64_t>(1000, 7));
        test::LogCapture log;
        EXPECT_FALSE(s.append(std::vector<uint64_t>(100, 9)));
        EXPECT_FALSE(s.replace(0, 0, std::vector<uint64_t>(100, 1), 0).has_value());
        clearDiskBackedLineOffsetsHooks();
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_TRUE(s.growthFailure().has_value());
        EXPECT_EQ(s.isIntact(), c.intact);
        EXPECT_EQ(s.count(), c.intact ? 1000 : 0);
        // Growing works again once the system calls do.
        EXPECT_TRUE(s.append(std::vector<uint64_t>(100, 9)));
        EXPECT_EQ(s.count(), c.intact ? 1100 : 100);
        EXPECT_EQ(s.offset(s.count() - 1), 9u);
    }
}

// A split that cannot grow the file changes nothing; slots of removed
// chunks are used again, so deleting and pasting back a large block does
// not grow the scratch file.
TEST_F(DiskChunksTest, AFailedSplitChangesNothingAndFreedSlotsAreReused) {
    // Two full chunks in a file of 2.25 slots: a third needs more room.
    fill(2 * kChunk);
    ASSERT_LT(s->capacity(), 2 * kChunk + kChunk / 2);
    setDiskBackedLineOffsetsHooks({.ftruncate = [](int, off_t) {
        errno = EFBIG;
        return -1;
    }});
    test::LogCapture log;
    EXPECT_FALSE(s->replace(kChunk / 2, kChunk / 2, std::vector<uint64_t>{1}, 5).has_value());
    clearDiskBackedLineOffsetsHooks();
    EXPECT_TRUE(s->growthFailure().has_value());
    expectSame("failed split");
    splice(kChunk / 2, kChunk / 2, {model[kChunk / 2]}, 5);
    expectSame("split once the file grows");

    const auto last = model.back();
    const auto more = run(last + 1, 6 * kChunk);
    ASSERT_TRUE(s->append(more));
    model.insert(model.end(), more.begin(), more.end());
    auto cutAndPasteBack = [&] {
        const std::vector<uint64_t> block(model.begin() + kChunk, model.begin() + 5 * kChunk);
        splice(kChunk, 5 * kChunk, {}, 0);
        splice(kChunk, kChunk, block, 0);
    };
    cutAndPasteBack();
    const auto bytes = fs::file_size(dir / "chunks.bin");
    for (int round = 0; round < 4; ++round) cutAndPasteBack();
    expectSame("deleted and pasted back");
    EXPECT_EQ(fs::file_size(dir / "chunks.bin"), bytes);
}

// The file's own side of prepared shifts: a second preparation takes the
// slots the first one freed, so the file does not grow; a refused
// preparation gives back the slots it set aside without clashing with the
// ones handed out since.
TEST_F(DiskChunksTest, PreparedShiftsTakeFreedSlotsAndGiveRefusedOnesBack) {
    fill(20 * kChunk + 300);
    const auto runs = columnEdit();
    auto prepared = prepareShiftsElsewhere(runs);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(s->commitShifts(*prepared));
    shiftModel(runs);
    const auto bytes = fs::file_size(dir / "chunks.bin");
    auto again = prepareShiftsElsewhere(runs);
    ASSERT_TRUE(again);
    ASSERT_TRUE(s->commitShifts(*again));
    shiftModel(runs);
    expectSame("committed twice");
    EXPECT_EQ(fs::file_size(dir / "chunks.bin"), bytes);

    for (const auto& edit : meanwhileEdits(8 * kChunk + 5)) {
        SCOPED_TRACE(edit.name);
        model.clear();
        s->removeAll();
        fill(8 * kChunk + 5);
        auto refused = prepareShiftsElsewhere(columnEdit());
        ASSERT_TRUE(refused);
        edit.change();
        EXPECT_FALSE(s->commitShifts(*refused));
        refused.reset();
        // A split takes a free slot, appends take fresh ones: had the
        // slots set aside gone back twice or after the file was emptied,
        // two chunks would share one.
        splice(kChunk / 2, kChunk / 2, {model[kChunk / 2]}, 1);
        extend(10 * kChunk);
        shift({{kChunk, 2}});
        expectSame("edited after");
    }
}

// Appends written ahead on another thread are read only once committed, as
// new chunks after the last one, whatever came in meanwhile short of the
// file being emptied (which refuses them); edits and plain appends after
// them see every entry. A dropped or refused preparation gives back its
// slots once: two chunks never share one.
TEST_F(DiskChunksTest, PreparedAppendsJoinAtTheEndOnlyOnceCommitted) {
    auto prepareElsewhere = [&](const std::vector<uint64_t>& entries) {
        std::shared_ptr<PreparedLineAppend> prepared;
        std::thread worker([&] { prepared = DiskBackedLineOffsets::prepareAppend(s, entries); });
        worker.join();
        return prepared;
    };
    struct Meanwhile {
        const char* name;
        std::function<void()> change;
        bool commits;
    };
    const Meanwhile cases[] = {
        {"nothing", [] {}, true},
        {"line typed", [&] { splice(7, 7, {model[7]}, 1); }, true},
        {"shifted",
         [&] {
             shift({{kChunk, 4}});
         },
         true},
        {"emptied and filled again",
         [&] {
             model.clear();
             s->removeAll();
             fill(2 * kChunk + 9);
         },
         false},
    };
    for (const Meanwhile& c : cases) {
        SCOPED_TRACE(c.name);
        model.clear();
        s->removeAll();
        fill(3 * kChunk + 100);  // the last chunk has room
        const auto entries = run(model.back() + 1000, 2 * kChunk + 5);
        auto prepared = prepareElsewhere(entries);
        ASSERT_TRUE(prepared);
        c.change();
        expectSame("prepared, not committed");
        EXPECT_EQ(s->commitAppend(*prepared), c.commits);
        EXPECT_FALSE(s->commitAppend(*prepared));
        if (c.commits) {
            // Prepared from the model as it was: a change meanwhile moved
            // the entries before them, not these.
            model.insert(model.end(), entries.begin(), entries.end());
        }
        expectSame("after the commit");
        prepared.reset();
        extend(kChunk / 2);  // into the room of the last chunk
        splice(kChunk / 2, kChunk / 2, {model[kChunk / 2]}, 1);
        extend(3 * kChunk);
        expectSame("edited after");
    }

    // Dropped uncommitted: the split after it takes a slot it gave back,
    // which no chunk holds.
    model.clear();
    s->removeAll();
    fill(2 * kChunk);
    EXPECT_FALSE(DiskBackedLineOffsets::prepareAppend(s, {}));
    prepareElsewhere(run(model.back() + 1, 3 * kChunk)).reset();
    for (int i = 0; i < 4; ++i) splice(i * 100 + 1, i * 100 + 1, {model[i * 100 + 1]}, 1);
    extend(kChunk);
    expectSame("dropped, then edited");
}

// Room made ahead of appends has its pages faulted in while another thread
// is inside a run of reads: the faulting shares the lock with readers (a
// populate may wait for the process's memory map, and the frame being
// painted must not wait for it), and the room holds no entries afterwards.
TEST(InMemoryLineOffsetsTest, RoomIsFaultedInWhileAnotherThreadReads) {
    auto s = InMemoryLineOffsets::withExpectedCount(int64_t{1} << 20);
    ASSERT_TRUE(s->append(std::vector<uint64_t>{0, 10, 20}));
    std::promise<void> faulted;
    auto done = faulted.get_future();
    std::thread grower;
    s->readWith([&](const LineOffsetStorage::Reader& run) {
        grower = std::thread([&] {
            s->prepareToGrow(int64_t{512} << 10);
            faulted.set_value();
        });
        // Bounded, so that a faulting thread kept waiting fails here rather
        // than hangs.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(run.count(), 3);
    });
    grower.join();
    ASSERT_TRUE(s->append(std::vector<uint64_t>{30, 40}));
    EXPECT_EQ(s->offsets(0, 5), (std::vector<uint64_t>{0, 10, 20, 30, 40}));
}

}  // namespace
}  // namespace tavrin::storage
