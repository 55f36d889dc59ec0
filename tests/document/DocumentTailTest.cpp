// Tail mode (following, held events, legacy encodings, catch-up), slice
// windows, and change regions of a document's edits.

#include <fcntl.h>
#include <unistd.h>

#include "DocumentTestSupport.h"
#include "document/ChangeRegion.h"
#include "document/TailFollower.h"
#include "document/TavrinDocumentTesting.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::document {
namespace {

using Refusal = TavrinDocument::CatchUpRefusal;
using Lifecycle = TavrinDocument::ExternalLifecycleEvent;

class DocumentTailTest : public testing::DocumentTest {
protected:
    std::shared_ptr<TavrinDocument> openOn(std::string_view bytes, LargeFileOpenMode mode,
                                           storage::DetectedEncoding encoding) {
        fs::path path = dir / ("tail" + std::to_string(opened.size()) + ".log");
        test::writeFile(path, bytes);
        auto made = TavrinDocument::open(path, mode, encoding);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        opened.push_back(*made);
        buildIndex(**made);
        return *made;
    }
    void listen(TavrinDocument& doc) {
        observers.push_back(doc.events().onTailAppended.add(
            [this](uint64_t n) { events.push_back("appended " + std::to_string(n)); }));
        observers.push_back(
            doc.events().onTailRotationDetected.add([this] { events.push_back("rotation"); }));
        observers.push_back(
            doc.events().onTailTruncationDetected.add([this] { events.push_back("truncation"); }));
        observers.push_back(doc.events().onExternalLifecycleEvent.add([this](Lifecycle e) {
            events.push_back(e == Lifecycle::deleted ? "deleted" : "moved");
        }));
    }
    static void append(const fs::path& path, std::string_view bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    static std::string lines(int from, int count) {
        std::string out;
        for (int i = from; i < from + count; ++i) out += "line " + std::to_string(i) + "\n";
        return out;
    }
    std::vector<std::string> events;
};

TEST_F(DocumentTailTest, FollowsAppendsOnTheOneSecondPoll) {
    auto doc = openText("a\nb\n", LargeFileOpenMode::tail(1024));
    listen(*doc);
    doc->tail().setFollowing(true);
    ASSERT_TRUE(doc->tail().follower());
    EXPECT_TRUE(doc->tail().follower()->isFollowing());
    EXPECT_EQ(doc->tail().follower()->pollInterval(), 1.0);

    std::string yes;
    for (int i = 0; i < 500; ++i) yes += "y\n";
    append(doc->url(), yes);
    loop().advance(0.5);
    EXPECT_TRUE(events.empty());
    loop().advance(0.5);
    EXPECT_EQ(events, std::vector<std::string>{"appended 1000"});
    EXPECT_EQ(text(*doc), "a\nb\n" + yes);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    EXPECT_EQ(doc->tail().bytesAppendedSinceOpen(), 1000u);
    EXPECT_TRUE(doc->history().store().undoStack.empty());  // tail bytes cannot be undone
    EXPECT_TRUE(doc->isClean());

    // Switched off, nothing more is read; on again it resumes where it was.
    doc->tail().setFollowing(false);
    append(doc->url(), "z\n");
    loop().advance(2.0);
    EXPECT_EQ(events.size(), 1u);
    doc->tail().setFollowing(true);
    loop().advance(1.0);
    EXPECT_EQ(events.back(), "appended 2");
    EXPECT_EQ(text(*doc), "a\nb\n" + yes + "z\n");
}

TEST_F(DocumentTailTest, LargeGrowthIsTakenInReadCapsWithTheLagReported) {
    constexpr uint64_t MiB = 1'048'576;
    auto doc = openText("a\n", LargeFileOpenMode::tail(1024));
    std::vector<uint64_t> lags;
    observers.push_back(
        doc->events().onTailLagChanged.add([&](uint64_t lag) { lags.push_back(lag); }));
    doc->tail().setFollowing(true);
    // 40 MiB appended at once (a sparse extension).
    ASSERT_EQ(::truncate(doc->url().c_str(), static_cast<off_t>(2 + 40 * MiB)), 0);
    loop().advance(1.0);
    EXPECT_EQ(doc->length(), 2 + 32 * MiB);  // one full cap
    EXPECT_EQ(lags, std::vector<uint64_t>{8 * MiB});
    EXPECT_EQ(doc->tail().follower()->readCap(), 64 * MiB);  // a fast full read doubles it
    loop().advance(1.0);
    EXPECT_EQ(doc->length(), 2 + 40 * MiB);
    EXPECT_EQ(lags, (std::vector<uint64_t>{8 * MiB, 0}));
    EXPECT_EQ(doc->tail().bytesAppendedSinceOpen(), 40 * MiB);
    EXPECT_EQ(doc->makeDiagnostics().tailLagBytes, 0u);
}

TEST_F(DocumentTailTest, BytesAreDeclinedWhileSavingAndTakenAfterwards) {
    auto doc = openText("a\n", LargeFileOpenMode::tail(1024));
    listen(*doc);
    EXPECT_TRUE(doc->tail().ingestBytes({}));
    doc->tail().setFollowing(true);
    doc->beginSave();
    EXPECT_FALSE(doc->tail().ingestBytes(bytes("x\n")));
    append(doc->url(), "b\n");
    loop().advance(2.0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(text(*doc), "a\n");
    doc->endSave();
    loop().advance(1.0);
    EXPECT_EQ(events, std::vector<std::string>{"appended 2"});
    EXPECT_EQ(text(*doc), "a\nb\n");
}

// As in the application: the follower reads on a worker (here the test runs
// each read when it chooses) and the document takes the stored block.
TEST_F(DocumentTailTest, BlocksReadInTheBackgroundJoinTheDocumentAndItsLineIndex) {
    auto doc = openText("a\nb\n", LargeFileOpenMode::tail(1024));
    listen(*doc);
    doc->tail().setFollowing(true);
    auto follower = doc->tail().follower();
    ASSERT_TRUE(follower);
    std::vector<platform::Task> reads;
    follower->setReadsInBackground(true);
    follower->readExecutor = [&](platform::Task task) { reads.push_back(std::move(task)); };
    auto runReads = [&] {
        auto queued = std::move(reads);
        reads.clear();
        for (auto& read : queued) read();
        loop().runPending();
    };

    const std::string first = lines(0, 3000);  // crosses an append-buffer chunk
    append(doc->url(), first);
    loop().advance(1.0);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_TRUE(doc->applyEdit({0, 0}, "typed ", {0, 0}).applied);  // an edit meanwhile
    runReads();
    EXPECT_EQ(events, std::vector<std::string>{"appended " + std::to_string(first.size())});
    EXPECT_EQ(text(*doc), "typed a\nb\n" + first);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));

