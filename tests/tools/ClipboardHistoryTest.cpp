#include <gtest/gtest.h>

#include <algorithm>

#include "StoreTestSupport.h"
#include "tools/ClipboardHistory.h"

namespace tavrin::tools {
namespace {

class ClipboardHistoryTest : public test::StoreTest {
protected:
    void TearDown() override {
        ClipboardHistory::resetShared();
        StoreTest::TearDown();
    }
    static std::vector<std::string> texts(const std::vector<ClipboardHistory::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.text);
        return out;
    }
};

TEST_F(ClipboardHistoryTest, RecordingMovesRepeatsToTheFront) {
    ClipboardHistory h;
    h.record("a", "one.txt");
    h.record("b", "two.txt");
    h.record("a", "three.txt");
    ASSERT_EQ(h.entries().size(), 2u);
    EXPECT_EQ(h.entries()[0], (ClipboardHistory::Entry{"a", false, "one.txt"}));
    EXPECT_EQ(h.entries()[1].text, "b");

    h.togglePin(1);  // b pinned
    h.record("b", "");
    EXPECT_EQ(h.entries()[0], (ClipboardHistory::Entry{"b", true, "two.txt"}));

    h.record("", "x.txt");
    EXPECT_EQ(h.entries().size(), 2u);

    // Canonically equivalent texts are one entry; different invalid bytes are not.
    h.record("\xC3\xA9", "");
    h.record("e\xCC\x81", "");
    h.record("\xFF", "");
    h.record("\xFE", "");
    EXPECT_EQ(h.entries().size(), 5u);
    EXPECT_EQ(h.entries()[2].text, "\xC3\xA9");
    // The Kelvin sign composes to the letter K: an ASCII text and a
    // non-ASCII one are one entry too.
    h.record("K", "");
    h.record("\xE2\x84\xAA", "");
    EXPECT_EQ(h.entries().size(), 6u);
    EXPECT_EQ(h.entries()[0].text, "K");
}

TEST_F(ClipboardHistoryTest, SizeLimitCountsUtf8Bytes) {
    ClipboardHistory h;
    h.record(std::string(ClipboardHistory::kMaxTextBytes, 'x'), "");
    h.record(std::string(ClipboardHistory::kMaxTextBytes + 1, 'y'), "");
    std::string threeByte;
    while (threeByte.size() + 3 <= ClipboardHistory::kMaxTextBytes)
        threeByte += "\xE2\x82\xAC";           // €
    h.record(threeByte + "\xE2\x82\xAC", "");  // one character over
    ASSERT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(h.entries()[0].text[0], 'x');
}

TEST_F(ClipboardHistoryTest, SensitiveSourcesAreRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Server.KEY", true},         {"prod.env.local", true},
        {"my.environment.txt", true}, {"id_rsa.pub", true},
        {"AWS_CREDENTIALS", true},    {".htpasswd", true},
        {"keys.txt", false},          {"", false},
        {"notes.md", false},
    };
    for (const auto& [source, sensitive] : cases) {
        EXPECT_EQ(ClipboardHistory::isSensitive(source), sensitive) << source;
        ClipboardHistory h;
        h.record("text", source);
        EXPECT_EQ(h.entries().size(), sensitive ? 0u : 1u) << source;
    }
}

TEST_F(ClipboardHistoryTest, CapsCountPinnedAndUnpinnedApart) {
    ClipboardHistory h;
    for (int i = 0; i < 21; ++i) h.record("p" + std::to_string(i), "");
    for (int i = 0; i < 20; ++i) h.togglePin(i);  // p20 … p1 pinned, p0 unpinned at 20
    for (int i = 0; i < 50; ++i) h.record("u" + std::to_string(i), "");
    // 20 pinned + 50 unpinned: p0 was the oldest unpinned and is gone.
    EXPECT_EQ(h.entries().size(), 70u);
    EXPECT_EQ(std::count_if(h.entries().begin(), h.entries().end(),
                            [](auto& e) { return e.text == "p0"; }),
              0);

    // Pinning a 21st entry drops the pinned entry furthest from index 0 (p1).
    h.togglePin(0);  // u49
    EXPECT_EQ(h.entries().size(), 69u);
    EXPECT_TRUE(h.entries()[0].pinned);
    EXPECT_EQ(h.entries().back().text, "p2");

    // Unpinning an entry when 50 unpinned ones exist drops the unpinned
    // entry furthest from index 0, not the one just unpinned.
    ClipboardHistory u;
    u.record("z", "");
    u.togglePin(0);
    for (int i = 0; i < 50; ++i) u.record("u" + std::to_string(i), "");
    u.record("z", "");  // back to the front, still pinned
    ASSERT_TRUE(u.entries()[0].pinned);
    u.togglePin(0);
    EXPECT_EQ(u.entries().size(), 50u);
    EXPECT_EQ(u.entries()[0].text, "z");
    EXPECT_EQ(u.entries().back().text, "u1");

    h.togglePin(-1);
    h.togglePin(1000);
    EXPECT_EQ(h.entries().size(), 69u);
}

