// One line count for every text, index tier and edit: a line break ends the
// line it is on and starts none of its own, so a text has as many lines as
// line breaks, plus one for a last line without one (an empty text is one
// empty line). For a text that ends with a line break that is `wc -l`.

#include <algorithm>

#include "DocumentTestSupport.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/LineVisibilityBitset.h"
#include "storage/TextEnd.h"

namespace tavrin::document {
namespace {

using testing::DocumentTest;

int64_t linesOf(std::string_view text, char terminator) {
    const auto breaks = static_cast<int64_t>(std::count(text.begin(), text.end(), terminator));
    return breaks + (text.empty() || text.back() != terminator ? 1 : 0);
}

std::vector<uint64_t> startsOf(std::string_view text, char terminator) {
    std::vector<uint64_t> starts{0};
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == terminator) starts.push_back(i + 1);
    return starts;
}

// Makes every index opened while it lives take the disk tier.
struct DiskTier {
    explicit DiskTier(bool on) {
        if (!on) return;
        storage::setLineIndexTierBytesHook([](uint64_t covered) {
            return std::max<uint64_t>(covered,
                                      storage::InMemoryLineIndex::kDiskTierLineThreshold *
                                          storage::InMemoryLineIndex::kBytesPerLineEstimate);
        });
    }
    ~DiskTier() { storage::setLineIndexTierBytesHook(nullptr); }
    DiskTier(const DiskTier&) = delete;
    DiskTier& operator=(const DiskTier&) = delete;
};

struct Fixture {
    const char* name;
    std::string text;
    std::string lineBreak;  // the file's line ending
};

const Fixture kFixtures[] = {
    {"empty", "", "\n"},
    {"one unended line", "a", "\n"},
    {"one line", "a\n", "\n"},
    {"last line unended", "a\nb", "\n"},
    {"two lines", "a\nb\n", "\n"},
    {"one empty line", "\n", "\n"},
    {"two empty lines", "\n\n", "\n"},
    {"CR LF", "a\r\nb\r\n", "\r\n"},
    {"CR LF, last line unended", "a\r\nb", "\r\n"},
    {"CR", "a\rb\r", "\r"},
};

// One edit of a fixture's text.
struct Edit {
    std::string name;
    ByteRange range;
    std::string replacement;
};

std::vector<Edit> editsOf(const Fixture& f) {
    const std::string& t = f.text;
    const uint64_t n = t.size();
    std::vector<Edit> edits{
        {"a line break added at the end", {n, n}, f.lineBreak},
        {"text typed at the end", {n, n}, "x"},
        {"a line typed at the end", {n, n}, "x" + f.lineBreak},
    };
    if (t.ends_with(f.lineBreak))
        edits.push_back({"the final line break removed", {n - f.lineBreak.size(), n}, ""});
    const size_t lastBreak = t.rfind(f.lineBreak.back());
    if (lastBreak != std::string::npos && lastBreak + 1 < n)
        edits.push_back({"the unended last line removed", {lastBreak + 1, n}, ""});
    if (t.ends_with(f.lineBreak) && n > f.lineBreak.size()) {
        // The last line with its line break: the line before it becomes last.
        const size_t before = t.rfind(f.lineBreak.back(), n - f.lineBreak.size() - 1);
        const uint64_t from = before == std::string::npos ? 0 : before + 1;
        edits.push_back({"the last line removed", {from, n}, ""});
    }
    if (n > 0) edits.push_back({"everything removed", {0, n}, ""});
    return edits;
}

class DocumentLineCountTest : public DocumentTest {
protected:
    // The count, the starts and the end of the text agree with its bytes.
    void expectLinesOf(TavrinDocument& doc, char terminator) {
        const std::string bytes = text(doc);
        const auto snapshot = doc.snapshot();
        EXPECT_EQ(snapshot.lines().lineCount(), linesOf(bytes, terminator));
        EXPECT_EQ(lineStarts(doc), startsOf(bytes, terminator));
        EXPECT_EQ(storage::endsAfterLineBreak(snapshot.lines(), snapshot.pieces()),
                  !bytes.empty() && bytes.back() == terminator);
    }

    // Follows the document's line reports the way per-line state does (the
    // filter's visibility bits): spliced, they keep the index's count.
    struct LineMirror {
        std::shared_ptr<storage::LineVisibilityBitset> bits;
        int64_t reportedChange = 0;
        platform::ObserverTokens observers;