    // Declined while a save runs, taken after it without reading again.
    append(doc->url(), "tail\n");
    loop().advance(1.0);
    doc->beginSave();
    runReads();
    EXPECT_EQ(text(*doc), "typed a\nb\n" + first);
    doc->endSave();
    loop().advance(1.0);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(text(*doc), "typed a\nb\n" + first + "tail\n");
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
    EXPECT_EQ(doc->tail().bytesAppendedSinceOpen(), first.size() + 5);
}

// The fixture of the promotion tests: a followed log whose index moves to the
// disk tier at 1,000 lines, its copies held until the test runs them.
class DocumentPromotionTest : public DocumentTailTest {
protected:
    std::shared_ptr<TavrinDocument> openFollowed() {
        auto doc = openText("a\nb\n", LargeFileOpenMode::tail(1024));
        TavrinDocumentTesting::setPromotionLineThreshold(*doc, 1000);
        TavrinDocumentTesting::setIndexPromotionRunner(
            *doc, [this](platform::Task task) { copies.push_back(std::move(task)); });
        observers.push_back(doc->events().onTierPromotionStateChanged.add(
            [this](const TavrinDocument::TierPromotionState& state) {
                using Kind = TavrinDocument::TierPromotionState::Kind;
                states.push_back(state.kind == Kind::started     ? "started"
                                 : state.kind == Kind::completed ? "completed"
                                                                 : "failed " + state.error);
            }));
        doc->tail().setFollowing(true);
        return doc;
    }
    // Runs the held copies (as the worker would) and then the main loop.
    void runCopies() {
        auto held = std::move(copies);
        copies.clear();
        for (auto& copy : held) copy();
        loop().runPending();
    }
    static std::string tier(const TavrinDocument& doc) {
        return doc.makeDiagnostics().indexTierName;
    }
    static size_t scratchIndexFiles() {
        size_t n = 0;
        auto folder = storage::ScratchDirectory::url();
        if (!folder || !fs::exists(*folder)) return 0;
        for (const auto& entry : fs::directory_iterator(*folder)) {
            if (entry.path().filename().string().ends_with("lineindex.bin")) ++n;
        }
        return n;
    }
    std::vector<platform::Task> copies;
    std::vector<std::string> states;
};

TEST_F(DocumentPromotionTest, FollowingGoesOnWhileTheIndexIsCopiedToTheDiskTier) {
    auto doc = openFollowed();
    std::string expected = "a\nb\n" + lines(0, 1200);
    append(doc->url(), lines(0, 1200));
    loop().advance(1.0);
    EXPECT_EQ(states, std::vector<std::string>{"started"});
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(doc->indexUpkeep().isPromotionRunning());
    EXPECT_EQ(tier(*doc), "1 (in-memory)");

    // Lines keep arriving while the copy runs; the hand-over takes them too.
    append(doc->url(), lines(1200, 300));
    expected += lines(1200, 300);
    loop().advance(1.0);
    EXPECT_EQ(copies.size(), 1u) << "one promotion at a time";
    runCopies();
    EXPECT_EQ(states, (std::vector<std::string>{"started", "completed"}));
    EXPECT_FALSE(doc->indexUpkeep().isPromotionRunning());
    EXPECT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    EXPECT_EQ(text(*doc), expected);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
    EXPECT_TRUE(doc->tail().follower()->isFollowing());

    // Later lines go to the disk tier; no second promotion.
    append(doc->url(), lines(1500, 10));
    expected += lines(1500, 10);
    loop().advance(1.0);
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
    EXPECT_EQ(states.size(), 2u);
}

// Lines that arrive after the copy's last round but before the hand-over
// runs (a busy main loop) are left to the copy when there are many of them:
// it runs again, and after a few such rounds the hand-over takes them itself.
TEST_F(DocumentPromotionTest, AHandOverFindingManyNewLinesSendsTheCopyOnAgain) {
    auto doc = openFollowed();
    TavrinDocumentTesting::setPromotionHandOverRemainder(*doc,
                                                         10);  // the hand-over copies at most 40
    std::string expected = "a\nb\n" + lines(0, 1200);
    append(doc->url(), lines(0, 1200));
    loop().advance(1.0);
    ASSERT_EQ(copies.size(), 1u);
    // The copy's rounds catch up with these.
    append(doc->url(), lines(1200, 300));
    expected += lines(1200, 300);
    loop().advance(1.0);
    int next = 1500;
    for (int round = 0; round <= DocumentIndexUpkeep::kPromotionBehindRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(copies.size(), 1u);
        auto copy = std::move(copies.front());
        copies.clear();
        copy();
        const std::string more = lines(next, 100);
        ASSERT_TRUE(doc->tail().ingestBytes(
            std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size())));
        expected += more;
        next += 100;
        loop().runPending();
        EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
        if (round < DocumentIndexUpkeep::kPromotionBehindRounds) {
            EXPECT_EQ(states, std::vector<std::string>{"started"});
            EXPECT_TRUE(doc->indexUpkeep().isPromotionRunning());
            EXPECT_EQ(tier(*doc), "1 (in-memory)");
        }
    }
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(states, (std::vector<std::string>{"started", "completed"}));
    EXPECT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    EXPECT_EQ(text(*doc), expected);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
}

