/*
 * Runs the highlighter against real documents and checks the byte it keeps for each line, which
 * tells in what state the line starts. A test asks for work with resetSyntaxState, noteSyntaxEdit
 * or startSyntaxBuild; the first two wait for a debounce, the last starts at once. The result
 * reaches the highlighter only while the test runs the loop, so assertions about a running build
 * come before that and those about states after it. Counters of full and incremental builds, along
 * with lastRelexLineCount, show which way a result was reached.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "CoreTestSupport.h"
#include "render/SyntaxHighlighter.h"
#include "render/SyntaxLineStates.h"

namespace tavrin::render {
namespace {

using State = SyntaxScanState;

class SyntaxHighlighterTest : public testing::CoreDocumentTest {
protected:
    std::shared_ptr<SyntaxHighlighter> highlighter(
        const std::shared_ptr<document::TavrinDocument>& doc, const char* language = "c") {
        auto h = std::make_shared<SyntaxHighlighter>(providerOf(doc));
        h->syntaxLanguage = SyntaxLanguage::builtIn(language);
        // The count is shared by all highlighters of a test, so an exact check of installs has to
        // come before a second highlighter settles.
        installTokens.push_back(h->onSyntaxStatesUpdated.add([this] { ++installs; }));
        return h;
    }
    // Lets the debounce fire and waits for the build it starts.
    void settle(SyntaxHighlighter& h) {
        // The extra hundredth of a second puts the loop's clock past the delay, so the timer is
        // due and not just short of it.
        loop().advance(SyntaxHighlighter::kRebuildDelaySeconds + 0.01);
        // With no build running the condition holds at once, so settling an idle highlighter is
        // harmless. A failed ASSERT returns from settle only; the calling test goes on.
        ASSERT_TRUE(loop().runUntil([&] { return !h.inFlightSyntaxTargetVersion; }));
        loop().runPending();
    }
    // A missing list and an empty one look the same here. Tests that need to know whether a list
    // exists look at syntaxLineStartStates itself.
    std::vector<uint8_t> states(const SyntaxHighlighter& h) {
        return h.syntaxLineStartStates ? *h.syntaxLineStartStates : std::vector<uint8_t>{};
    }
    // Types one byte at `offset` (a keystroke), as the editor will.
    void type(document::TavrinDocument& doc, uint64_t offset, std::string_view text) {
        // The replaced range is empty, so the text is inserted and nothing is removed.
        auto outcome = doc.applyEdit({offset, offset}, text, {offset, offset});
        ASSERT_TRUE(outcome.applied);
    }
    // The document reports line edits to the highlighter.
    void wire(document::TavrinDocument& doc, SyntaxHighlighter& h) {
        // The highlighter is captured by reference and has to outlive the edits made to the
        // document. Tests that don't call this must pass their edits to noteSyntaxEdit by hand.
        observers.push_back(
            doc.events().onLinesEdited.add([&h](int64_t line, int64_t removed, int64_t inserted) {
                h.noteSyntaxEdit(line, removed, inserted);
            }));
    }
    int installs = 0;
    platform::ObserverTokens installTokens;
    platform::ObserverTokens observers;
};

TEST_F(SyntaxHighlighterTest, FullBuildRecordsCommentAndStringStates) {
    auto doc = openText("int a;\n/* open\nstill\n*/ x\n\"s\n");
    auto h = highlighter(doc);
    h->resetSyntaxState();
    settle(*h);
    EXPECT_EQ(states(*h), (std::vector<uint8_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(h->syntaxStatesPieceVersion, doc->contentVersion());
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(h->lastRelexLineCount);

    auto py = openText("x = '''a\nb\nc'''\nd\n", document::LargeFileOpenMode::wholeFileVirtual());
    auto p = highlighter(py, "python");
    p->resetSyntaxState();
    settle(*p);
    EXPECT_EQ(states(*p), (std::vector<uint8_t>{0, 3, 3, 0}));
}

TEST_F(SyntaxHighlighterTest, CrDocumentsSplitAtCrAndCrlfAtLf) {
    auto cr = openText("/*\rx\r*/\ry\r");
    auto h = highlighter(cr);
    h->resetSyntaxState();
    settle(*h);
    EXPECT_EQ(states(*h), (std::vector<uint8_t>{0, 1, 1, 0}));

    // CR LF has to count as one break: splitting at both characters would give eight lines instead
    // of four.
    auto crlf = openText("/*\r\nx\r\n*/\r\ny\r\n");
    auto g = highlighter(crlf);
    g->resetSyntaxState();
    settle(*g);
    EXPECT_EQ(states(*g), (std::vector<uint8_t>{0, 1, 1, 0}));
}

// An incremental build starts at the edited line and stops once a line's end state matches what is
// already stored for the next line. lastRelexLineCount therefore measures how far an edit reaches.
TEST_F(SyntaxHighlighterTest, AKeystrokeRelexesUntilTheStatesConverge) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "int value" + std::to_string(i) + " = 1;\n";
    auto doc = openText(text);
    auto h = highlighter(doc);
    wire(*doc, *h);
    h->resetSyntaxState();
    settle(*h);
    ASSERT_EQ(h->fullBuildsStarted, 1);

    // One character inside a line of code: one line re-tokenized.
    type(*doc, 5, "x");
    settle(*h);
    EXPECT_EQ(h->incrementalBuildsStarted, 1);
    EXPECT_EQ(h->lastRelexLineCount, 1);
    EXPECT_EQ(h->syntaxStatesPieceVersion, doc->contentVersion());

    // Opening a comment near the top re-tokenizes until it is closed again.
    const auto line10 = *doc->snapshot().lines().lineStart(10);
    type(*doc, line10, "/*");
    settle(*h);
    EXPECT_EQ(h->lastRelexLineCount, 1990);
    EXPECT_EQ(states(*h)[11], 1);
    EXPECT_EQ(states(*h)[1999], 1);
    const auto line40 = *doc->snapshot().lines().lineStart(40);
    type(*doc, line40, "*/");
    settle(*h);
    EXPECT_EQ(h->lastRelexLineCount, 1960);
    EXPECT_EQ(states(*h)[41], 0);
    EXPECT_EQ(states(*h)[20], 1);

    // A line break typed inside the comment shifts the states below.
    const auto line30 = *doc->snapshot().lines().lineStart(30);
    type(*doc, line30, "\n");
    settle(*h);
    EXPECT_EQ(states(*h).size(), 2001u);
    EXPECT_EQ(states(*h)[31], 1);
    EXPECT_EQ(states(*h)[42], 0);
    EXPECT_EQ(h->fullBuildsStarted, 1);
}

