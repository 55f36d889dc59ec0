// A generated log compared with a modified copy on disk, the way the editor
// window's Compare With runs it: the status line of the asking window, the
// window's keys and buttons, a save of the document and its undo, the report.

#include <QAction>
#include <QPushButton>

#include <gtest/gtest.h>

#include "CompareWindowTestSupport.h"
#include "document/DocumentSaving.h"
#include "persistence/SaveCoordinator.h"

namespace tavrin::compare::testing {
namespace {

using ui::DiffWindowController;

// The log's lines with lines `changed` (0-based) given a new ending.
std::string modified(const std::string& log, std::initializer_list<size_t> changed) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start) + 1;
        lines.push_back(log.substr(start, end - start));
        start = end;
    }
    for (size_t line : changed) lines[line].insert(lines[line].size() - 1, " [edited]");
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
}

std::string lineOf(const std::string& log, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) start = log.find('\n', start) + 1;
    return log.substr(start, log.find('\n', start) - start);
}

TEST_F(CompareWindowTest, CompareWithACopyCopyLeftSaveUndoAndReport) {
    const std::string log = test::generatedLog(5000);
    const std::string copy = modified(log, {100, 2500, 4000});
    auto left = openNamed("app.log", log);
    showInEditor(left);
    const fs::path right = file("app-copy.log", copy);

    DiffWindowController::present(left, right, &status);
    EXPECT_EQ(status.shown.back(), QStringLiteral("Comparing with app-copy.log…"));
    ASSERT_TRUE(loop().runUntil([] { return !DiffWindowController::openControllers().empty(); }));
    auto& controller = *DiffWindowController::openControllers().back();
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 3 differences"));
    EXPECT_EQ(controller.noticeText(), QString());

    controller.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.window()));
    QTest::keyClick(controller.window(), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 3 differences"));
    // The second difference is in view.
    const auto [first, last] = controller.contentView()->visibleRows();
    EXPECT_LE(first, 2500);
    EXPECT_GE(last, 2500);

    QTest::mouseClick(controller.copyLeftButton(), Qt::LeftButton);
    settle(controller);
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("Copied 1 line — Ctrl+Z in the document window restores"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 2 differences"));
    EXPECT_EQ(host->edited, std::vector<document::TavrinDocument*>{left.get()});

    // Saved, the file holds the copied line.
    auto saving = std::make_shared<document::DocumentSaving>(left);
    std::optional<persistence::SaveCoordinator::SaveResult> saved;
    persistence::SaveCoordinator::save(
        saving, [&](persistence::SaveCoordinator::SaveResult r) { saved = std::move(r); });
    ASSERT_TRUE(loop().runUntil([&] { return saved.has_value(); }));
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(test::readFile(left->url()), modified(log, {2500}));

    // Ctrl+Z in the document's window restores the original text.
    ASSERT_TRUE(left->history().undoBatch());
    loop().runPending();
    EXPECT_EQ(bytesOf(*left), log);
    controller.windowBecameActive();
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 3 differences"));

    // Save Report…
    presenter->saveAnswer = dir / "compare-report.txt";
    controller.action(QStringLiteral("saveReport"))->trigger();
    std::string expected =
        "Tavrin compare report\nLeft:  app.log (5000 lines)\nRight: app-copy.log (5000 lines)\n"
        "Options: ignore whitespace off, ignore case off\nDifferences: 3\n\n";
    for (size_t line : {100, 2500, 4000}) {
        const std::string number = std::to_string(line + 1);
        expected += "@@ L" + number + "-" + number + " R" + number + "-" + number + " @@\n";
        expected += "- " + lineOf(log, line) + "\n+ " + lineOf(copy, line) + "\n\n";
    }
    EXPECT_EQ(test::readFile(dir / "compare-report.txt"), expected);
}

TEST_F(CompareWindowTest, RightFileCutShortOnDiskDrawsAndCopiesNoBytesFromBeyond) {
    std::string leftText, rightText;
    for (int i = 0; i < 200; ++i) {
        leftText += "line " + std::to_string(i) + "\n";
        rightText += (i == 190 ? "other " : "line ") + std::to_string(i) + "\n";
    }
    auto left = openNamed("a.txt", leftText);
    const fs::path right = file("b.txt", rightText);
    auto& controller = present(left, right);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
    // The file loses its end under the window (a rotated log).
    fs::resize_file(right, 100);
    controller.windowBecameActive();
    settle(controller);
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("“b.txt” changed on disk — close and reopen Compare to refresh"));
    controller.contentView()->setOriginY(controller.contentView()->maximumOriginY());
    controller.contentView()->viewport()->grab();  // draws the missing lines as empty
    // The lines beyond the end read as empty, so all differ from the left.
    EXPECT_NE(controller.counterText(), QStringLiteral("No differences"));
    const std::string before = bytesOf(*left);
    controller.selectBlock(0);
    controller.copyChangeLeft();
    settle(controller);
    EXPECT_EQ(bytesOf(*left), before);
    EXPECT_EQ(controller.noticeText(), QStringLiteral("comparison out of date — recomputed"));
}

}  // namespace
}  // namespace tavrin::compare::testing