TEST_F(DocumentPromotionTest, AnEditRewritingCopiedLinesMakesTheCopyStartAgain) {
    auto doc = openFollowed();
    append(doc->url(), lines(0, 1200));
    loop().advance(1.0);
    ASSERT_EQ(copies.size(), 1u);
    // A line break typed above the copied lines, before each background copy
    // ends: copied again, and in the end on the main thread.
    for (int round = 0; round < DocumentIndexUpkeep::kPromotionBackgroundAttempts; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(copies.size(), 1u);
        ASSERT_TRUE(doc->applyEdit({0, 0}, "x\n", {0, 0}).applied);
        runCopies();
    }
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(states, (std::vector<std::string>{"started", "completed"}));
    EXPECT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    std::string prefix;
    for (int i = 0; i < DocumentIndexUpkeep::kPromotionBackgroundAttempts; ++i) prefix += "x\n";
    EXPECT_EQ(text(*doc), prefix + "a\nb\n" + lines(0, 1200));
    EXPECT_EQ(lineStarts(*doc), expectedStarts(text(*doc)));
}

TEST_F(DocumentPromotionTest, ACopyOutlivingItsIndexChangesNothing) {
    const char* ends[] = {"torn down", "destroyed", "reloaded"};
    for (const std::string end : ends) {
        SCOPED_TRACE(end);
        states.clear();
        copies.clear();
        auto doc = openFollowed();
        append(doc->url(), lines(0, 1200));
        loop().advance(1.0);
        ASSERT_EQ(copies.size(), 1u);
        std::weak_ptr<TavrinDocument> weak = doc;
        if (end == "reloaded") {
            ASSERT_TRUE(doc->reloadFromDisk(false));
        } else {
            doc->tearDown();
            if (end == "destroyed") {
                opened.clear();
                doc.reset();
                EXPECT_TRUE(weak.expired());
            }
        }
        runCopies();
        EXPECT_EQ(states, std::vector<std::string>{"started"});
        EXPECT_EQ(scratchIndexFiles(), 0u) << "the copy's scratch file is removed";
        if (doc) {
            EXPECT_FALSE(doc->indexUpkeep().isPromotionRunning());
            EXPECT_EQ(tier(*doc), "1 (in-memory)");
        }
    }
}

