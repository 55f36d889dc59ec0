/*
 * Lets text commands run against a real document without a window. FrameTest opens the document
 * and builds a TextCommandFrame on it and on a FakeView, which stores what the frame sends and
 * returns what the test has put in its public fields. A test calls open first, sets a selection or
 * filter, runs a command, and calls settle when the work finishes in the background.
 */
#pragma once
// A document on a real file with a fake active pane for the text command
// frame: the selection, the filter bits and the status messages it shows.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/DocumentTestSupport.h"
#include "storage/LineVisibilityBitset.h"
#include "textcommands/TextCommandFrame.h"

namespace tavrin::textcommands::testing {

struct Message {
    std::string text;
    bool persistent = false;
};

class FakeView : public TextCommandView {
public:
    // The primary selection, kept apart from the secondary ones; selections() lists it first and
    // setSelections expects it first.
    storage::Selection selection;
    std::vector<storage::Selection> secondary;
    bool hasSecondaryCursors = false;
    int editedCalls = 0;
    // Null until filter() or narrowToLines() fills it, and null again after widen().
    std::shared_ptr<const storage::VisibilityBits> bits;
    std::vector<Message> messages;

    storage::Selection primarySelection() const override { return selection; }
    void clearSecondarySelections() override {
        hasSecondaryCursors = false;
        secondary.clear();
    }
    std::vector<storage::Selection> selections() const override {
        std::vector<storage::Selection> all{selection};
        all.insert(all.end(), secondary.begin(), secondary.end());
        return all;
    }
    void setSelections(const std::vector<storage::Selection>& all) override {
        // The list must hold at least the primary selection, since front() and begin() + 1 are
        // undefined on an empty vector.
        selection = all.front();
        secondary.assign(all.begin() + 1, all.end());
    }
    void setSelection(storage::Selection s, bool) override { selection = s; }
    void edited() override { ++editedCalls; }
    std::shared_ptr<const storage::VisibilityBits> filterBits() const override { return bits; }
    void showMessage(const std::string& text, bool persistent, double,
                     platform::MessageSeverity) override {
        messages.push_back({text, persistent});
    }
    std::optional<std::string> pasteboard;
    std::vector<std::pair<std::string, std::string>> history;  // text, source
    int nextOccurrenceResult = 2;
    int scrolls = 0;
    std::optional<std::pair<int64_t, int64_t>> narrowedTo;

    void setPasteboardText(const std::string& text) override { pasteboard = text; }
    void recordClipboardHistory(const std::string& text, const std::string& source) override {
        history.emplace_back(text, source);
    }
    int addNextOccurrence() override { return nextOccurrenceResult; }
    void scrollHeadIntoView() override { ++scrolls; }
    bool isNarrowed() const override { return narrowedTo.has_value(); }
    void narrowToLines(int64_t first, int64_t last) override {
        narrowedTo = std::pair(first, last);
        std::string visible;
        const int64_t count = lineCount ? lineCount() : last + 1;
        for (int64_t l = 0; l < count; ++l) visible += l >= first && l <= last ? '1' : '0';
        filter(visible);
    }
    void widen() override {
        narrowedTo.reset();
        bits.reset();
    }
    // The document's line count, for narrowing.
    std::function<int64_t()> lineCount;

    std::string lastMessage() const { return messages.empty() ? "" : messages.back().text; }

    // Shows only the lines of `visible` (a string of '1' and '0', one per line).
    void filter(const std::string& visible) {
        storage::LineVisibilityBitset set(static_cast<int64_t>(visible.size()));
        for (size_t i = 0; i < visible.size(); ++i)
            set.setVisible(static_cast<int64_t>(i), visible[i] == '1');
        // The rank is rebuilt after the last setVisible and before the snapshot is taken, so that
        // the snapshot matches the final bits.
        set.rebuildRank();
        bits = set.snapshot();
    }
};

class FrameTest : public document::testing::DocumentTest {
protected:
    std::shared_ptr<document::TavrinDocument> doc;
    FakeView view;
    std::unique_ptr<TextCommandFrame> frame;

    void open(std::string_view text,
              document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        doc = openText(text, mode);
        frame = std::make_unique<TextCommandFrame>(doc, view);
        // The count is read from a new snapshot at each call, so narrowing after an edit sees the
        // current number of lines.
        view.lineCount = [this] { return doc->snapshot().lines().lineCount(); };
    }
    void select(uint64_t anchor, uint64_t head) { view.selection = {anchor, head}; }
    // Runs the main loop until the frame's background work reported.
    void settle() {
        // A last message ending in an ellipsis means work is still running. A finished message
        // left by an earlier command ends the wait at once, so messages must be cleared before
        // waiting for another one.
        ASSERT_TRUE(loop().runUntil(
            [&] { return !view.messages.empty() && !view.messages.back().text.ends_with("…"); }));
    }
    std::string content() const { return text(*doc); }
    void TearDown() override {
        // The frame goes before the document it was built on, and both go before the base fixture
        // is torn down.
        frame.reset();
        doc.reset();
        DocumentTest::TearDown();
    }
};

}  // namespace tavrin::textcommands::testing
