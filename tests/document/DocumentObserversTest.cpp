// Several views on one document: every event reaches every observer, and an
// observer whose token is gone hears nothing more.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "DocumentTestSupport.h"
#include "document/FileWatcher.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {
namespace {

using Event = FileWatcher::Event;

// What one pane (or the minimap, the status bar, a find bar) hears.
struct Pane {
    std::map<std::string, int> heard;
    platform::ObserverTokens tokens;

    void watch(TavrinDocument& doc) {
        auto count = [this](std::string name) { return [this, name] { ++heard[name]; }; };
        tokens.push_back(doc.events().onDidReload.add(count("reload")));
        tokens.push_back(doc.events().onEditApplied.add(
            [this](uint64_t, uint64_t, uint64_t, int64_t) { ++heard["edit"]; }));
        tokens.push_back(doc.events().onBulkEditApplied.add(count("bulk")));
        tokens.push_back(doc.events().onBulkLinesEdited.add(
            [this](const std::vector<BulkLineEdit>&) { ++heard["bulk lines"]; }));
        tokens.push_back(doc.events().onReplayRefused.add(
            [this](const std::string&) { ++heard["replay refused"]; }));
        tokens.push_back(doc.events().onLinesEdited.add(
            [this](int64_t, int64_t, int64_t) { ++heard["lines"]; }));
        tokens.push_back(doc.events().onIndexProgress.add(
            [this](const storage::LineIndexSnapshot&) { ++heard["index"]; }));
        tokens.push_back(doc.events().onExternalLifecycleEvent.add(
            [this](TavrinDocument::ExternalLifecycleEvent) { ++heard["lifecycle"]; }));
        tokens.push_back(doc.events().onExternalChangeNeedsPrompt.add(count("prompt")));
        tokens.push_back(doc.events().onWatcherEvent.add([this](Event) { ++heard["watcher"]; }));
        tokens.push_back(doc.events().onLogRulesChanged.add(count("rules")));
        tokens.push_back(doc.events().onLogTimestampSettingsChanged.add(count("timestamps")));
        tokens.push_back(doc.events().onEditBlockedDuringSave.add(count("blocked")));
        tokens.push_back(doc.events().onSaveStateChanged.add(count("save state")));
        tokens.push_back(doc.events().onTailLagChanged.add([this](uint64_t) { ++heard["lag"]; }));
        tokens.push_back(
            doc.events().onTailAppended.add([this](uint64_t) { ++heard["appended"]; }));
        tokens.push_back(doc.events().onTailRotationDetected.add(count("rotation")));
        tokens.push_back(doc.events().onTailTruncationDetected.add(count("truncation")));
        tokens.push_back(doc.events().onBookmarkStatusMessage.add(
            [this](const std::string&) { ++heard["bookmark message"]; }));
        tokens.push_back(doc.bookmarkStore().onChanged.add(count("bookmarks")));
        tokens.push_back(doc.markerStore().onChanged.add(count("markers")));
    }
};

class DocumentObserversTest : public testing::DocumentTest {
protected:
    static void append(const fs::path& path, std::string_view bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    static std::string isoLines(int from, int count) {
        std::string out;
        for (int i = from; i < from + count; ++i)
            out += "2024-05-01T10:00:00Z line " + std::to_string(i) + "\n";
        return out;
    }
    static std::vector<storage::PieceTable::BulkEditSite> lineStartSites(int count, int stride) {
        std::vector<storage::PieceTable::BulkEditSite> sites;
        for (int i = 0; i < count; ++i) {
            const auto at = static_cast<uint64_t>(i * stride);
            sites.push_back({{at, at}, {'#'}});
        }
        return sites;
    }
    // The events both panes heard, each the same number of times.
    static void expectBothHeard(const Pane& a, const Pane& b,
                                const std::vector<std::string>& events) {
        for (const auto& name : events) {
            SCOPED_TRACE(name);
            EXPECT_GE(a.heard.count(name) ? a.heard.at(name) : 0, 1);
        }
        EXPECT_EQ(a.heard, b.heard);
    }
};

TEST_F(DocumentObserversTest, EveryEventReachesEveryObserverUntilItsTokenIsDropped) {
    // 64 lines of 30 bytes, each starting with a timestamp.
    auto doc = openText(isoLines(100, 64), LargeFileOpenMode::wholeFileVirtual(), false);
    Pane a, b;
    a.watch(*doc);
    b.watch(*doc);

    buildIndex(*doc);
    ASSERT_TRUE(doc->logTimestamps().requestDetection());
    ASSERT_TRUE(doc->applyEdit({0, 0}, "new line\n", {0, 0}).applied);
    ASSERT_TRUE(doc->applyLineEdits(lineStartSites(2, 30), "Mark", {0, 0}).applied);
    lognav::LogSeverityRules rules;
    rules.patterns.push_back({});
    rules.patterns.back().pattern = "line";
    doc->setLogSeverityRules(rules);
    doc->bookmarkStore().toggle(3);
    doc->markerStore().add({"line", true, false, 0});
    doc->beginSave();
    EXPECT_FALSE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
    doc->endSave();
    loop().runPending();

    // A change on disk under unsaved edits asks; a clean document reloads.
    doc->externalChanges().handleWatcherEvent(Event::write);
    ASSERT_TRUE(doc->reloadFromDisk(false));
    doc->externalChanges().handleWatcherEvent(Event::write);
    doc->externalChanges().handleWatcherEvent(Event::revoke);

    // A bookmark that cannot be placed again while edits keep coming.
    doc->bookmarkStore().toggle(5);
    bool reanchored = false;
    doc->bookmarks().reanchor(doc->bookmarks().currentAnchors(), 0,
                              [&](const auto&) { reanchored = true; });
    ASSERT_TRUE(doc->applyEdit({0, 0}, "y", {0, 0}).applied);
    ASSERT_TRUE(loop().runUntil([&] { return reanchored; }));

    // A batch undo that no longer fits the file.
    buildIndex(*doc);
    ASSERT_TRUE(doc->applyLineEdits(lineStartSites(64, 30), "Mark all", {0, 0}).applied);
    test::writeFile(doc->url(), "short\n");
    ASSERT_TRUE(doc->reloadFromDisk(true));
    EXPECT_FALSE(doc->history().undoBatch());
    loop().runPending();

    expectBothHeard(a, b,
                    {"reload", "edit", "bulk", "bulk lines", "replay refused", "lines", "index",
                     "lifecycle", "prompt", "watcher", "rules", "timestamps", "blocked",
                     "save state", "bookmark message", "bookmarks", "markers"});

    // The second view closes: it hears nothing more, the first everything.
    const auto before = b.heard;
    const auto first = a.heard;
    b.tokens.clear();
    ASSERT_TRUE(doc->applyEdit({0, 0}, "z\n", {0, 0}).applied);
    doc->bookmarkStore().toggle(0);
    doc->beginSave();
    doc->endSave();
    ASSERT_TRUE(doc->reloadFromDisk(false));
    loop().runPending();
    EXPECT_EQ(b.heard, before);
    for (const char* name : {"edit", "lines", "bookmarks", "save state", "reload"})
        EXPECT_GT(a.heard[name], first.at(name)) << name;
}

TEST_F(DocumentObserversTest, TwoPanesFollowATailThroughGrowthExternalChangeAndReload) {
    constexpr uint64_t MiB = 1'048'576;
    auto doc = openText(isoLines(0, 4), LargeFileOpenMode::tail(1 << 20));
    Pane a, b;
    a.watch(*doc);
    b.watch(*doc);
    doc->tail().setFollowing(true);

    // Growth: bytes handed over, the text and the index follow.
    append(doc->url(), isoLines(4, 3));
    loop().advance(DocumentTail::kPollInterval);
    EXPECT_EQ(text(*doc), isoLines(0, 7));
    // A large growth is taken in caps and reports the lag.
    ASSERT_EQ(::truncate(doc->url().c_str(), static_cast<off_t>(40 * MiB)), 0);
    loop().advance(DocumentTail::kPollInterval);
    loop().advance(DocumentTail::kPollInterval);
    // External changes: the file shrinks, then is replaced by a new one.
    ASSERT_EQ(::truncate(doc->url().c_str(), 10), 0);
    loop().advance(DocumentTail::kPollInterval);
    ASSERT_TRUE(doc->reloadFromDisk(false));
    doc->tail().setFollowing(true);
    fs::rename(doc->url(), dir / "rotated.log");
    test::writeFile(doc->url(), isoLines(0, 1));
    loop().advance(DocumentTail::kPollInterval);
    loop().runPending();

    expectBothHeard(a, b, {"appended", "edit", "index", "lag", "truncation", "reload", "rotation"});

    // One pane closes; the other still follows the file.
    const auto closed = b.heard;
    const int appended = a.heard["appended"];
    b.tokens.clear();
    ASSERT_TRUE(doc->reloadFromDisk(false));
    doc->tail().setFollowing(true);
    append(doc->url(), isoLines(1, 2));
    loop().advance(DocumentTail::kPollInterval);
    EXPECT_EQ(b.heard, closed);
    EXPECT_GT(a.heard["appended"], appended);
}

// While the index builds, observers hear the first and the complete
// snapshot of a build at once and those between at most once per interval
// (here the clock stands still: none of them); the caller's own callback
// hears every step.
TEST_F(DocumentObserversTest, BuildProgressReachesObserversAtMostOncePerInterval) {
    std::string text;
    for (int i = 0; i < 250'000; ++i) text += "x\n";
    auto doc = openText(text, LargeFileOpenMode::wholeFileVirtual(), false);
    std::vector<storage::LineIndexSnapshot> heard;
    observers.push_back(doc->events().onIndexProgress.add(
        [&](const storage::LineIndexSnapshot& s) { heard.push_back(s); }));
    std::vector<storage::LineIndexSnapshot> steps;
    doc->indexUpkeep().startBuild([&](const storage::LineIndexSnapshot& s) { steps.push_back(s); });
    ASSERT_TRUE(loop().runUntil([&] { return !steps.empty() && steps.back().isComplete; }));
    loop().runPending();

    ASSERT_GT(steps.size(), 3u) << "a first step and background steps of 100,000 lines";
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].baseCount, 10'001);
    EXPECT_FALSE(heard[0].isComplete);
    EXPECT_TRUE(heard[1].isComplete);
    EXPECT_EQ(heard[1].lineCount(), 250'000);
    // What was held back goes with the complete snapshot, not after it.
    loop().advance(1.0);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(DocumentObserversTest, PublicEntriesAssertTheMainThreadWhenChecksAreOn) {
    if (!platform::kThreadChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto doc = openText("a\n");
    EXPECT_DEATH(std::thread([&] {
                     doc->applyEdit({0, 0}, "x", {0, 0});
                 }).join(),
                 "applyEdit called off the main thread");
}

}  // namespace
}  // namespace tavrin::document