// Once on the disk tier, edits that add and remove lines near the start,
// on the tier's chunk borders, across thousands of lines and at the end,
// with typing between them, then undone and redone, leave the index as a
// fresh scan of the text finds it.
TEST_F(DocumentPromotionTest, LineEditsOnTheDiskTierMatchAFreshScan) {
    auto doc = openFollowed();
    append(doc->url(), lines(0, 3500));
    loop().advance(1.0);
    runCopies();
    ASSERT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    const std::string original = text(*doc);
    ASSERT_EQ(lineStarts(*doc), expectedStarts(original));

    auto at = [&](const std::string& needle) {
        const auto found = text(*doc).find(needle);
        EXPECT_NE(found, std::string::npos) << needle;
        return static_cast<uint64_t>(found);
    };
    struct Edit {
        const char* name;
        std::string anchor;  // the edit starts where this text does
        uint64_t removed;
        std::string inserted;
    };
    const Edit edits[] = {
        {"typing", "line 3\n", 0, "x"},
        {"Return inside a line", "ne 5\n", 0, "\n"},
        {"Return on a chunk border", "line 1022\n", 0, "\n"},
        {"typing after it", "line 1030\n", 1, "L"},
        {"paste of 2,500 lines", "line 1500\n", 0, lines(9000, 2500)},
        {"deletion of 2,000 lines", "line 200\n", lines(200, 2000).size(), ""},
        {"lines joined", "\nline 2500\n", 1, "*"},
        {"Return at the end", "line 3499\n", 10, "end\n\n"},
    };
    std::vector<std::string> texts{original};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        const uint64_t start = at(edit.anchor);
        ASSERT_TRUE(
            doc->applyEdit({start, start + edit.removed}, edit.inserted, {start, start}).applied);
        texts.push_back(text(*doc));
        ASSERT_EQ(lineStarts(*doc), expectedStarts(texts.back()));
    }
    EXPECT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    for (size_t k = texts.size() - 1; k > 0; --k) {
        SCOPED_TRACE("undo to " + std::to_string(k - 1));
        ASSERT_TRUE(doc->history().undoBatch());
        ASSERT_EQ(text(*doc), texts[k - 1]);
        ASSERT_EQ(lineStarts(*doc), expectedStarts(texts[k - 1]));
    }
    for (size_t k = 1; k < texts.size(); ++k) {
        SCOPED_TRACE("redo to " + std::to_string(k));
        ASSERT_TRUE(doc->history().redoBatch());
        ASSERT_EQ(lineStarts(*doc), expectedStarts(texts[k]));
    }
    EXPECT_EQ(text(*doc), texts.back());
}

