#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
        if (text_.empty()) return;
        starts_.push_back(0);
        for (size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') ++i;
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

BookmarkAnchor anchorFor(const TextLines& text, int64_t line,
                         std::optional<std::string> note = std::nullopt) {
    return BookmarkAnchor{line, *BookmarkAnchor::contentHashOfLine(line, text),
                          *text.lineStart(line), std::move(note)};
}

TEST(BookmarkAnchorTest, HashIgnoresTerminatorsAndBytesPast64KiB) {
    const std::string abc = sha256Hex(std::string_view("abc"));
    EXPECT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const char* text : {"abc\n", "abc\r\n", "abc\r", "abc", "x\nabc"}) {
        TextLines lines(text);
        EXPECT_EQ(BookmarkAnchor::contentHashOfLine(lines.lineCount() - 1, lines), abc) << text;
    }
    TextLines lines("abc\n\n");
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(1, lines), sha256Hex(std::string_view("")));
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(2, lines), std::nullopt);
    EXPECT_EQ(BookmarkAnchor::contentHashOfLine(-1, lines), std::nullopt);

    std::string longA(70'000, 'a'), longB(70'000, 'a');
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
    EXPECT_EQ(BookmarkSidecar::restoreMessage(0, 0, 0), std::nullopt);

    // Three lines inserted above: the content is found three lines lower.
    const TextLines shifted("new a\nnew b\nnew c\n" + numberedLines(600));
    auto moved = BookmarkSidecar::restore({anchorFor(original, 40, "n")}, shifted);
    EXPECT_EQ(moved.anchoredLines, (std::vector<int64_t>{43}));
    EXPECT_EQ(moved.repositionedCount, 1);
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

    auto far = BookmarkSidecar::restore({anchor}, TextLines(build(55, 80)));
    EXPECT_EQ(far.anchoredLines, (std::vector<int64_t>{55}));
    EXPECT_EQ(far.repositionedCount, 1);

    auto near = BookmarkSidecar::restore({anchor}, TextLines(build(55, 60)));
    EXPECT_EQ(near.anchoredLines, (std::vector<int64_t>{55}));
    EXPECT_EQ(near.lowConfidenceCount, 1);
}

TEST(BookmarkRestoreTest, AnchorsLandingOnOneLineCombineNotes) {
    const TextLines text(numberedLines(20));
    BookmarkAnchor first{3, "", 0, "first"};
    BookmarkAnchor second = anchorFor(text, 3, "second");
    BookmarkAnchor same = anchorFor(text, 3, "first");
    BookmarkAnchor silent = anchorFor(text, 3);
    auto result = BookmarkSidecar::restore({first, same, second, silent}, text);
    EXPECT_EQ(result.anchoredLines, (std::vector<int64_t>{3}));
    EXPECT_EQ(result.lowConfidenceCount, 1);
    EXPECT_EQ(result.discardedCount, 3);
    EXPECT_EQ(result.anchoredNotes.at(3), "first | second");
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
    EXPECT_EQ(url->filename().string(), sha256Hex(path) + ".json");
    EXPECT_EQ(url->parent_path(), platform::dataHomeDirectory() / "Tavrin" / "Bookmarks");
    EXPECT_FALSE(
        std::filesystem::exists(url->parent_path()));  // computing the name creates nothing

    std::vector<BookmarkAnchor> anchors = {{3, std::string(64, 'a'), 30, std::string("see /tmp")},
                                           {9, "", 0, std::nullopt}};
    BookmarkSidecar::write(anchors, path);
    ASSERT_TRUE(BookmarkSidecar::exists(path));
    EXPECT_EQ(test::fileMode(*url), 0600u);
    EXPECT_EQ(test::fileMode(url->parent_path()), 0700u);
    EXPECT_EQ(BookmarkSidecar::read(path), anchors);
    auto stored = nlohmann::json::parse(test::readFile(*url));
    EXPECT_EQ(stored["filePath"], path);
    EXPECT_FALSE(stored["bookmarks"][1].contains("note"));

    // Copy on Save As keeps the old sidecar and the recorded path.
    BookmarkSidecar::copy(path, "/new/place.log");
    EXPECT_TRUE(BookmarkSidecar::exists(path));
    EXPECT_EQ(BookmarkSidecar::read("/new/place.log"), anchors);
    EXPECT_EQ(
        nlohmann::json::parse(test::readFile(*BookmarkSidecar::url("/new/place.log")))["filePath"],
        path);
    // From a path without a sidecar, an existing target stays.
    BookmarkSidecar::copy("/no/sidecar.log", "/new/place.log");
    EXPECT_TRUE(BookmarkSidecar::exists("/new/place.log"));

    BookmarkSidecar::write({}, path);
    EXPECT_FALSE(BookmarkSidecar::exists(path));
    BookmarkSidecar::write({}, path);  // a missing file is no error
}

