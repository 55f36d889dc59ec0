/*
 * Covers bookmarks that outlive a session: an anchor records a line number, a hash of the line's
 * content, a byte offset and perhaps a note, and restore() uses these to find the line again in a
 * text that may have changed. Small in-memory texts take the place of documents. The tests follow
 * an anchor from hashing through restoring and merging to the JSON file on disk, and check the
 * messages that report the outcome.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lognav/BookmarkSidecar.h"
#include "lognav/Sha256.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace tavrin::lognav {
namespace {

// Lines of a plain text; a line runs up to and including its "\n", "\r\n" or "\r".
class TextLines : public storage::SnapshotReader {
public:
    explicit TextLines(std::string text) : text_(std::move(text)) {
        // An empty text has no lines at all, not one empty line; the restore tests rely on this
        // for a document without lines.
        if (text_.empty()) return;
        starts_.push_back(0);
        for (size_t i = 0; i < text_.size(); ++i) {
            // Steps onto the "\n" of a "\r\n", so the pair ends one line instead of two.
            if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
            // A terminator at the very end starts no further line: "abc\n\n" has two lines,
            // starting at 0 and 4.
            if ((text_[i] == '\n' || text_[i] == '\r') && i + 1 < text_.size())
                starts_.push_back(i + 1);
        }
    }
    int64_t lineCount() const override { return static_cast<int64_t>(starts_.size()); }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return starts_[line];
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        // The end is the start of the next line, so the terminator belongs to the range; the last
        // line ends with the text.
        return line + 1 < lineCount() ? starts_[line + 1] : text_.size();
    }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        if (offset >= text_.size()) return std::nullopt;
        auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return static_cast<int64_t>(it - starts_.begin()) - 1;
    }
    uint64_t totalLength() const override { return text_.size(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= text_.size()) return 0;
        // Near the end of the text fewer bytes are copied than the buffer holds, and the count
        // returned tells the caller so.
        const size_t count = std::min<uint64_t>(out.size(), text_.size() - offset);
        std::copy_n(text_.data() + offset, count, out.data());
        return count;
    }
    using SnapshotReader::read;

private:
    std::string text_;
    std::vector<uint64_t> starts_;
};

// "line 0\nline 1\n…" with `count` lines.
std::string numberedLines(int count, const std::string& prefix = "line ") {
    std::string out;
    for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// The line must exist in the text, since both lookups are used without a check.
BookmarkAnchor anchorFor(const TextLines& text, int64_t line,
                         std::optional<std::string> note = std::nullopt) {
    return BookmarkAnchor{line, *BookmarkAnchor::contentHashOfLine(line, text),
                          *text.lineStart(line), std::move(note)};
}

TEST(BookmarkAnchorTest, HashIgnoresTerminatorsAndBytesPast64KiB) {
    const std::string abc = sha256Hex(std::string_view("abc"));
    EXPECT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const char* text : {"abc\n", "abc\r\n", "abc\r", "abc", "x\nabc"}) {
        // In each text the last line is "abc", with a different terminator or none, so the hashes
        // must agree.
        TextLines lines(text);
        EXPECT_EQ(BookmarkAnchor::contentHashOfLine(lines.lineCount() - 1, lines), abc) << text;
    }
    TextLines lines("abc\n\n");
    // A blank line has a hash, that of zero bytes, which sets it apart from a line that does not
    // exist and gives no value.
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(1, lines), sha256Hex(std::string_view("")));
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(2, lines), std::nullopt);
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(-1, lines), std::nullopt);

    std::string longA(70'000, 'a'), longB(70'000, 'a');
    // 64 KiB is 65,536 bytes, so the two lines differ only behind the part that is hashed.
    longB[66'000] = 'b';
    TextLines a(longA + "\n"), b(longB + "\n");
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(0, a), BookmarkAnchor::contentHashOfLine(0, b));
}

TEST(BookmarkRestoreTest, ExactRepositionedLowConfidenceAndDiscarded) {
    const TextLines original(numberedLines(600));

    // Unchanged text: exact.
    auto exact = BookmarkSidecar::restore({anchorFor(original, 40, "n")}, original);
    EXPECT_EQ(exact.anchoredLines, (std::vector<int64_t>{40}));
    EXPECT_EQ(exact.exactCount, 1);
    EXPECT_EQ(exact.anchoredNotes, (std::map<int64_t, std::string>{{40, "n"}}));
    // The counts are those of repositioned, low-confidence and discarded bookmarks, in this order.
    // Exact ones are not passed, and with nothing to report there is no message.
    EXPECT_EQ(BookmarkSidecar::restoreMessage(0, 0, 0), std::nullopt);

    // Three lines inserted above: the content is found three lines lower.
    const TextLines shifted("new a\nnew b\nnew c\n" + numberedLines(600));
    auto moved = BookmarkSidecar::restore({anchorFor(original, 40, "n")}, shifted);
    EXPECT_EQ(moved.anchoredLines, (std::vector<int64_t>{43}));
    EXPECT_EQ(moved.repositionedCount, 1);
    // The note is stored under the line where the bookmark now lies, not under the old number.
    EXPECT_EQ(moved.anchoredNotes.at(43), "n");
    EXPECT_EQ(BookmarkSidecar::restoreMessage(1, 0, 0),
              "1 bookmark repositioned due to file changes. Verify positions.");

    // Content gone from the window: discarded.
    const TextLines rewritten(numberedLines(600, "other "));
    auto gone = BookmarkSidecar::restore({anchorFor(original, 40)}, rewritten);
    EXPECT_EQ(gone.discardedCount, 1);
    EXPECT_TRUE(gone.anchoredLines.empty());
    EXPECT_EQ(BookmarkSidecar::restoreMessage(0, 0, 1),
              "1 bookmark could not be restored (file content changed significantly).");

    // Beyond ±500 lines the content is not sought.
    const TextLines farAway(numberedLines(520, "pad ") + numberedLines(600));
    EXPECT_EQ(BookmarkSidecar::restore({anchorFor(original, 10)}, farAway).discardedCount, 1);

    // No hash: placed on its line when it exists, low confidence.
    auto unhashed = BookmarkSidecar::restore(
        {BookmarkAnchor{5, "", 0, std::nullopt}, BookmarkAnchor{900, "", 0, std::nullopt}},
        original);
    EXPECT_EQ(unhashed.anchoredLines, (std::vector<int64_t>{5}));
    EXPECT_EQ(unhashed.lowConfidenceCount, 1);
    EXPECT_EQ(unhashed.discardedCount, 1);

    // A document without lines discards everything.
    auto empty = BookmarkSidecar::restore({anchorFor(original, 1), BookmarkAnchor{0, "", 0, {}}},
                                          TextLines(""));
    EXPECT_EQ(empty.discardedCount, 2);

    // Each count that is not zero adds a sentence of its own, with singular or plural chosen
    // separately.
    EXPECT_EQ(BookmarkSidecar::restoreMessage(1, 0, 2),
              "1 bookmark repositioned due to file changes. Verify positions. "
              "2 bookmarks could not be restored (file content changed significantly).");
    EXPECT_EQ(BookmarkSidecar::restoreMessage(0, 3, 0),
              "3 bookmarks could not be reliably restored and were placed approximately. Review "
              "recommended.");
}

TEST(BookmarkRestoreTest, WindowMessages) {
    EXPECT_EQ(restoredBookmarksMessage(1), "Restored 1 bookmark");
    EXPECT_EQ(restoredBookmarksMessage(1234), "Restored 1,234 bookmarks");
    EXPECT_EQ(catchUpReanchorMessage(1, 0), "1 bookmark re-anchored after Catch Up");
    // When some bookmarks fall outside the window the whole wording changes, rather than a part
    // being added to the first form.
    EXPECT_EQ(catchUpReanchorMessage(2, 1),
              "2 bookmarks re-anchored; 1 fell outside the caught-up window");
    EXPECT_EQ(catchUpAnchorsDroppedLogLine(3, 7, 9),
              "Tavrin: 3 bookmark anchors dropped after Catch Up; the document was edited during "
              "both re-anchor "
              "passes (piece version 7, now 9)");
}

TEST(BookmarkRestoreTest, FoundByByteOffsetWhenTheStoredLineMoved) {
    // Stored line 2 at offset 14; the same content now lies on line 0 at offset 14.
    const TextLines before("aaaaaa\nbbbbbb\ntarget\n");
    const TextLines after("aaaaaabbbbbbb\ntarget\n");
    auto result = BookmarkSidecar::restore({anchorFor(before, 2)}, after);
    EXPECT_EQ(result.anchoredLines, (std::vector<int64_t>{1}));
    // Content found at its stored byte offset counts as exact even though the line number differs.
    EXPECT_EQ(result.exactCount, 1);
}

TEST(BookmarkRestoreTest, SeveralMatchesPreferTheNearestByteOffset) {
    // The bookmarked content was on line 50 and now occurs 5 and 30 lines away.
    auto build = [](int first, int second) {
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += (i == first || i == second) ? "needle\n" : "hay " + std::to_string(i) + "\n";
        return text;
    };
    std::string base;
    for (int i = 0; i < 200; ++i) base += i == 50 ? "needle\n" : "hay " + std::to_string(i) + "\n";
    const TextLines original(base);
    const BookmarkAnchor anchor = anchorFor(original, 50);

    // The candidates lie 35 and 210 bytes from the stored offset. The nearer one is taken, and
    // with the other so far off it counts as repositioned.
    auto far = BookmarkSidecar::restore({anchor}, TextLines(build(55, 80)));
    EXPECT_EQ(far.anchoredLines, (std::vector<int64_t>{55}));
    EXPECT_EQ(far.repositionedCount, 1);

    auto near = BookmarkSidecar::restore({anchor}, TextLines(build(55, 60)));
    EXPECT_EQ(near.anchoredLines, (std::vector<int64_t>{55}));
    // Now the second candidate is only 70 bytes away. The same line is chosen, but the result
    // counts as low confidence.
    EXPECT_EQ(near.lowConfidenceCount, 1);
}

TEST(BookmarkRestoreTest, AnchorsLandingOnOneLineCombineNotes) {
    const TextLines text(numberedLines(20));
    BookmarkAnchor first{3, "", 0, "first"};
    BookmarkAnchor second = anchorFor(text, 3, "second");
    BookmarkAnchor same = anchorFor(text, 3, "first");
    BookmarkAnchor silent = anchorFor(text, 3);
    // The anchor that comes first claims the line and sets the kind of result, low confidence here
    // for want of a hash. The three that follow land on a line already taken and count as
    // discarded, though their hashes match.
    auto result = BookmarkSidecar::restore({first, same, second, silent}, text);
    EXPECT_EQ(result.anchoredLines, (std::vector<int64_t>{3}));
    EXPECT_EQ(result.lowConfidenceCount, 1);
    EXPECT_EQ(result.discardedCount, 3);
    // A note already present is not repeated, and an anchor without a note adds nothing.
    EXPECT_EQ(result.anchoredNotes.at(3), "first | second");
    // Each anchor passed in is counted exactly once, so the four counts add up to the number of
    // anchors.
    EXPECT_EQ(result.exactCount + result.repositionedCount + result.lowConfidenceCount +
                  result.discardedCount,
              4);
}

TEST(BookmarkAnchorTest, MakeAndMergeAnchors) {
    const TextLines text("a\nb\nc\n");
    auto anchors = makeBookmarkAnchors({1, 7}, {{7, "far"}}, text);
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0], (BookmarkAnchor{1, sha256Hex(std::string_view("b")), 2, std::nullopt}));
    EXPECT_EQ(anchors[1], (BookmarkAnchor{7, "", 0, std::string("far")}));

    std::vector<BookmarkAnchor> stored = {{0, "h0", 0, std::nullopt},
                                          {5, "h5", 50, std::string("old")}};
    std::vector<BookmarkAnchor> current = {
        {5, "h5", 50, std::string("new")},  // same anchor, newer note
        {6, "", 0, std::nullopt},           // unindexed line
        {8, "h8", 80, std::nullopt}};
    auto merged = mergeStoredAnchors(stored, current);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[1].note, "new");
    EXPECT_EQ(merged[2].line, 6);
    EXPECT_EQ(merged[3].line, 8);
}

class BookmarkSidecarFileTest : public test::ManualLoopTest {};

TEST_F(BookmarkSidecarFileTest, WriteReadRemoveAndCopy) {
    const std::string path = "/var/log/caf\xC3\xA9.log";
    auto url = BookmarkSidecar::url(path);
    ASSERT_TRUE(url);
    // The name is the hash of the path's UTF-8 bytes, so a path with slashes or accents still
    // gives a plain file name.
    EXPECT_EQ(url->filename().string(), sha256Hex(path) + ".json");
    EXPECT_EQ(url->parent_path(), platform::dataHomeDirectory() / "Tavrin" / "Bookmarks");
    EXPECT_FALSE(
        std::filesystem::exists(url->parent_path()));  // computing the name creates nothing

    std::vector<BookmarkAnchor> anchors = {{3, std::string(64, 'a'), 30, std::string("see /tmp")},
                                           {9, "", 0, std::nullopt}};
    BookmarkSidecar::write(anchors, path);
    ASSERT_TRUE(BookmarkSidecar::exists(path));
    // The file and its folder are open to their owner alone.
    EXPECT_EQ(test::fileMode(*url), 0600u);
    EXPECT_EQ(test::fileMode(url->parent_path()), 0700u);
    EXPECT_EQ(BookmarkSidecar::read(path), anchors);
    // Compact, keys in this order, no note member without a note.
    EXPECT_EQ(test::readFile(*url), R"({"filePath":")" + path +
                                        R"(","bookmarks":[{"line":3,"contentHash":")" +
                                        std::string(64, 'a') +
                                        R"(","byteOffset":30,"note":"see /tmp"},)"
                                        R"({"line":9,"contentHash":"","byteOffset":0}]})");

    // Copy on Save As keeps the old sidecar and the recorded path.
    BookmarkSidecar::copy(path, "/new/place.log");
    EXPECT_TRUE(BookmarkSidecar::exists(path));
    // Reading looks the file up by the new path's name and accepts it although the path recorded
    // inside is still the old one.
    EXPECT_EQ(BookmarkSidecar::read("/new/place.log"), anchors);
    EXPECT_EQ(
        nlohmann::json::parse(test::readFile(*BookmarkSidecar::url("/new/place.log")))["filePath"],
        path);
    // From a path without a sidecar, an existing target stays.
    BookmarkSidecar::copy("/no/sidecar.log", "/new/place.log");
    EXPECT_TRUE(BookmarkSidecar::exists("/new/place.log"));

    // Writing an empty list removes the file instead of storing an empty one.
    BookmarkSidecar::write({}, path);
    EXPECT_FALSE(BookmarkSidecar::exists(path));
    BookmarkSidecar::write({}, path);  // a missing file is no error
}

// The frame both sidecars share is tested with the marker sidecar's in
// SidecarJsonTest; a bookmark's own fields here.
TEST_F(BookmarkSidecarFileTest, ABookmarkWithoutItsFieldsRejectsTheFile) {
    auto decode = [](std::string text) {
        return BookmarkSidecar::decode(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    // In the first case the first bookmark is complete, but the second lacks its offset and the
    // whole file is refused. A negative offset is rejected with the same reason as a missing one.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"filePath":"/a","bookmarks":[{"line":1,"contentHash":"","byteOffset":0},{"line":2,"contentHash":""}]})",
         R"(bad "byteOffset")"},
        {R"({"filePath":"/a","bookmarks":[{"line":1,"contentHash":"","byteOffset":-1}]})",
         R"(bad "byteOffset")"},
    };
    for (const auto& [text, reason] : cases) {
        auto decoded = decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), reason);
    }
}

}  // namespace
}  // namespace tavrin::lognav