// Compact edits (a column added to many rows) on a disk-tier index shift its
// line starts: one moving the starts of every line (many chunks of the
// scratch file), one near the end; both, their undo and their redo match a
// fresh scan.
TEST_F(DocumentPromotionTest, CompactEditsOnTheDiskTierMatchAFreshScan) {
    auto doc = openFollowed();
    const int count = 70'000;
    append(doc->url(), lines(0, count));
    loop().advance(1.0);
    runCopies();
    ASSERT_EQ(tier(*doc), "2 (mmap'd, promoted live)");
    doc->tail().setFollowing(false);
    std::vector<uint64_t> starts = expectedStarts(text(*doc));
    for (const size_t first : {size_t{0}, starts.size() - 1'000}) {
        SCOPED_TRACE(first);
        const std::string before = text(*doc);
        storage::CompactSites sites;
        std::string expected;
        for (size_t i = 0; i < starts.size(); ++i) {
            const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : before.size();
            if (i >= first) {
                sites.add(starts[i], 0, bytes(","));
                expected += ",";
            }
            expected += before.substr(starts[i], end - starts[i]);
        }
        ASSERT_TRUE(doc->applyCompactEdits(std::move(sites), "Insert Column", {0, 0}).applied);
        ASSERT_EQ(text(*doc), expected);
        settleIndex(*doc);
        ASSERT_EQ(lineStarts(*doc), expectedStarts(expected));
        ASSERT_TRUE(doc->history().undoBatch());
        settleIndex(*doc);
        ASSERT_EQ(lineStarts(*doc), expectedStarts(before));
        ASSERT_TRUE(doc->history().redoBatch());
        settleIndex(*doc);
        ASSERT_EQ(lineStarts(*doc), expectedStarts(expected));
        // The next case edits the text as it is now.
        starts = expectedStarts(expected);
    }
}

TEST_F(DocumentTailTest, TruncationAndRotationDuringASaveAreReportedAfterIt) {
    auto doc = openText("one\ntwo\n", LargeFileOpenMode::tail(1024));
    listen(*doc);
    doc->tail().setFollowing(true);
    doc->beginSave();
    ::truncate(doc->url().c_str(), 2);
    loop().advance(1.0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(doc->tail().pendingEventDuringSave(),
              TavrinDocument::TailEventDuringSave::truncation);
    doc->endSave();
    loop().runPending();
    EXPECT_EQ(events, std::vector<std::string>{"truncation"});

    // Rotation: renamed away and recreated; it clears the last skip.
    events.clear();
    test::writeFile(doc->url(), "one\ntwo\n");
    ASSERT_TRUE(doc->reloadFromDisk(false));
    doc->tail().setFollowing(true);
    append(doc->url(), lines(0, 100));
    ASSERT_TRUE(doc->tail().catchUpToLive(100, false));  // leaves a skipped range
    ASSERT_TRUE(doc->tail().lastSkip());
    events.clear();
    fs::rename(doc->url(), dir / "rotated.log");
    test::writeFile(doc->url(), "fresh\n");
    doc->beginSave();
    loop().advance(1.0);
    EXPECT_FALSE(doc->tail().lastSkip());
    EXPECT_TRUE(events.empty());
    doc->endSave();
    loop().runPending();
    EXPECT_EQ(events, std::vector<std::string>{"rotation"});
}

TEST_F(DocumentTailTest, DeletedFileIsReportedAfterTwoMissingPolls) {
    auto doc = openText("one\n", LargeFileOpenMode::tail(1024));
    listen(*doc);
    doc->tail().setFollowing(true);
    fs::remove(doc->url());
    loop().advance(1.0);
    EXPECT_TRUE(events.empty());
    loop().advance(1.0);
    EXPECT_EQ(events, std::vector<std::string>{"deleted"});
}

TEST_F(DocumentTailTest, LegacyTailBytesKeepIncompleteCharactersForTheNextChunk) {
    // UTF-16LE: an odd byte waits for its partner.
    auto wide = openOn(std::string("a\0\n\0", 4), LargeFileOpenMode::tail(1024),
                       storage::DetectedEncoding::utf16LE);
    ASSERT_TRUE(wide->transcodeScratchURL());
    EXPECT_TRUE(wide->tail().ingestBytes(bytes(std::string("b\0c", 3))));
    EXPECT_EQ(text(*wide), "a\nb");  // "c" waits for its second byte
    EXPECT_TRUE(wide->tail().ingestBytes(bytes(std::string("\0\n\0", 3))));
    EXPECT_EQ(text(*wide), "a\nbc\n");
    EXPECT_EQ(wide->tail().bytesAppendedSinceOpen(), 6u);

    // Shift JIS: a chunk that goes wholly into the carry is not counted.
    auto sjis = openOn("x\n", LargeFileOpenMode::tail(1024), storage::DetectedEncoding::shiftJIS);
    EXPECT_TRUE(sjis->tail().ingestBytes(bytes("\x82")));
    EXPECT_EQ(sjis->tail().bytesAppendedSinceOpen(), 0u);
    EXPECT_EQ(text(*sjis), "x\n");
    EXPECT_TRUE(
        sjis->tail().ingestBytes(bytes("\xa0"
                                       "b\x82")));
    EXPECT_EQ(text(*sjis),
              "x\n\xe3\x81\x82"
              "b");  // the last lead byte waits
    EXPECT_TRUE(sjis->tail().ingestBytes(bytes("\xa0\n")));
    EXPECT_EQ(text(*sjis),
              "x\n\xe3\x81\x82"
              "b\xe3\x81\x82\n");
    EXPECT_EQ(sjis->tail().bytesAppendedSinceOpen(), 5u);
}

TEST_F(DocumentTailTest, CatchUpRefusals) {
    auto whole = openText("a\n");
    EXPECT_FALSE(whole->tail().catchUpToLive(100, false));
    EXPECT_EQ(whole->tail().lastCatchUpRefusal(), Refusal::notTail);

    auto doc = openText(lines(0, 10), LargeFileOpenMode::tail(1024));
    EXPECT_FALSE(doc->tail().catchUpToLive(100, false));
    EXPECT_EQ(doc->tail().lastCatchUpRefusal(), Refusal::notTail);  // no follower yet
    doc->tail().setFollowing(true);
    EXPECT_FALSE(doc->tail().catchUpToLive(100, false));
    EXPECT_EQ(doc->tail().lastCatchUpRefusal(), Refusal::noBacklog);

    append(doc->url(), lines(10, 100));
    doc->beginSave();
    EXPECT_FALSE(doc->tail().catchUpToLive(100, false));
    EXPECT_EQ(doc->tail().lastCatchUpRefusal(), Refusal::saveInProgress);
    doc->endSave();
    ASSERT_TRUE(doc->applyEdit({0, 0}, "x", {0, 0}).applied);
    EXPECT_FALSE(doc->tail().catchUpToLive(100, false));
    EXPECT_EQ(doc->tail().lastCatchUpRefusal(), Refusal::unsavedEdits);
    EXPECT_TRUE(doc->tail().catchUpToLive(100, true));  // forced
    EXPECT_FALSE(doc->tail().lastCatchUpRefusal());
}

TEST_F(DocumentTailTest, CatchUpSkipsTheBacklogToALineStartAndKeepsThatTailSize) {
    const std::string head = lines(0, 10);
    auto doc = openText(head, LargeFileOpenMode::tail(1024));
    doc->tail().setFollowing(true);
    doc->bookmarkStore().toggle(3);
    const std::string backlog = lines(10, 1000);
    append(doc->url(), backlog);
    const std::string all = head + backlog;

    auto skipped = doc->tail().catchUpToLive(100, false);
    ASSERT_TRUE(skipped);
    // The kept content starts at the first line start in the last 100 bytes.
    const uint64_t cut = all.size() - 100;
    const uint64_t expectedStart = all.find('\n', cut) + 1;
    EXPECT_EQ(*skipped, (ByteRange{head.size(), expectedStart}));
    EXPECT_EQ(doc->tail().lastSkip(), skipped);
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::tail(100));
    EXPECT_EQ(doc->loadedRange().lower, expectedStart);
    ASSERT_TRUE(doc->tail().pendingWindowMoveAnchors());
    EXPECT_EQ(doc->tail().pendingWindowMoveAnchors()->size(), 1u);
    // Following goes on from the new end.
    ASSERT_TRUE(doc->tail().follower());
    EXPECT_TRUE(doc->tail().follower()->isFollowing());
    EXPECT_EQ(doc->tail().follower()->lastKnownLength(), all.size());

    // A reload that fails puts the mode and the follower's position back.
    append(doc->url(), lines(2000, 100));
    const uint64_t position = doc->tail().follower()->lastKnownLength();
    fs::remove(doc->url());
    EXPECT_FALSE(doc->tail().catchUpToLive(50, false));
    EXPECT_EQ(doc->tail().lastCatchUpRefusal(), Refusal::reloadFailed);
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::tail(100));
    EXPECT_EQ(doc->tail().follower()->lastKnownLength(), position);
}