TEST_F(ClipboardHistoryTest, OrderedEntriesPutPinsFirst) {
    ClipboardHistory h;
    h.record("B", "");
    h.record("C", "");
    h.record("A", "");
    h.togglePin(2);
    EXPECT_EQ(texts(h.orderedEntries()), (std::vector<std::string>{"B", "A", "C"}));
}

TEST_F(ClipboardHistoryTest, PinsSurviveANewInstance) {
    {
        auto& h = ClipboardHistory::shared();
        h.record("keep", "a.log");
        h.record("drop", "b.log");
        h.record("keep too", "");
        h.togglePin(0);
        h.togglePin(2);
        EXPECT_TRUE(h.remove({"keep too", true, ""}));
        EXPECT_FALSE(h.remove({"keep too", true, ""}));
    }
    ClipboardHistory::resetShared();
    relaunch();
    const auto& h = ClipboardHistory::shared();
    ASSERT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(h.entries()[0], (ClipboardHistory::Entry{"keep", true, "a.log"}));
}

TEST_F(ClipboardHistoryTest, UnreadablePinsLoadEmptyAndBenchRunsWriteNothing) {
    storeText(ClipboardHistory::kDefaultsKey, R"([{"text":"a","pinned":true}])");
    EXPECT_TRUE(ClipboardHistory::shared().entries().empty());
    ClipboardHistory::resetShared();

    storeText(
        ClipboardHistory::kDefaultsKey,
        R"([{"text":"a","pinned":true,"sourceName":""},{"text":"b","pinned":false,"sourceName":""}])");
    EXPECT_EQ(texts(ClipboardHistory::shared().entries()), std::vector<std::string>{"a"});

    setBenchSuite();
    auto& h = ClipboardHistory::shared();
    h.record("c", "");
    h.togglePin(0);
    EXPECT_TRUE(h.entries()[0].pinned);
    EXPECT_EQ(
        storedText(ClipboardHistory::kDefaultsKey),
        R"([{"text":"a","pinned":true,"sourceName":""},{"text":"b","pinned":false,"sourceName":""}])");
}

// An entry's counts are made in the background when the history makes it
// (also for stored pins); a row then shows what it would have counted itself.
TEST_F(ClipboardHistoryTest, CountsMadeAheadEqualCountsMadeAtShow) {
    const std::string texts[] = {
        "one",
        "a\r\nb\r",                              // ASCII: CR LF is one character
        "\u00A0caf\u00E9\r\nnext\n",             // not ASCII: grapheme clusters
        "e\xCC\x81 \U0001F469\u200D\U0001F4BB",  // combining mark, joined emoji
        "  \n \n\n\n\n\n\n\n\n\n",               // lines across a word boundary
        std::string(1000, 'x') + "\n\u20AC\u20AC",
    };
    for (const bool pinned : {false, true}) {
        auto& h = ClipboardHistory::shared();
        if (!pinned) {
            for (const auto& text : texts) h.record(text, "notes.txt");
            for (size_t i = 0; i < std::size(texts); ++i) h.togglePin(static_cast<int64_t>(i));
        }
        ASSERT_EQ(h.entries().size(), std::size(texts));
        for (const auto& entry : h.entries()) {
            SCOPED_TRACE(entry.text.substr(0, 40));
            ASSERT_TRUE(entry.counts.valid());
            EXPECT_EQ(entry.counts.get(), ClipboardHistory::textCounts(entry.text));
            const ClipboardHistory::Entry atShow{entry.text, entry.pinned, entry.sourceName};
            EXPECT_EQ(ClipboardHistory::rowDetail(entry), ClipboardHistory::rowDetail(atShow));
        }
        // The stored pins, read by a new instance.
        ClipboardHistory::resetShared();
        relaunch();
    }
}

// Lines are counted eight bytes at a time: every place of a line break in
// a word, beside bytes that differ from it in the high bit alone.
TEST(ClipboardCounts, LineBreaksAtEveryPlace) {
    for (const char filler : {'x', '\x8A', '\x0B'}) {
        for (size_t length = 0; length <= 24; ++length) {
            for (size_t step = 1; step <= 3; ++step) {
                std::string text(length, filler);
                for (size_t at = length % 3; at < length; at += step) text[at] = '\n';
                const auto breaks = std::ranges::count(text, '\n');
                EXPECT_EQ(ClipboardHistory::textCounts(text).lines, 1 + breaks)
                    << int(filler) << " " << length << " " << step;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin::tools
