#pragma once
// Opening small documents on real files for the document tests.

#include <string>
#include <vector>

#include "TestSupport.h"
#include "document/TavrinDocument.h"

namespace tavrin::document::testing {

class DocumentTest : public test::ManualLoopTest {
protected:
    // Keeps the observers a test adds to its documents.
    platform::ObserverTokens observers;

    void TearDown() override {
        for (auto& doc : opened) {
            if (doc) doc->tearDown();
        }
        opened.clear();
        test::ManualLoopTest::TearDown();
    }

    // Opens a document on a new file holding `text`, its index built.
    std::shared_ptr<TavrinDocument> openText(
        std::string_view text, LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual(),
        bool build = true) {
        fs::path path = dir / ("doc" + std::to_string(opened.size()) + ".txt");
        test::writeFile(path, text);
        auto made = TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        if (!made) return nullptr;
        auto doc = *made;
        opened.push_back(doc);
        if (build) buildIndex(*doc);
        return doc;
    }

    void buildIndex(TavrinDocument& doc) {
        bool done = false;
        doc.indexUpkeep().startBuild(
            [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
        ASSERT_TRUE(loop().runUntil([&] { return done; }));
    }

    // Waits until the index is complete again after a restart.
    void settleIndex(TavrinDocument& doc) {
        ASSERT_TRUE(loop().runUntil([&] { return doc.snapshot().lines().isComplete; }));
        loop().runPending();
    }

    static std::string text(const TavrinDocument& doc) {
        auto snap = doc.snapshot().pieces();
        auto bytes = snap.bytes({0, snap.totalLength});
        return std::string(bytes.begin(), bytes.end());
    }

    // Line starts as the index reports them.
    static std::vector<uint64_t> lineStarts(const TavrinDocument& doc) {
        auto snap = doc.snapshot().lines();
        std::vector<uint64_t> starts;
        for (int64_t i = 0; i < snap.lineCount(); ++i)
            starts.push_back(snap.lineStart(i).value_or(~0ull));
        return starts;
    }

    // Line starts computed from the bytes.
    static std::vector<uint64_t> expectedStarts(const std::string& text) {
        std::vector<uint64_t> starts{0};
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n' && i + 1 <= text.size()) starts.push_back(i + 1);
        }
        if (!text.empty() && text.back() == '\n') starts.pop_back();
        return starts;
    }

    static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

    test::TempDir dir;
    std::vector<std::shared_ptr<TavrinDocument>> opened;
};

}  // namespace tavrin::document::testing