TEST_F(DocumentTailTest, BookmarksStayOnTheirTextWhenTheSliceGrowsBackward) {
    const std::string text = lines(0, 40);
    // The slice begins inside a line.
    auto doc = openText(text, LargeFileOpenMode::windowedSlice(200, 400));
    ASSERT_NE(text[199], '\n');
    doc->bookmarkStore().toggle(0);
    doc->bookmarkStore().toggle(2);
    const auto marked = doc->snapshot().lines().lineStart(2);
    ASSERT_TRUE(marked);
    auto back = doc->tail().extendWindowBackward(100);
    ASSERT_TRUE(back);
    ASSERT_GT(back->lineCountChange, 0);
    // Each bookmark is on the same line of text, that many lines further
    // down: the first one on the whole line the slice began inside.
    const int64_t moved = back->lineCountChange;
    ASSERT_EQ(doc->bookmarkStore().lines(), (std::vector<int64_t>{moved, 2 + moved}));
    const auto lines = doc->snapshot().lines();
    EXPECT_EQ(lines.lineStart(moved), text.rfind('\n', 199) + 1);
    EXPECT_EQ(lines.lineStart(2 + moved), marked);
}

TEST_F(DocumentTailTest, WindowExtensionsGrowTheLoadedRange) {
    // 30 bytes without a terminator, then lines.
    const std::string text = std::string(30, 'x') + "\n" + lines(0, 20);
    auto doc = openText(text, LargeFileOpenMode::windowedSlice(60, 120));
    const uint64_t s = doc->loadedRange().lower;
    ASSERT_GT(s, 31u);

    // Backward: to the first line start inside the bytes before the window.
    auto back = doc->tail().extendWindowBackward(s - 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->newLoadedRange.lower, 31u);
    // One line per terminator loaded (line 31 and those after the terminators
    // before the window; the window began inside a line, whose head is the
    // last line loaded, so that the two are one).
    ASSERT_NE(text[s - 1], '\n');
    EXPECT_EQ(back->lineCountChange, std::count(text.begin() + 31, text.begin() + s, '\n'));
    EXPECT_EQ(doc->snapshot().lines().lineCount(),
              1 + std::count(text.begin() + 31, text.begin() + 119, '\n'));
    // The only terminator is the last byte before the window: nothing to add.
    EXPECT_FALSE(doc->tail().extendWindowBackward(21));
    auto toStart = doc->tail().extendWindowBackward(1000);
    ASSERT_TRUE(toStart);
    EXPECT_EQ(toStart->newLoadedRange.lower, 0u);
    EXPECT_FALSE(doc->tail().extendWindowBackward(10));  // already at 0
    // No terminator in the bytes before: exactly that many bytes.
    auto inRun = openText(text, LargeFileOpenMode::windowedSlice(20, 60));
    auto exact = inRun->tail().extendWindowBackward(10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->newLoadedRange.lower, 10u);

    // Forward, also while a save runs; only up to the end.
    doc->beginSave();
    const uint64_t end = toStart->newLoadedRange.upper;
    EXPECT_EQ(end, 120u);
    auto forward = doc->tail().extendWindowForward(10'000);
    doc->endSave();
    ASSERT_TRUE(forward);
    EXPECT_GT(forward->newLoadedRange.upper, end);
    settleIndex(*doc);
    EXPECT_EQ(doc->snapshot().lines().bufferLength(), text.size());
    EXPECT_FALSE(doc->tail().extendWindowForward(10));
}

TEST_F(DocumentTailTest, AGrownSliceKeepsItsRangeWhenReloaded) {
    const std::string text = lines(0, 60);
    auto doc = openText(text, LargeFileOpenMode::windowedSlice(300, 400));
    const uint64_t s = doc->loadedRange().lower;
    auto back = doc->tail().extendWindowBackward(100);
    ASSERT_TRUE(back);
    const uint64_t start = back->newLoadedRange.lower;
    ASSERT_LT(start, s);
    // Typed inside the window (and not folded into the index yet): later
    // document offsets move, file offsets do not.
    ASSERT_TRUE(doc->applyEdit({s, s}, "typed ", {s, s}).applied);
    ASSERT_FALSE(doc->snapshot().lines().deltas.empty());
    auto forward = doc->tail().extendWindowForward(50);
    ASSERT_TRUE(forward);
    settleIndex(*doc);
    const uint64_t end = doc->loadedRange().upper - 6;  // in the file
    ASSERT_GT(end, 400u);
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(start, end));

    // The file changes; the reload keeps the grown range (and drops the edit).
    test::writeFile(doc->url(), "changed\n" + text.substr(8));
    ASSERT_TRUE(doc->reloadFromDisk(false));
    buildIndex(*doc);
    EXPECT_EQ(doc->loadedRange(), (ByteRange{start, end}));
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(start, end));
}