        void attach(TavrinDocument& doc) {
            bits =
                std::make_shared<storage::LineVisibilityBitset>(doc.snapshot().lines().lineCount());
            observers.push_back(doc.events().onLinesEdited.add(
                [this](int64_t line, int64_t removed, int64_t inserted) {
                    // Lines removed after `line` exist, or the splice loses
                    // count of them.
                    EXPECT_LE(removed, bits->lineCount() - 1 - line);
                    bits->replaceLines(line, removed, inserted);
                }));
            observers.push_back(doc.events().onEditApplied.add(
                [this](uint64_t, uint64_t, uint64_t, int64_t lines) { reportedChange += lines; }));
        }
    };
};

TEST_F(DocumentLineCountTest, EveryTextTierAndEditCountsItsLineBreaksPlusAnUnendedLastLine) {
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk-backed index" : "in-memory index");
        DiskTier tier(disk);
        for (const auto& f : kFixtures) {
            SCOPED_TRACE(f.name);
            const char t = f.lineBreak.back();
            {
                auto doc = openText(f.text);
                EXPECT_EQ(doc->makeDiagnostics().indexTierName.starts_with("2"), disk);
                expectLinesOf(*doc, t);
            }
            for (const auto& e : editsOf(f)) {
                SCOPED_TRACE(e.name);
                auto doc = openText(f.text);
                LineMirror mirror;
                mirror.attach(*doc);
                const int64_t before = doc->snapshot().lines().lineCount();
                ASSERT_TRUE(
                    doc->applyEdit(e.range, e.replacement, {e.range.upper, e.range.upper}).applied);
                settleIndex(*doc);
                expectLinesOf(*doc, t);
                const int64_t after = doc->snapshot().lines().lineCount();
                EXPECT_EQ(mirror.bits->lineCount(), after);
                EXPECT_EQ(mirror.reportedChange, after - before);
                // A pause folds what is pending; nothing changes.
                loop().advance(3.0);
                expectLinesOf(*doc, t);

                ASSERT_TRUE(doc->history().undoBatch());
                settleIndex(*doc);
                EXPECT_EQ(text(*doc), f.text);
                expectLinesOf(*doc, t);
                EXPECT_EQ(mirror.bits->lineCount(), before);
                EXPECT_EQ(mirror.reportedChange, 0);
            }
        }
    }
}

// Many sites in one step (several cursors): the site at the end of the text
// may start or remove a last line without any line break.
TEST_F(DocumentLineCountTest, ManySiteEditsAtTheEndKeepTheCount) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<ByteRange, std::string>> sites;
        std::string expected;
    } cases[] = {
        {"text typed after the final line break",
         "ab\ncd\n",
         {{{0, 0}, "x"}, {{6, 6}, "y"}},
         "xab\ncd\ny"},
        {"the unended last line removed", "ab\ncd", {{{0, 0}, "x"}, {{3, 5}, ""}}, "xab\n"},
        {"the unended last line replaced", "ab\ncd", {{{0, 0}, "x"}, {{3, 5}, "z"}}, "xab\nz"},
        {"the last line's text removed, its break kept",
         "ab\ncd\n",
         {{{0, 1}, ""}, {{3, 5}, ""}},
         "b\n\n"},
    };
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk-backed index" : "in-memory index");
        DiskTier tier(disk);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto doc = openText(c.text);
            std::vector<storage::PieceTable::BulkEditSite> sites;
            for (const auto& [range, bytes] : c.sites)
                sites.push_back({range, std::vector<uint8_t>(bytes.begin(), bytes.end())});
            ASSERT_TRUE(doc->applyLineEdits(sites, "Typing", {0, 0}).applied);
            settleIndex(*doc);
            ASSERT_EQ(text(*doc), c.expected);
            expectLinesOf(*doc, '\n');
            loop().advance(3.0);
            expectLinesOf(*doc, '\n');
            ASSERT_TRUE(doc->history().undoBatch());
            settleIndex(*doc);
            EXPECT_EQ(text(*doc), c.text);
            expectLinesOf(*doc, '\n');
        }
    }
}

}  // namespace
}  // namespace tavrin::document
