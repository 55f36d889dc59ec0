/*
 * Drives TailFollower over real files in a temporary directory, with a manual clock and loop in
 * place of real time. Each poll compares the file with the last known length, reads at most the
 * current cap and offers the bytes to a sink, while observers log the follower's reports into
 * lists the tests compare. Bytes the sink declines leave the last known length where it was. A
 * second fixture queues the reads, so a test decides when a read runs and when its bytes come back
 * through the loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "document/TailFollower.h"

namespace tavrin::document {
namespace {

using test::writeFile;
constexpr uint64_t MiB = 1024 * 1024;

// Collects the bytes the follower hands over; can decline them or make the
// hand-over look slow by moving the manual clock.
class Sink : public TailSink {
public:
    // A declined call leaves the counters and the clock untouched, because the same bytes will be
    // offered again. The clock moves inside the call since the follower times its tick by it,
    // which is how a slow hand-over holds or shrinks the read cap.
    bool ingestTailBytes(std::span<const uint8_t> bytes) override {
        if (decline) return false;
        if (clock && secondsPerIngest > 0) clock->advance(secondsPerIngest);
        receivedBytes += bytes.size();
        // Keep small hand-overs for comparison; only count the big ones.
        if (bytes.size() < 1024 * 1024)
            received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    std::string received;
    uint64_t receivedBytes = 0;
    bool decline = false;
    platform::ManualClock* clock = nullptr;
    // At 0 a hand-over takes no time, which lets the cap double after a full read.
    double secondsPerIngest = 0;
};

class TailFollowerTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        path = dir / "app.log";
        // Six bytes: the starting length that the expected offsets in the tests are built on.
        writeFile(path, "start\n");
        sink = std::make_shared<Sink>();
        sink->clock = &clock();
    }
    // Without a start the follower begins at the current end of the file, so only later bytes
    // arrive; with 0 the existing content is backlog too. The interval is 1.0 second, so
    // loop().advance(1.0) brings one poll. Lag reports go to a list of their own, so exact
    // comparisons of events need not include them.
    std::shared_ptr<TailFollower> follow(std::optional<uint64_t> start = std::nullopt) {
        auto made = TailFollower::make(path, sink, start, 1.0);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        auto f = *made;
        tokens.push_back(f->onAppended.add(
            [this](uint64_t n) { events.push_back("appended " + std::to_string(n)); }));
        tokens.push_back(f->onRotationDetected.add([this] { events.push_back("rotation"); }));
        tokens.push_back(f->onTruncationDetected.add([this] { events.push_back("truncation"); }));
        tokens.push_back(f->onDeleted.add([this] { events.push_back("deleted"); }));
        tokens.push_back(
            f->onReadError.add([this](int e) { events.push_back("error " + std::to_string(e)); }));
        tokens.push_back(f->onLagChanged.add([this](uint64_t lag) { lags.push_back(lag); }));
        return f;
    }
    // Opens the existing file without O_CREAT, so the inode stays the same and the follower sees
    // growth, not a rotation.
    void append(const fs::path& p, std::string_view bytes) {
        int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Extends the file with a hole that reads as zeros, so a backlog of hundreds of MiB needs no
    // data written.
    void growSparse(const fs::path& p, uint64_t by) {
        auto size = fs::file_size(p);
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size + by)), 0);
    }
    test::TempDir dir;
    fs::path path;
    // Nothing else keeps a plain Sink alive: resetting this pointer makes it gone for the
    // follower. A test that wants another sink must assign it before follow(), which passes it to
    // make().
    std::shared_ptr<Sink> sink;
    std::vector<std::string> events;
    std::vector<uint64_t> lags;
    // Members are destroyed in reverse order, so the tokens go before the lists their observers
    // write to.
    platform::ObserverTokens tokens;
};

TEST_F(TailFollowerTest, FollowsAppendsOnThePollTimer) {
    auto f = follow();
    EXPECT_EQ(f->lastKnownLength(), 6u);
    f->startTimer();
    f->startTimer();  // no second timer
    append(path, "one\n");
    loop().advance(1.0);
    EXPECT_EQ(sink->received, "one\n");
    append(path, "two\nthree\n");
    loop().advance(1.0);
    EXPECT_EQ(sink->received, "one\ntwo\nthree\n");
    // Each event carries the bytes of one poll, not of one line: "two\nthree\n" arrives as a
    // single 10.
    EXPECT_EQ(events, (std::vector<std::string>{"appended 4", "appended 10"}));
    EXPECT_EQ(f->lagBytes(), 0u);
    loop().advance(5.0);  // no growth: nothing happens, nothing reported
    EXPECT_EQ(events.size(), 2u);
    // Every poll caught up completely, so the lag stayed at 0 and there was no change to report.
    EXPECT_TRUE(lags.empty());
}

TEST_F(TailFollowerTest, LargeAppendIsReadInCapsThatGrowWhileFast) {
    auto f = follow();
    growSparse(path, 100 * MiB);
    f->tick();
    // The cap starts at 32 MiB, so the 100 MiB take three ticks: 32, then 64, then the remaining
    // 4.
    EXPECT_EQ(sink->receivedBytes, 32 * MiB);
    EXPECT_EQ(f->lagBytes(), 68 * MiB);
    EXPECT_EQ(lags, std::vector<uint64_t>{68 * MiB});
    EXPECT_EQ(f->readCap(), 64 * MiB);  // the full read took no time
    f->tick();
    EXPECT_EQ(sink->receivedBytes, 96 * MiB);
    EXPECT_EQ(f->readCap(), 128 * MiB);
    f->tick();
    EXPECT_EQ(sink->receivedBytes, 100 * MiB);
    EXPECT_EQ(f->readCap(), 128 * MiB);  // partial request: never doubles (and at the ceiling)
    EXPECT_EQ(f->lagBytes(), 0u);
}

TEST_F(TailFollowerTest, SlowTicksHalveTheCapDownToItsFloor) {
    auto f = follow();
    sink->secondsPerIngest = 0.8;  // more than three quarters of the interval
    uint64_t expected[] = {16 * MiB, 8 * MiB, 4 * MiB, 4 * MiB};
    for (uint64_t cap : expected) {
        // An idle tick would never reach the sink, so the clock would not move and the cap would
        // not shrink. Each round therefore needs new bytes.
        append(path, "x\n");  // partial request
        f->tick();
        EXPECT_EQ(f->readCap(), cap);
    }
}

TEST_F(TailFollowerTest, DeclinedBytesAreReadAgainNextTick) {
    auto f = follow();
    append(path, "abc\n");
    sink->decline = true;
    f->tick();
    // The position stays at 6 and no event is sent, so the next tick reads the same four bytes
    // again.
    EXPECT_EQ(f->lastKnownLength(), 6u);
    EXPECT_TRUE(events.empty());
    sink->decline = false;
    f->tick();
    EXPECT_EQ(sink->received, "abc\n");
}

TEST_F(TailFollowerTest, TruncationPausesAndReports) {
    auto f = follow();
    f->startTimer();
    ASSERT_EQ(::truncate(path.c_str(), 2), 0);
    loop().advance(1.0);
    EXPECT_EQ(events, std::vector<std::string>{"truncation"});
    EXPECT_FALSE(f->isFollowing());
    // The length is not lowered to 2: the follower pauses and leaves its position as it was before
    // the cut.
    EXPECT_EQ(f->lastKnownLength(), 6u);
}

TEST_F(TailFollowerTest, RotationDrainsTheOldFileThenReports) {
    auto f = follow();
    append(path, "last words\n");
    // The follower's open descriptor still leads to the renamed file, so the 11 bytes written
    // before the rename can be read although the path now names another inode.
    fs::rename(path, dir / "app.log.1");
    writeFile(path, "fresh file\n");
    f->tick();  // drains the old descriptor, then concludes with nothing left
    EXPECT_EQ(sink->received, "last words\n");
    EXPECT_EQ(events, (std::vector<std::string>{"appended 11", "rotation"}));
    EXPECT_EQ(f->backlogAtRotation(), 0u);
    EXPECT_EQ(f->drainedAfterRename(), 11u);
    EXPECT_FALSE(f->isFollowing());
}

TEST_F(TailFollowerTest, RotationGivesUpDrainingAfterFourTicks) {
    auto f = follow();
    growSparse(path, 300 * MiB);
    fs::rename(path, dir / "app.log.1");
    writeFile(path, "new\n");
    // Between the two speed limits: too slow for the cap to double after a full read, yet under
    // the 0.75 seconds above which it halves. The amount drained per tick is then constant.
    sink->secondsPerIngest = 0.6;  // keep the cap at 32 MiB
    for (int i = 0; i < 4; ++i) f->tick();
    EXPECT_EQ(f->rotationDrainTicks(), 4);
    f->tick();
    EXPECT_EQ(events.back(), "rotation");
    // Four ticks drain 4 × 32 = 128 MiB. The fifth gives up and reports the rotation with 172 MiB
    // unread, which stays visible as the lag.
    EXPECT_EQ(f->backlogAtRotation(), 300 * MiB - 4 * 32 * MiB);
    EXPECT_EQ(f->lagBytes(), f->backlogAtRotation());
}

TEST_F(TailFollowerTest, MissingPathOnceIsNotDeletionTwiceIs) {
    auto f = follow();
    fs::rename(path, dir / "away");
    f->tick();
    EXPECT_TRUE(f->rotationPending());
    EXPECT_TRUE(events.empty());
    // The return clears the pending state, so the earlier miss does not count towards the removal
    // below: that again takes two missed ticks before it is reported.
    fs::rename(dir / "away", path);  // back with the same inode
    f->tick();
    EXPECT_FALSE(f->rotationPending());
    fs::remove(path);
    f->tick();
    EXPECT_TRUE(events.empty());
    f->tick();
    EXPECT_EQ(events, std::vector<std::string>{"deleted"});
    EXPECT_EQ(f->backlogAtDeletion(), 0u);
}

// Reaching or leaving zero is reported even for a single byte. Between other values the size of
// the move matters: 2 MiB at 600 MiB is reported, half a MiB is not, and a small step down across
// the threshold stays quiet as well.
TEST_F(TailFollowerTest, LagReportRule) {
    constexpr uint64_t T = TailFollower::kCatchUpLagBytes;
    struct Case {
        uint64_t lag, previous;
        bool reported;
    } cases[] = {
        {0, 0, false},
        {1, 0, true},
        {0, 1, true},
        {600 * MiB + MiB / 2, 600 * MiB, false},
        {600 * MiB + 2 * MiB, 600 * MiB, true},
        {512 * MiB - MiB / 10, 512 * MiB + MiB / 2, false},  // crossing down by < 1 MiB
        {700 * MiB, T - 10, true},                           // crossing up
        {10 * MiB, 5 * MiB, true},
        {10 * MiB, 10 * MiB - 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TailFollower::shouldReportLag(c.lag, c.previous, T), c.reported)
            << c.lag << " after " << c.previous;
    }
}

TEST_F(TailFollowerTest, SkipToLiveAndUndo) {
    auto f = follow(0);
    // The backlog is now 6 bytes + 10 MiB. The argument of skipToLive() is how much of it to keep,
    // so keeping 20 MiB leaves nothing to skip.
    growSparse(path, 10 * MiB);
    EXPECT_EQ(f->skipToLive(20 * MiB).kind, TailFollower::SkipResult::Kind::noBacklog);
    auto skipped = f->skipToLive(MiB);
    ASSERT_EQ(skipped.kind, TailFollower::SkipResult::Kind::skipped);
    EXPECT_EQ(skipped.from, 0u);
    // The target is the file's length less the part kept: 6 + 10 MiB - 1 MiB.
    EXPECT_EQ(skipped.to, 6 + 9 * MiB);
    EXPECT_EQ(f->lagBytes(), MiB);
    EXPECT_EQ(f->skipToLive(MiB).kind, TailFollower::SkipResult::Kind::noBacklog);
    // The refused skip just before did not overwrite the saved position, so the undo still goes
    // back to 0. It works once; the second call finds nothing to undo.
    EXPECT_TRUE(f->undoSkip());
    EXPECT_EQ(f->lastKnownLength(), 0u);
    EXPECT_EQ(f->lagBytes(), 6 + 10 * MiB);
    EXPECT_FALSE(f->undoSkip());
}

TEST_F(TailFollowerTest, ReadErrorsAreReportedOncePerStart) {
    auto f = follow();
    // Fails the length check itself, so the error shows up without any new bytes in the file.
    f->fstatHook = [](int, struct stat*) {
        errno = EIO;
        return -1;
    };
    f->startTimer();
    loop().advance(1.0);
    EXPECT_EQ(events, std::vector<std::string>{"error " + std::to_string(EIO)});
    EXPECT_FALSE(f->isFollowing());
    // A direct tick still runs while the follower is paused and fails again, but adds no event.
    f->tick();
    EXPECT_EQ(events.size(), 1u);  // suppressed until the timer starts again
    f->startTimer();
    loop().advance(1.0);
    EXPECT_EQ(events.size(), 2u);

    // A failure inside skip-to-live keeps the report suppressed across a start.
    events.clear();
    // The first follower was paused by its second error, so whatever arrives in events from here
    // on comes from this one.
    auto g = follow();
    g->fstatHook = f->fstatHook;
    EXPECT_EQ(g->skipToLive(0).kind, TailFollower::SkipResult::Kind::failed);
    EXPECT_EQ(events.size(), 1u);
    g->startTimer();
    loop().advance(1.0);
    EXPECT_EQ(events.size(), 1u);
}

// stop() is final, unlike pause(): a later startTimer() creates no timer, and the last known
// length goes back to 0.
TEST_F(TailFollowerTest, StoppedFollowerNeverRunsAgain) {
    auto f = follow();
    f->stop();
    EXPECT_TRUE(f->isRetired());
    f->startTimer();
    EXPECT_FALSE(f->isFollowing());
    EXPECT_FALSE(f->hasTimer());
    EXPECT_EQ(f->lastKnownLength(), 0u);
}

TEST_F(TailFollowerTest, GoneDocumentPausesTheFollower) {
    auto f = follow();
    f->startTimer();
    // The new bytes have no one to go to, so the poll pauses the follower instead of reading on.
    sink.reset();
    append(path, "x\n");
    loop().advance(1.0);
    EXPECT_FALSE(f->isFollowing());
}

// Reads on a worker: the executor keeps each read task until the test runs
// it (here, on the test's thread), and the hand-over comes through the loop.
class BackgroundTailFollowerTest : public TailFollowerTest {
protected:
    std::shared_ptr<TailFollower> followInBackground(std::optional<uint64_t> start = std::nullopt) {
        auto f = follow(start);
        f->setReadsInBackground(true);
        f->readExecutor = [this](platform::Task task) { reads.push_back(std::move(task)); };
        // Counts the reads and passes them through, so a test can prove that waiting bytes were
        // not read from disk twice.
        f->preadHook = [this](int fd, void* into, size_t count, off_t at) {
            ++preads;
            return ::pread(fd, into, count, at);
        };
        return f;
    }
    // Runs the reads queued so far, then their hand-overs.
    void runReads() {
        // The queue is taken over first, so a read queued while these run waits for the next call.
        // A moved-from vector has no guaranteed content, hence the clear().
        auto queued = std::move(reads);
        reads.clear();
        for (auto& read : queued) read();
        loop().runPending();
    }
    std::vector<platform::Task> reads;
    int preads = 0;
};

TEST_F(BackgroundTailFollowerTest, ReadsOffTheTickAndHandsOverInALaterTurn) {
    auto f = followInBackground();
    f->startTimer();
    append(path, "one\n");
    loop().advance(1.0);
    EXPECT_TRUE(f->isReadInFlight());
    EXPECT_EQ(sink->received, "");
    EXPECT_EQ(reads.size(), 1u);
    // The read already out covers only the four bytes seen by its own poll. Although it runs after
    // this append, it delivers "one\n" alone, and "two\n" waits for the next poll.
    append(path, "two\n");
    loop().advance(1.0);  // no second read while one is out
    EXPECT_EQ(reads.size(), 1u);
    runReads();
    EXPECT_EQ(sink->received, "one\n");
    EXPECT_FALSE(f->isReadInFlight());
    EXPECT_EQ(f->lastKnownLength(), 10u);
    EXPECT_EQ(events, std::vector<std::string>{"appended 4"});
    loop().advance(1.0);
    runReads();
    EXPECT_EQ(sink->received, "one\ntwo\n");
    EXPECT_EQ(f->lagBytes(), 0u);
}

TEST_F(BackgroundTailFollowerTest, ABlockThatCannotBeHandedOverWaitsWithoutASecondRead) {
    struct Case {
        std::string name;
        std::function<void(TailFollower&)> before;  // while the read is out
        std::function<void(TailFollower&)> after;   // before the next poll
    };
    const Case cases[] = {
        {"declined (a save runs)", [this](TailFollower&) { sink->decline = true; },
         [this](TailFollower&) { sink->decline = false; }},
        {"paused (scrolled up)", [](TailFollower& f) { f.pause(); },
         [](TailFollower& f) { f.startTimer(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the file back to 6 bytes for the case's new follower, so the 2 bytes appended end
        // at 8 each time.
        writeFile(path, "start\n");
        sink->received.clear();
        preads = 0;
        auto f = followInBackground();
        f->startTimer();
        append(path, "x\n");
        loop().advance(1.0);
        c.before(*f);
        runReads();
        EXPECT_TRUE(f->hasPendingBlock());
        EXPECT_EQ(sink->received, "");
        c.after(*f);
        loop().advance(1.0);
        // The poll handed over the waiting block instead of queueing a read; the single pread
        // confirms it.
        EXPECT_TRUE(reads.empty());
        EXPECT_EQ(sink->received, "x\n");
        EXPECT_EQ(preads, 1);
        EXPECT_EQ(f->lastKnownLength(), 8u);
        // Ends this follower's polling before the next case rewrites the file under it.
        f->stop();
    }
}

TEST_F(BackgroundTailFollowerTest, ALargeReadIsHandedOverInBlocksOneTurnEach) {
    auto f = followInBackground();
    f->startTimer();
    // One read (under the 32 MiB cap) of two and a half blocks.
    constexpr uint64_t block = TailFollower::kHandOverBytes;
    static_assert(block * 5 / 2 < 32 * MiB);
    growSparse(path, block * 5 / 2);
    loop().advance(1.0);
    ASSERT_EQ(reads.size(), 1u);
    // Later blocks must not overtake a declined one, or the sink would get the file's bytes out of
    // order. One refusal therefore holds back all three.
    sink->decline = true;  // the first block waits, and the others behind it
    runReads();
    EXPECT_EQ(sink->receivedBytes, 0u);
    EXPECT_TRUE(f->hasPendingBlock());
    EXPECT_FALSE(f->isReadInFlight());
    sink->decline = false;
    // One poll is enough for the whole backlog of blocks: the first is accepted and the rest
    // follow in further turns of the same advance, as two full events and a half one.
    loop().advance(1.0);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(sink->receivedBytes, block * 5 / 2);
    const std::string full = "appended " + std::to_string(block);
    EXPECT_EQ(events,
              (std::vector<std::string>{full, full, "appended " + std::to_string(block / 2)}));
    EXPECT_EQ(f->lastKnownLength(), 6 + block * 5 / 2);
    EXPECT_EQ(f->readCap(), 32 * MiB);  // less than a full cap was there: no doubling
    EXPECT_EQ(f->lagBytes(), 0u);
}

// A worker that got ahead posts all its blocks into one turn of the main
// loop; they are still taken one per turn, with other work between them.
TEST_F(BackgroundTailFollowerTest, BlocksPostedTogetherAreTakenOnePerTurn) {
    auto f = followInBackground();
    f->startTimer();
    constexpr uint64_t block = TailFollower::kHandOverBytes;
    growSparse(path, block * 5 / 2);
    loop().advance(1.0);
    ASSERT_EQ(reads.size(), 1u);
    // Called directly and not through runReads(), which would also run the loop and take the
    // blocks before the other work is posted.
    reads.front()();  // posts the three blocks' hand-overs at once
    reads.clear();
    std::vector<uint64_t> seenByOtherWork;
    // Notes how much the sink has each time it runs, then posts itself again. The limit of 10 runs
    // ends the loop even if the bytes never arrive. It captures locals by reference, so it must
    // finish within this test.
    std::function<void()> otherWork = [&] {
        seenByOtherWork.push_back(sink->receivedBytes);
        if (sink->receivedBytes < block * 5 / 2 && seenByOtherWork.size() < 10)
            platform::mainLoop().post(otherWork);
    };
    platform::mainLoop().post(otherWork);
    loop().runPending();
    // The other work gets a turn before the first block and after each one. Blocks taken in a
    // single turn would show up as a jump from 0 to the total.
    EXPECT_EQ(seenByOtherWork, (std::vector<uint64_t>{0, block, 2 * block, block * 5 / 2}));
    EXPECT_EQ(f->lastKnownLength(), 6 + block * 5 / 2);
}

TEST_F(BackgroundTailFollowerTest, AReadOutDuringASkipOrStopIsDropped) {
    auto f = followInBackground(0);
    f->startTimer();
    loop().advance(1.0);
    ASSERT_EQ(reads.size(), 1u);
    growSparse(path, 2 * MiB);
    // The read that is out was made for position 0, while the skip moves the position to 6 + 1
    // MiB. Delivering its bytes now would put old data at the new place.
    ASSERT_EQ(f->skipToLive(MiB).kind, TailFollower::SkipResult::Kind::skipped);
    runReads();
    EXPECT_EQ(sink->receivedBytes, 0u);
    EXPECT_EQ(f->lastKnownLength(), 6 + MiB);

    // After stop() the read still has a descriptor of its own; its bytes
    // are dropped.
    loop().advance(1.0);
    ASSERT_EQ(reads.size(), 1u);
    f->stop();
    runReads();
    EXPECT_EQ(sink->receivedBytes, 0u);
    // Both reads really ran, so the empty sink shows that their results were dropped, not that
    // they were never read.
    EXPECT_EQ(preads, 2);
}

TEST_F(BackgroundTailFollowerTest, AFailedReadIsReportedAndPauses) {
    auto f = followInBackground();
    f->preadHook = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    f->startTimer();
    append(path, "x\n");
    loop().advance(1.0);
    // The failure happens inside the read task but is reported by the loop turn after it, which is
    // also where the follower pauses.
    runReads();
    EXPECT_EQ(events, std::vector<std::string>{"error " + std::to_string(EIO)});
    EXPECT_FALSE(f->isFollowing());
}

// A sink that lets the read store the bytes in its append buffer.
class StoringSink : public Sink {
public:
    // Returning a target switches the follower from passing raw bytes to storing them itself: the
    // read appends to the store and ingestTailBlock() gets only a description. The '\n' is the
    // byte after which a line start is recorded.
    std::optional<TailStoreTarget> tailStoreTarget() override {
        return TailStoreTarget{store, '\n', lineStarts};
    }
    bool ingestTailBlock(const TailBlock& block) override {
        blocks.push_back(block);
        return true;
    }
    std::shared_ptr<storage::AppendBuffer> store = std::make_shared<storage::AppendBuffer>();
    // Null unless a test sets it; the follower then has no index to prepare.
    std::shared_ptr<storage::LineOffsetStorage> lineStarts;
    std::vector<TailBlock> blocks;
};

TEST_F(BackgroundTailFollowerTest, AStoreTargetGetsTheBytesAndTheirLineStarts) {
    auto storing = std::make_shared<StoringSink>();
    sink = storing;
    auto f = followInBackground();
    f->startTimer();
    // Long enough to cross the store's first chunk.
    std::string added;
    // Makes 98,890 bytes: 10,000 × 6 for the word, space and newline, plus 38,890 digits.
    for (int i = 0; i < 10'000; ++i) added += "line " + std::to_string(i) + "\n";
    append(path, added);
    loop().advance(1.0);
    runReads();
    ASSERT_EQ(storing->blocks.size(), 1u);
    const TailBlock& block = storing->blocks[0];
    EXPECT_EQ(block.fileOffset, 6u);
    EXPECT_EQ(block.count, added.size());
    EXPECT_EQ(storing->store->string(block.stored, storage::DetectedEncoding::utf8), added);
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < added.size(); ++i)
        if (added[i] == '\n') expected.push_back(i + 1);
    EXPECT_EQ(block.lineStarts, expected);
}

// The line-start storage of a store target: records the room asked for
// ahead of each block and how many blocks the sink had taken by then.
class RecordingLineStarts final : public storage::LineOffsetStorage {
public:
    // Keeps a reference to the sink, so the sink must outlive every call to prepareToGrow(). The
    // count stays fixed at n, since append() stores nothing.
    explicit RecordingLineStarts(int64_t n, const StoringSink& sink) : n_(n), sink_(sink) {}
    int64_t count() const override { return n_; }
    uint64_t offset(int64_t) const override { return 0; }
    bool append(std::span<const uint64_t>) override { return true; }
    std::optional<int64_t> replace(int64_t, int64_t, std::span<const uint64_t>, int64_t,
                                   uint64_t) override {
        return n_;
    }
    void applyShifts(std::span<const std::pair<int64_t, int64_t>>) override {}
    std::vector<uint64_t> offsets(int64_t, int64_t) const override { return {}; }
    void removeAll() override {}
    void prepareToGrow(int64_t entries) override {
        asked.emplace_back(entries, sink_.blocks.size());
    }
    std::vector<std::pair<int64_t, size_t>> asked;

private:
    int64_t n_;
    const StoringSink& sink_;
};

TEST_F(BackgroundTailFollowerTest, TheIndexGetsRoomForEachBlockBeforeItIsTaken) {
    auto storing = std::make_shared<StoringSink>();
    auto lineStarts = std::make_shared<RecordingLineStarts>(3, *storing);
    storing->lineStarts = lineStarts;
    sink = storing;
    auto f = followInBackground();
    f->startTimer();
    // More than one hand-over block.
    std::string added;
    // Stops at least 100,000 bytes past one full block, which splits the read into two hand-overs.
    for (int i = 0; added.size() < TailFollower::kHandOverBytes + 100'000; ++i)
        added += "line " + std::to_string(i) + "\n";
    append(path, added);
    loop().advance(1.0);
    runReads();
    ASSERT_EQ(storing->blocks.size(), 2u);
    const auto first = static_cast<int64_t>(storing->blocks[0].lineStarts.size());
    const auto second = static_cast<int64_t>(storing->blocks[1].lineStarts.size());
    // Room for the lines found so far, asked before any block was taken.
    const std::vector<std::pair<int64_t, size_t>> expected{{3 + first, 0}, {3 + first + second, 0}};
    EXPECT_EQ(lineStarts->asked, expected);
}

// A file that cannot be opened gives an error and no follower. The text names the path, the open
// mode and the system's reason.
TEST_F(TailFollowerTest, ConstructionErrors) {
    auto made = TailFollower::make(dir / "missing.log", sink, std::nullopt, 1.0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description(),
              "open(" + (dir / "missing.log").string() +
                  ", O_RDONLY) failed for tail follower: No such file or directory");
}

}  // namespace
}  // namespace tavrin::document