TEST_F(DocumentTailTest, ASavedSliceStillShowsTheTextTypedIntoIt) {
    const std::string original = lines(0, 60);
    struct Case {
        const char* name;
        uint64_t at;  // offset from the window's start
        uint64_t removed;
        std::string inserted;
    };
    const Case cases[] = {
        {"typed at the window's end", 100, 0, "TYPED"},
        {"typed at its start", 0, 0, "TYPED"},
        {"deleted inside", 10, 20, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(original, LargeFileOpenMode::windowedSlice(200, 300));
        const uint64_t s = doc->loadedRange().lower;
        ASSERT_EQ(s, 200u);
        const uint64_t at = s + c.at;
        ASSERT_TRUE(doc->applyEdit({at, at + c.removed}, c.inserted, {at, at}).applied);
        const std::string edited = text(*doc);
        const std::string shown = edited.substr(s, 100 - c.removed + c.inserted.size());

        test::writeFile(doc->url(), edited);
        doc->beginSave();
        ASSERT_TRUE(doc->reloadFromDisk(true));
        doc->endSave();
        settleIndex(*doc);
        const ByteRange loaded = doc->loadedRange();
        EXPECT_EQ(edited.substr(loaded.lower, loaded.upper - loaded.lower), shown);
        EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(loaded.lower, loaded.upper));
    }
}

