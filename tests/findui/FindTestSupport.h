/*
 * openText() writes the text to a new file, opens it as a document and runs the test's loop until
 * the line index is complete, so that a test can use line numbers at once. The fixture keeps the
 * opened documents and closes them at the end of the test, while its loop still exists.
 */
#pragma once
// Documents on real files for the find tests, and a pane that records what
// the find controller shows in it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "document/TavrinDocument.h"
#include "findui/FindController.h"

namespace tavrin::findui::test {

class RecordingPane final : public FindPane {
public:
    // Only the latest list and index are kept; shows counts the calls, so a repeated update with
    // equal values can still be noticed.
    void showSearchMatches(const MatchList& list, std::optional<int64_t> current) override {
        matches = list;
        currentIndex = current;
        ++shows;
    }
    storage::Selection selection() const override { return selected; }
    void setSelection(storage::Selection s, bool) override { selected = s; }
    void scrollRangeIntoView(uint64_t from, uint64_t to) override {
        scrolled.emplace_back(from, to);
    }

    MatchList matches;
    std::optional<int64_t> currentIndex;
    int shows = 0;
    storage::Selection selected;
    std::vector<std::pair<uint64_t, uint64_t>> scrolled;
};

class DocumentTest : public tavrin::test::ManualLoopTest {
protected:
    void TearDown() override {
        // Must come before the base class's TearDown().
        for (auto& doc : opened) doc->tearDown();
        opened.clear();
        ManualLoopTest::TearDown();
    }

    std::shared_ptr<document::TavrinDocument> openText(
        std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        // The count of opened documents makes the names differ: doc0.log, doc1.log and so on.
        const fs::path path = dir / ("doc" + std::to_string(opened.size()) + ".log");
        tavrin::test::writeFile(path, text);
        auto made = document::TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        auto doc = *made;
        opened.push_back(doc);
        bool done = false;
        // Reports can arrive before the index is complete. Once a complete one has been seen, done
        // stays true whatever follows.
        doc->indexUpkeep().startBuild(
            [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
        EXPECT_TRUE(loop().runUntil([&] { return done; }));
        return doc;
    }

    std::string text(const document::TavrinDocument& doc) const {
        const auto snapshot = doc.snapshot();
        return snapshot.pieces().string({0, snapshot.pieces().totalLength});
    }

    tavrin::test::TempDir dir;
    std::vector<std::shared_ptr<document::TavrinDocument>> opened;
};

}  // namespace tavrin::findui::test