TEST_F(BookmarkSidecarFileTest, DecodingIsWholeFileAndToleratesExtraMembers) {
    auto decode = [](std::string text) {
        return BookmarkSidecar::decode(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    auto extra = decode(
        R"({"filePath":"\/a","version":2,"bookmarks":[{"line":1,"contentHash":"","byteOffset":0,"x":1}]})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->filePath, "/a");
    EXPECT_EQ(extra->bookmarks.size(), 1u);
    EXPECT_FALSE(decode(
        R"({"filePath":"/a","bookmarks":[{"line":1,"contentHash":"","byteOffset":0},{"line":2,"contentHash":""}]})"));
    EXPECT_FALSE(
        decode(R"({"filePath":"/a","bookmarks":[{"line":1,"contentHash":"","byteOffset":-1}]})"));
    EXPECT_FALSE(decode(R"({"bookmarks":[]})"));
    EXPECT_FALSE(decode("garbage"));
}

TEST_F(BookmarkSidecarFileTest, UnreadableSidecarIsKeptBesideTheNewOne) {
    const std::string path = "/logs/app.log";
    auto url = *BookmarkSidecar::url(path);
    ASSERT_TRUE(platform::createPrivateDirectory(url.parent_path()));
    const std::string damaged =
        R"({"filePath":"/logs/app.log","bookmarks":[{"line":1,"note":"precious"}]})";
    test::writeFile(url, damaged);
    EXPECT_EQ(BookmarkSidecar::read(path), std::nullopt);

    test::LogCapture log;
    BookmarkSidecar::write({{2, "", 0, std::string("new")}}, path);
    auto kept = url;
    kept += ".unreadable";
    EXPECT_EQ(test::readFile(kept), damaged);
    EXPECT_EQ(BookmarkSidecar::read(path)->size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains(kept.string()));

    // A second damaged file is kept under another name; an empty list keeps it too.
    test::writeFile(url, "{broken");
    BookmarkSidecar::write({}, path);
    auto second = url;
    second += ".unreadable 2";
    EXPECT_EQ(test::readFile(second), "{broken");
    EXPECT_EQ(test::readFile(kept), damaged);
    EXPECT_FALSE(std::filesystem::exists(url));

    // A readable sidecar is simply replaced, with nothing kept aside.
    BookmarkSidecar::write({{2, "", 0, std::nullopt}}, path);
    BookmarkSidecar::write({{3, "", 0, std::nullopt}}, path);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(url.parent_path()), {}), 3);
}

// A sidecar is read only when it is a regular file of the user within the
// limits: a named pipe reads as no anchors at once instead of blocking the
// window that opens the document, and one nested too deep does not decode
// and is kept aside when the next write replaces it.
TEST_F(BookmarkSidecarFileTest, OnlyARegularFileWithinTheLimitsIsRead) {
    const std::string path = "/logs/app.log";
    const auto url = *BookmarkSidecar::url(path);
    ASSERT_TRUE(platform::createPrivateDirectory(url.parent_path()));
    const std::string deep = R"({"filePath":"/logs/app.log","bookmarks":[],"x":)" +
                             std::string(100'000, '[') + std::string(100'000, ']') + "}";
    const struct Case {
        const char* name;
        std::optional<std::string> text;  // none: a named pipe
        const char* logged;
    } cases[] = {
        {"named pipe", std::nullopt, "is a named pipe, not a file"},
        {"nested 100,000 deep", deep, "could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) {
            test::writeFile(url, *c.text);
        } else {
            ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
        }
        test::LogCapture log;
        EXPECT_EQ(BookmarkSidecar::read(path), std::nullopt);
        BookmarkSidecar::write({{2, "", 0, std::nullopt}}, path);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(BookmarkSidecar::read(path)->size(), 1u);
        for (const auto& entry : std::filesystem::directory_iterator(url.parent_path()))
            std::filesystem::remove(entry.path());
    }
}

}  // namespace
}  // namespace tavrin::lognav
