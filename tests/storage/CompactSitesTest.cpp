#include "storage/CompactSites.h"

#include <condition_variable>
#include <mutex>

#include "platform/Queues.h"
#include "storage/BackgroundRelease.h"
#include "storage/PieceTable.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::storage {
namespace {

using testing::data;
using testing::tableOver;
using testing::text;

class CompactSitesTest : public test::ManualLoopTest {
protected:
    test::TempDir dir;
};

struct SiteSpec {
    uint64_t start;
    uint64_t removed;
    const char* inserted;
};

CompactSites compactOf(const std::vector<SiteSpec>& specs) {
    CompactSites sites;
    for (const auto& s : specs) sites.add(s.start, s.removed, data(s.inserted));
    return sites;
}

// Every site applied to the text before the edit, highest first.
std::string appliedTo(std::string text, const CompactSites& sites) {
    for (size_t i = sites.size(); i-- > 0;) {
        const auto range = sites.range(i);
        const auto bytes = sites.inserted(i);
        text.replace(range.lower, range.count(), std::string(bytes.begin(), bytes.end()));
    }
    return text;
}

// The table applies compact sites as the site list would, the inserted
// bytes reach the append buffer once, and the inverse (after the removed
// bytes were read) brings the text back.
TEST_F(CompactSitesTest, TableEditAndInverseRoundTrip) {
    const std::string original = "alpha,beta\ngamma,delta\nepsilon,zeta\n";
    struct Case {
        const char* name;
        std::vector<SiteSpec> sites;
        bool repeated;
        uint64_t appended;  // bytes the edit adds to the append buffer
        const char* expected;
    };
    const Case cases[] = {
        {"same delimiter inserted everywhere",
         {{5, 0, ","}, {16, 0, ","}, {30, 0, ","}},
         true,
         1,
         "alpha,,beta\ngamma,,delta\nepsilon,,zeta\n"},
        {"fields of different lengths removed",
         {{0, 6, ""}, {11, 6, ""}, {23, 8, ""}},
         true,
         0,
         "beta\ndelta\nzeta\n"},
        {"different replacements",
         {{0, 1, "A"}, {11, 1, "GG"}, {35, 1, ""}},
         false,
         3,
         "Alpha,beta\nGGamma,delta\nepsilon,zeta"},
        {"one site at the very end",
         {{36, 0, "x\n"}},
         true,
         2,
         "alpha,beta\ngamma,delta\nepsilon,zeta\nx\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompactSites sites = compactOf(c.sites);
        ASSERT_TRUE(sites.isWellFormed());
        EXPECT_EQ(sites.insertsRepeated(), c.repeated);
        const std::string expected = appliedTo(original, sites);
        EXPECT_EQ(expected, c.expected);

        auto table = tableOver(dir, original, std::nullopt, std::string(c.name) + ".txt");
        const auto before = table->snapshot();
        const auto appendBefore = table->appendBuffer->count();
        for (size_t i = 0; i < sites.size(); ++i) {
            const auto removed = before.bytes(sites.range(i));
            sites.removedBytes.insert(sites.removedBytes.end(), removed.begin(), removed.end());
        }
        const auto result = table->applyCompactEdit(sites);
        EXPECT_EQ(result.sitesApplied, static_cast<int64_t>(sites.size()));
        EXPECT_EQ(result.netByteDelta, static_cast<int64_t>(expected.size() - original.size()));
        EXPECT_EQ(text(table->snapshot()), expected);
        EXPECT_EQ(table->appendBuffer->count() - appendBefore, c.appended);
        EXPECT_EQ(text(before), original);  // a snapshot taken before keeps its text

        const CompactSites undo = sites.inverse();
        ASSERT_TRUE(undo.isWellFormed());
        EXPECT_EQ(appliedTo(expected, undo), original);
        table->applyCompactEdit(undo);
        EXPECT_EQ(text(table->snapshot()), original);
    }
}

// A compact edit prepared from a snapshot is committed only on the table
// and version it was prepared from.
TEST_F(CompactSitesTest, PreparedEditCommitsOnlyOnItsTableAndVersion) {
    const std::string original = "a,b\nc,d\n";
    const CompactSites sites = compactOf({{1, 0, ","}, {5, 0, ","}});
    auto table = tableOver(dir, original, std::nullopt, "prepared.txt");
    auto other = tableOver(dir, original, std::nullopt, "other.txt");

    auto prepared = PieceTable::prepareCompactEdit(table->snapshot(), sites);
    EXPECT_EQ(text(table->snapshot()), original);  // nothing published yet
    EXPECT_FALSE(other->commitCompactEdit(prepared));
    EXPECT_EQ(text(other->snapshot()), original);
    ASSERT_TRUE(table->commitCompactEdit(prepared));
    EXPECT_EQ(text(table->snapshot()), "a,,b\nc,,d\n");
    EXPECT_EQ(prepared.result.newVersion, 1u);
    EXPECT_EQ(table->version(), 1u);

    auto stale = PieceTable::prepareCompactEdit(table->snapshot(), sites);
    table->insert("x", 0);
    EXPECT_FALSE(table->commitCompactEdit(stale));
    EXPECT_EQ(text(table->snapshot()), "xa,,b\nc,,d\n");
}

// Occupies every worker of the background pool until release(), so that a
// task queued meanwhile waits.
class HeldPool {
public:
    HeldPool() {
        for (size_t i = 0; i < pool().threadCount(); ++i) {
            pool().async([state = state_] {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->open; });
            });
        }
    }
    ~HeldPool() { release(); }
    // Lets the workers go and returns once every task queued before has
    // finished: a task on each worker at once meets the others, which only
    // happens when nothing queued earlier still runs.
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->open) return;
            state_->open = true;
        }
        state_->changed.notify_all();
        auto met = std::make_shared<State>();
        const size_t workers = pool().threadCount();
        for (size_t i = 0; i < workers; ++i) {
            pool().async([met, workers] {
                std::unique_lock lock(met->mutex);
                ++met->arrived;
                met->changed.notify_all();
                met->changed.wait(lock, [&] { return met->arrived >= workers; });
            });
        }
        std::unique_lock lock(met->mutex);
        met->changed.wait(lock, [&] { return met->arrived >= workers; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        size_t arrived = 0;
    };
    static platform::ThreadPool& pool() { return platform::globalQueue(); }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Freeing the piece list that a commit replaces takes long for millions of
// pieces: when nothing else holds it, it goes in the background, not on
// the committing thread; a small list goes where it is dropped.
TEST_F(CompactSitesTest, CommitFreesALargeReplacedListInTheBackground) {
    struct Case {
        const char* name;
        int64_t rows;
        bool inBackground;
    };
    // Each row "a,b\n" with a column inserted adds two pieces; each piece
    // and its running sum take 32 bytes.
    const int64_t largeRows = static_cast<int64_t>(kBackgroundReleaseBytes / 32 / 2) + 1;
    const Case cases[] = {{"large", largeRows, true}, {"small", 1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string original;
        for (int64_t r = 0; r < c.rows; ++r) original += "a,b\n";
        CompactSites insert;
        CompactSites remove;
        for (int64_t r = 0; r < c.rows; ++r) {
            insert.add(static_cast<uint64_t>(r) * 4 + 2, 0, data("x,"));
            remove.add(static_cast<uint64_t>(r) * 6 + 2, 2, {});
        }
        auto table = tableOver(dir, original, std::nullopt, std::string(c.name) + ".txt");
        table->applyCompactEdit(insert);
        std::weak_ptr<const PieceChunk> chunk = table->snapshot().list->entries().front().chunk;
        auto prepared = PieceTable::prepareCompactEdit(table->snapshot(), remove);
        {
            HeldPool held;
            ASSERT_TRUE(table->commitCompactEdit(prepared));
            EXPECT_EQ(chunk.expired(), !c.inBackground);
        }
        EXPECT_TRUE(chunk.expired());
        EXPECT_EQ(text(table->snapshot()), original);
    }
}

TEST_F(CompactSitesTest, OverlappingOrUnorderedSitesAreNotWellFormed) {
    EXPECT_FALSE(compactOf({{0, 5, ""}, {3, 0, ","}}).isWellFormed());
    EXPECT_FALSE(compactOf({{8, 0, ","}, {3, 0, ","}}).isWellFormed());
    EXPECT_TRUE(compactOf({{0, 3, ""}, {3, 0, ","}}).isWellFormed());
    EXPECT_TRUE(CompactSites{}.isWellFormed());
}

}  // namespace
}  // namespace tavrin::storage