// The opened comment changes the start of every later line, so the states can't converge before
// the end. The build still counts as incremental because it was started as one.
TEST_F(SyntaxHighlighterTest, ARelexOverTheLineLimitGivesWayToAFullBuild) {
    std::string text;
    for (int i = 0; i < 100'100; ++i) text += "x;\n";
    auto doc = openText(text);
    auto h = highlighter(doc);
    wire(*doc, *h);
    h->resetSyntaxState();
    settle(*h);
    type(*doc, 0, "/*");
    settle(*h);
    EXPECT_EQ(h->incrementalBuildsStarted, 1);
    EXPECT_FALSE(h->lastRelexLineCount);  // the worker built in full
    EXPECT_EQ(states(*h)[100'099], 1);
}

TEST_F(SyntaxHighlighterTest, SixteenEditsRelexAndSeventeenBuildInFull) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "x;\n";
    auto doc = openText(text);
    auto h = highlighter(doc);
    h->resetSyntaxState();
    settle(*h);
    // The lines are two apart, so no two edits merge and each takes a place of its own in the
    // list.
    for (int i = 0; i < 16; ++i) h->noteSyntaxEdit(i * 2, 0, 0);
    EXPECT_EQ(h->pendingSyntaxEdits.size(), 16u);
    settle(*h);
    EXPECT_EQ(h->incrementalBuildsStarted, 1);
    for (int i = 0; i < 17; ++i) h->noteSyntaxEdit(i * 2, 0, 0);
    // The seventeenth edit empties the list and sets the flag instead; single edits no longer
    // matter once everything is rebuilt.
    EXPECT_TRUE(h->pendingSyntaxFullBuild);
    EXPECT_TRUE(h->pendingSyntaxEdits.empty());
    settle(*h);
    EXPECT_EQ(h->fullBuildsStarted, 2);

    // Two edits on one line merge.
    h->noteSyntaxEdit(5, 1, 0);
    h->noteSyntaxEdit(5, 0, 2);
    EXPECT_EQ(h->pendingSyntaxEdits, (std::vector<SyntaxLineEdit>{{5, 1, 2}}));
}

// No list has been installed when the edit arrives, so there is nothing an incremental build could
// patch.
TEST_F(SyntaxHighlighterTest, AnEditDuringAFullBuildMakesTheNextBuildFull) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "x;\n";
    auto doc = openText(text);
    auto h = highlighter(doc);
    h->resetSyntaxState();
    h->startSyntaxBuild();  // running until the loop installs its result
    ASSERT_TRUE(h->inFlightSyntaxTargetVersion);
    const uint64_t firstEpoch = h->syntaxBuildEpoch;
    type(*doc, 0, "y");
    h->noteSyntaxEdit(0, 0, 0);
    h->startSyntaxBuild();  // supersedes the running one
    EXPECT_GT(h->syntaxBuildEpoch, firstEpoch);
    EXPECT_FALSE(h->inFlightSyntaxWasIncremental);
    EXPECT_EQ(h->fullBuildsStarted, 2);
    ASSERT_TRUE(loop().runUntil([&] { return !h->inFlightSyntaxTargetVersion; }));
    // Only the current build's result is installed.
    EXPECT_EQ(h->syntaxStatesPieceVersion, doc->contentVersion());
    // Two builds were started but only one installed, so the superseded result was dropped without
    // notifying anyone.
    EXPECT_EQ(installs, 1);

    // A reset drops the running build: its result never lands.
    h->resetSyntaxState();
    h->startSyntaxBuild();
    h->resetSyntaxState();
    EXPECT_FALSE(h->syntaxLineStartStates);
    EXPECT_FALSE(h->inFlightSyntaxTargetVersion);
    loop().runPending();
    EXPECT_FALSE(h->syntaxLineStartStates);
}

TEST_F(SyntaxHighlighterTest, LargeDocumentsGetNoStates) {
    const fs::path path = dir / "big.c";
    test::writeFile(path, "");
    // Truncating upwards gives the empty file its 60 MiB without writing them.
    ASSERT_EQ(::truncate(path.c_str(), 60 * 1024 * 1024), 0);
    auto made = document::TavrinDocument::open(path, document::LargeFileOpenMode::readOnlyInspect(),
                                               storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    opened.push_back(*made);
    auto h = highlighter(*made);
    h->resetSyntaxState();
    loop().advance(1.0);
    loop().runPending();
    EXPECT_FALSE(h->syntaxLineStartStates);
    EXPECT_FALSE(h->inFlightSyntaxTargetVersion);
    // Zero builds shows that none was even tried, not just that a result was thrown away.
    EXPECT_EQ(h->fullBuildsStarted, 0);
}

TEST_F(SyntaxHighlighterTest, AGrowingIndexAsksForAnotherBuild) {
    std::string text;
    for (int i = 0; i < 2'000'000; ++i) text += "x\n";
    auto doc = openText(text, document::LargeFileOpenMode::wholeFileVirtual(), false);
    auto h = highlighter(doc);
    doc->indexUpkeep().startBuild();
    h->startSyntaxBuild();
    const int64_t covered =
        h->inFlightSyntaxTargetVersion ? doc->snapshot().lines().lineCount() : 0;
    // The count is read after the build has started, so if it is still short here, the build began
    // with an incomplete index too.
    ASSERT_LT(covered, 2'000'000);
    // The index finishes in the background before the build's result is
    // installed on the main thread.
    while (!doc->snapshot().lines().isComplete) std::this_thread::yield();
    ASSERT_TRUE(loop().runUntil([&] { return !h->inFlightSyntaxTargetVersion; }));
    // The list has entries only for the lines indexed when the build began. Installing it reveals
    // the gap and schedules a full build.
    EXPECT_LT(states(*h).size(), 2'000'000u);
    EXPECT_TRUE(h->pendingSyntaxFullBuild);
    EXPECT_TRUE(h->isRebuildScheduled());
    settle(*h);
    EXPECT_EQ(states(*h).size(), 2'000'000u);

    // Index progress after an install asks for the missing lines too.
    h->syntaxLineStartStates = std::make_shared<const std::vector<uint8_t>>(10, 0);
    h->noteIndexProgress(2'000'000);
    EXPECT_TRUE(h->isRebuildScheduled());
    settle(*h);
    EXPECT_EQ(states(*h).size(), 2'000'000u);
    // The list already covers this many lines, so the same report asks for nothing.
    h->noteIndexProgress(2'000'000);
    EXPECT_FALSE(h->isRebuildScheduled());
}

TEST_F(SyntaxHighlighterTest, TokensUseStatesOfTheirVersionOnly) {
    auto doc = openText("/*\nint x;\n*/\n");
    auto h = highlighter(doc);
    const auto s = snapshotsOf(*doc);
    const auto line1 = *s.lines.lineStart(1);
    const auto line2 = *s.lines.lineStart(2);
    // Without states the line starts in code.
    EXPECT_EQ(h->syntaxTokens(1, line1, line2 - 1, s.pieces).front().kind,
              SyntaxTokenClass::keyword);
    h->resetSyntaxState();
    settle(*h);
    // The document hasn't changed, only the states have arrived. The keyword found by the first
    // call must not come back from the cache.
    EXPECT_EQ(h->syntaxTokens(1, line1, line2 - 1, s.pieces).front().kind,
              SyntaxTokenClass::comment);
    // Keyword-only colouring ignores the states.
    h->clearTokenCache();
    h->syntaxKeywordOnly = true;
    EXPECT_EQ(h->syntaxTokens(1, line1, line2 - 1, s.pieces).front().kind,
              SyntaxTokenClass::keyword);
    // In this mode no states are handed out, not even for the version they were built for.
    EXPECT_FALSE(h->startStatesForVersion(s.pieces.version));
}

TEST_F(SyntaxHighlighterTest, TokenCacheIsEmptiedAtItsLimit) {
    std::string text;
    for (int i = 0; i < 2100; ++i) text += "int x;\n";
    auto doc = openText(text);
    auto h = highlighter(doc);
    const auto s = snapshotsOf(*doc);
    for (int64_t line = 0; line < 2001; ++line) {
        const auto start = *s.lines.lineStart(line);
        h->syntaxTokens(line, start, start + 6, s.pieces);
    }
    EXPECT_EQ(h->tokenCacheSize(), 2001u);
    const auto start = *s.lines.lineStart(2001);
    h->syntaxTokens(2001, start, start + 6, s.pieces);
    EXPECT_EQ(h->tokenCacheSize(), 1u);
}

TEST_F(SyntaxHighlighterTest, FoldDetectionGetsTheStatesOfItsVersion) {
    auto doc = openText("/*\n{\n*/\nx\nx\n}\n");
    auto h = highlighter(doc);
    h->resetSyntaxState();
    settle(*h);
    const auto version = doc->contentVersion();
    const auto list = h->startStatesForVersion(version);
    ASSERT_TRUE(list);
    EXPECT_FALSE(h->startStatesForVersion(version + 1));
    // The list handed out is the worker's own: a later reset on the main
    // thread replaces the renderer's list, not the one the worker reads.
    h->resetSyntaxState();
    EXPECT_FALSE(h->syntaxLineStartStates);
    EXPECT_EQ(*list, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace tavrin::render