TEST_F(DocumentTailTest, WindowOperationsByMode) {
    auto tail = openText(lines(0, 50), LargeFileOpenMode::tail(100));
    EXPECT_TRUE(tail->tail().extendWindowBackward(100));
    EXPECT_FALSE(tail->tail().extendWindowForward(100));
    EXPECT_FALSE(tail->tail().moveSliceWindow(10, 20));
    auto whole = openText(lines(0, 5));
    EXPECT_FALSE(whole->tail().extendWindowBackward(100));
}

TEST_F(DocumentTailTest, SliceMoveReloadsTheNewSliceOrKeepsTheOldMode) {
    auto doc = openText(lines(0, 200), LargeFileOpenMode::windowedSlice(1000, 1100));
    EXPECT_TRUE(doc->tail().moveSliceWindow(5, 20));
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(0, 20));
    EXPECT_EQ(doc->loadedRange().lower, 0u);
    EXPECT_TRUE(doc->tail().moveSliceWindow(500, 100));
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(450, 550));

    // The reload fails: the old slice stays loaded and named.
    fs::remove(doc->url());
    EXPECT_FALSE(doc->tail().moveSliceWindow(2000, 100));
    EXPECT_EQ(doc->openMode(), LargeFileOpenMode::windowedSlice(450, 550));
}

TEST_F(DocumentTailTest, ChangeRegionsOfTheDocumentsEditsVanishAfterASave) {
    auto doc = openText("alpha\nbeta\ngamma\n");
    ASSERT_TRUE(doc->applyEdit({6, 6}, "new ", {6, 6}).applied);                  // typed
    ASSERT_TRUE(doc->applyEdit({15, 17}, std::string_view{}, {15, 15}).applied);  // "ga" deleted
    auto snapshot = doc->snapshot().pieces();
    auto regions = ChangeRegion::regions(snapshot);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].kind, ChangeRegion::Kind::edited);
    EXPECT_EQ(regions[0].docRange, (ByteRange{6, 10}));
    EXPECT_EQ(regions[1].kind, ChangeRegion::Kind::deleted);
    EXPECT_EQ(regions[1].originalRange, (ByteRange{11, 13}));
    EXPECT_EQ(ChangeRegion::flags({6, 15}, snapshot), ChangeRegion::kFlagEdited);
    EXPECT_EQ(ChangeRegion::flags({15, 19}, snapshot), ChangeRegion::kFlagDeleted);

    // Saved and reloaded: the file is the new baseline.
    test::writeFile(doc->url(), text(*doc));
    doc->beginSave();
    ASSERT_TRUE(doc->reloadFromDisk(true));
    doc->endSave();
    EXPECT_TRUE(ChangeRegion::regions(doc->snapshot().pieces()).empty());
}

}  // namespace
}  // namespace tavrin::document
