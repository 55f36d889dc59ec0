// A range that a followed file's tail skipped opens as a windowed slice of
// the same file in a tab next to the followed one: once per range, never for
// a transcoded source, never among the recent documents.

#include "AppTestFixture.h"
#include "app/AppWindows.h"
#include "app/OpenPipeline.h"
#include "document/TavrinDocument.h"
#include "window/StatusBarView.h"

namespace tavrin::test {
namespace {

using Mode = document::LargeFileOpenMode;
using storage::DetectedEncoding;

class SkippedRangeSliceTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        delegate->runAlert = [this](const app::AppDelegate::AlertText& alert) {
            alerts.push_back(alert.message);
            return 0;
        };
    }
    std::vector<std::string> alerts;
};

TEST_F(SkippedRangeSliceTest, OpensEachRangeOnceAsATabNextToTheFollowedFile) {
    const fs::path path = file("tail.log", generatedLog(500));
    auto* followed = delegate->openDocument(path);
    ASSERT_NE(followed, nullptr);
    const Mode range = Mode::windowedSlice(100, 900);
    auto* slice =
        delegate->opening().openSkippedTailRangeAsSlice(path, range, DetectedEncoding::utf8);
    ASSERT_NE(slice, nullptr);
    EXPECT_NE(slice, followed);
    EXPECT_EQ(slice->tavrinDocument()->openMode(), range);
    EXPECT_EQ(delegate->appWindows().tabGroups().members(slice),
              (std::vector<window::EditorWindowController*>{followed, slice}));
    EXPECT_TRUE(slice->window()->isVisible());
    EXPECT_FALSE(followed->window()->isVisible());

    // The same range again: the same window, brought forward.
    delegate->appWindows().showController(followed);
    EXPECT_EQ(delegate->opening().openSkippedTailRangeAsSlice(path, range, DetectedEncoding::utf8),
              slice);
    EXPECT_TRUE(slice->window()->isVisible());
    // Another range (a source with a byte order mark is UTF-8 too): another window.
    auto* other = delegate->opening().openSkippedTailRangeAsSlice(
        path, Mode::windowedSlice(900, 2000), DetectedEncoding::utf8WithBOM);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, slice);
    EXPECT_EQ(delegate->windows().size(), 3u);
    EXPECT_EQ(delegate->opening().recentDocuments(), std::vector<fs::path>{fs::canonical(path)});

    // A transcoded source: refused on the key window's status bar.
    EXPECT_EQ(delegate->opening().openSkippedTailRangeAsSlice(path, Mode::windowedSlice(0, 50),
                                                              DetectedEncoding::shiftJIS),
              nullptr);
    EXPECT_EQ(delegate->windows().size(), 3u);
    EXPECT_EQ(other->statusBar()->labelText(),
              "Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet");

    // Closing a slice frees its key: the range opens again in a new window.
    slice->closeWindow();
    auto* again =
        delegate->opening().openSkippedTailRangeAsSlice(path, range, DetectedEncoding::utf8);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, slice);
    EXPECT_TRUE(alerts.empty());
}

// The window's "Open Skipped Range as Slice" reaches the application through
// the window's host, which stops reaching it when the application goes.
TEST_F(SkippedRangeSliceTest, TheWindowsCommandReachesTheApplication) {
    const fs::path path = file("tail.log", generatedLog(500));
    auto* window = delegate->openDocument(path);
    ASSERT_NE(window, nullptr);
    const auto host = delegate->appWindows().windowHost;
    ASSERT_EQ(&window->host(), host.get());
    host->openSkippedRange(path, 100, 900, DetectedEncoding::utf8);
    const auto windows = delegate->windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(std::ranges::any_of(windows, [](auto* controller) {
        return controller->tavrinDocument()->openMode() == Mode::windowedSlice(100, 900);
    }));
    // A window closing after the application asks nothing of it.
    delegate.reset();
    host->openSkippedRange(path, 0, 100, DetectedEncoding::utf8);
}

TEST_F(SkippedRangeSliceTest, RefusalsAndFailuresOpenNothing) {
    // No editor window at all: a transcoded source is refused silently.
    const fs::path path = file("tail.log", generatedLog(50));
    EXPECT_EQ(delegate->opening().openSkippedTailRangeAsSlice(path, Mode::windowedSlice(0, 10),
                                                              DetectedEncoding::utf16LE),
              nullptr);
    EXPECT_TRUE(delegate->windows().empty());
    EXPECT_TRUE(alerts.empty());
    // A file that went away: the open failure alert.
    EXPECT_EQ(delegate->opening().openSkippedTailRangeAsSlice(
                  home->path() / "gone.log", Mode::windowedSlice(0, 10), DetectedEncoding::utf8),
              nullptr);
    EXPECT_EQ(alerts, std::vector<std::string>{"Could not open \u201Cgone.log\u201D"});
    EXPECT_TRUE(delegate->windows().empty());
}

}  // namespace
}  // namespace tavrin::test
