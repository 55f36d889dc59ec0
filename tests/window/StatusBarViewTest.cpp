// The status bar on the manual clock: messages and their timer, the
// diagnostics line, the position label, the badges and their clicks; and
// the overlay's rows.

#include <QImage>
#include <QPainter>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "HeldQtPool.h"
#include "PaintedRegion.h"
#include "UiTestSupport.h"
#include "render/EditorTheme.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/DesktopAppearance.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"
#include "window/DebugOverlayView.h"
#include "window/StatusBarView.h"

namespace tavrin::test {
namespace {

using document::DocumentDiagnostics;
using window::StatusBarView;

DocumentDiagnostics diagnostics() {
    DocumentDiagnostics d;
    d.url = "/logs/app.log";
    d.fileSize = 812'300'000;
    d.documentLength = 812'300'000;
    d.encoding = "UTF-8";
    d.lineEnding = "lf";
    d.indexedLines = 1'000;
    d.estimatedLines = 1'234'567;
    d.indexComplete = false;
    d.indexProgressFraction = 0.426;
    d.openModeLabel = "Whole-File";
    d.indexTierName = "memory";
    d.undoCapSummary = "cap 1 GB";
    return d;
}

class StatusBarViewTest : public ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        uiApplication();
        bar = std::make_unique<StatusBarView>();
        bar->lastDiagnostics = diagnostics();
        bar->refreshLabel();
    }
    void TearDown() override {
        bar.reset();
        ManualLoopTest::TearDown();
    }
    std::unique_ptr<StatusBarView> bar;
};

TEST_F(StatusBarViewTest, ANewMessageReplacesTheOldAndRestartsTheTimer) {
    bar->showMessage("first", false);
    loop().advance(3.0);
    bar->showMessage("second", false);
    EXPECT_EQ(bar->labelText(), "second");
    loop().advance(3.0);  // the first message's 4 s have passed
    EXPECT_EQ(bar->labelText(), "second");
    loop().advance(1.0);
    EXPECT_FALSE(bar->isShowingMessage());
    EXPECT_EQ(bar->labelText().substr(0, 8), "UTF-8 \u00b7");
}

TEST_F(StatusBarViewTest, PersistentMessagesStayUntilReplaced) {
    bar->showMessage("Saving\u2026", true);
    loop().advance(60.0);
    EXPECT_EQ(bar->labelText(), "Saving\u2026");

    bar->showMessage("Saved", false);
    loop().advance(4.0);
    EXPECT_FALSE(bar->isShowingMessage());

    bar->showMessage("stays", true);
    bar->clearMessage();
    EXPECT_FALSE(bar->isShowingMessage());
    // A new snapshot while a message shows leaves the message alone.
    bar->showMessage("busy", false);
    bar->lastDiagnostics->indexComplete = true;
    bar->refreshLabel();
    EXPECT_EQ(bar->labelText(), "busy");
}

// The ink of a label's image: its pixels that differ from the bar's
// background by more than antialiasing noise.
std::vector<QColor> inkOf(const QImage& image, const QColor& background) {
    std::vector<QColor> ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - background.red()) +
                                 std::abs(pixel.green() - background.green()) +
                                 std::abs(pixel.blue() - background.blue());
            if (distance > 60) ink.push_back(pixel);
        }
    }
    return ink;
}

// Colour marks warnings and errors only, in either theme: news (persistent
// or not) is drawn in the bar's text colour, warnings in orange and errors
// in red, each readable on the bar; whether a message stays says nothing of
// its colour.
TEST_F(StatusBarViewTest, AMessageHasTheColourOfItsSeverityInBothThemes) {
    using platform::MessageSeverity;
    struct Case {
        const char* text;
        bool persistent;
        MessageSeverity severity;
    };
    const Case cases[] = {
        {"File changed externally \u2014 reloaded", false, MessageSeverity::neutral},
        {"Line 47,281 at 2026-01-01 10:00:00", false, MessageSeverity::neutral},
        {"Saving\u2026", true, MessageSeverity::neutral},
        {"Read-Only \u2014 cannot edit", false, MessageSeverity::warning},
        {"Volume disappeared \u2014 document remains in memory", true, MessageSeverity::warning},
        {"Export failed", false, MessageSeverity::error},
        {"Index promotion failed: no space", true, MessageSeverity::error},
    };
    QObject owner;
    render::DesktopAppearance::install(&owner);
    for (const auto preference : {render::ThemePreference::light, render::ThemePreference::dark}) {
        render::EditorTheme::setPreference(preference);
        const render::EditorTheme theme = render::EditorTheme::current();
        StatusBarView themed;
        themed.chromeBackgroundOverride = render::toQColor(theme.statusBarBackground);
        themed.applyColors();
        themed.resize(1000, StatusBarView::kHeight);
        themed.show();
        const QColor background = themed.palette().color(QPalette::Window);
        const QColor text = themed.palette().color(QPalette::WindowText);
        for (const Case& c : cases) {
            const std::string where = std::string(theme.dark() ? "dark: " : "light: ") + c.text;
            themed.showMessage(c.text, c.persistent, StatusBarView::kMessageSeconds, c.severity);
            QCoreApplication::sendPostedEvents();
            const QColor color = themed.labelColor();
            EXPECT_GE(render::contrastRatio(color, background), render::kMinimumBadgeContrast)
                << where;
            switch (c.severity) {
                case MessageSeverity::neutral:
                    EXPECT_EQ(color, text) << where;
                    break;
                case MessageSeverity::warning:
                    EXPECT_GT(color.hsvSaturationF(), 0.5) << where;
                    EXPECT_GE(color.hsvHue(), 20) << where;
                    EXPECT_LE(color.hsvHue(), 45) << where;
                    break;
                case MessageSeverity::error:
                    EXPECT_GT(color.hsvSaturationF(), 0.5) << where;
                    EXPECT_TRUE(color.hsvHue() <= 12 || color.hsvHue() >= 345) << where;
                    break;
            }
            // What is painted: news has no tinted ink at all.
            const auto ink = inkOf(themed.label->grab().toImage(), background);
            ASSERT_FALSE(ink.empty()) << where;
            const bool tinted = std::any_of(ink.begin(), ink.end(), [](const QColor& pixel) {
                return pixel.hsvSaturationF() > 0.35;
            });
            EXPECT_EQ(tinted, c.severity != MessageSeverity::neutral) << where;
        }
    }
    render::EditorTheme::setPreference(render::ThemePreference::light);
    render::EditorTheme::setAppearanceApplier(nullptr);
    render::EditorTheme::setSystemAppearanceQuery(nullptr);
}

TEST_F(StatusBarViewTest, TheLineIsDrawnInTextColoursAndReadAsPlainText) {
    bar->resize(1000, StatusBarView::kHeight);
    bar->show();
    QCoreApplication::sendPostedEvents();
    // Assistive technologies read the line as it is composed, its spaces
    // kept.
    EXPECT_EQ(bar->label->text().toStdString(), bar->labelText());
    EXPECT_NE(bar->labelText().find("LF   ~1,234,567 lines"), std::string::npos);
    // Nothing is tinted: a tint reads as a warning. The counts stand out in
    // the full text colour (and a heavier weight); the rest is a lighter
    // grey, on both sides of them.
    const QImage image = bar->label->grab().toImage();
    const QColor background = bar->palette().color(QPalette::Window);
    const QColor text = bar->palette().color(QPalette::WindowText);
    const auto ink = inkOf(image, background);
    ASSERT_FALSE(ink.empty());
    for (const QColor& pixel : ink)
        ASSERT_LT(pixel.hsvSaturationF(), 0.2) << pixel.name().toStdString();
    // A column holds the counts' colour when some pixel of it comes nearer
    // the text colour than halfway from the grey; the grey never does.
    const QColor grey = bar->labelColor();
    const int greyValue =
        qRound(grey.alphaF() * grey.value() + (1 - grey.alphaF()) * background.value());
    const int strongValue = (greyValue + text.value()) / 2;
    const bool lightText = text.value() > background.value();
    const auto strongColumn = [&](int x) {
        for (int y = 0; y < image.height(); ++y) {
            const int value = image.pixelColor(x, y).value();
            if (lightText ? value > strongValue : value < strongValue) return true;
        }
        return false;
    };
    const auto inkColumn = [&](int x) {
        for (int y = 0; y < image.height(); ++y)
            if (std::abs(image.pixelColor(x, y).value() - background.value()) > 40) return true;
        return false;
    };
    int firstStrong = -1;
    int lastStrong = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (!strongColumn(x)) continue;
        if (firstStrong < 0) firstStrong = x;
        lastStrong = x;
    }
    ASSERT_GE(firstStrong, 0);
    bool greyBefore = false;
    bool greyAfter = false;
    for (int x = 0; x < firstStrong; ++x) greyBefore = greyBefore || inkColumn(x);
    for (int x = lastStrong + 1; x < image.width(); ++x) greyAfter = greyAfter || inkColumn(x);
    // "UTF-8 · LF" before the counts and "Indexing 43%" after them.
    EXPECT_TRUE(greyBefore);
    EXPECT_TRUE(greyAfter);
}

TEST(StatusLineTest, DiagnosticsLine) {
    struct Case {
        const char* name;
        std::function<void(DocumentDiagnostics&)> change;
        std::optional<std::string> metrics;
        std::optional<std::string> csvStatus;
        int jobs;
        std::string expected;
    };
    const Case cases[] = {
        {"indexing",
         [](DocumentDiagnostics&) {},
         {},
         {},
         0,
         "UTF-8 \u00b7 LF   ~1,234,567 lines \u00b7 812.3 MB   Indexing 43%"},
        {"complete",
         [](DocumentDiagnostics& d) {
             d.indexComplete = true;
             d.indexedLines = 1'234'568;
         },
         {},
         {},
         0,
         "UTF-8 \u00b7 LF   1,234,568 lines \u00b7 812.3 MB"},
        {"one line",
         [](DocumentDiagnostics& d) {
             d.indexComplete = true;
             d.indexedLines = 1;
             d.fileSize = 5'000;
         },
         {},
         {},
         1,
         "UTF-8 \u00b7 LF   1 line \u00b7 5 KB   \u2699 1 job"},
        {"a small file: bytes below 1 KB",
         [](DocumentDiagnostics& d) {
             d.indexComplete = true;
             d.indexedLines = 1;
             d.fileSize = 12;
         },
         {},
         {},
         0,
         "UTF-8 \u00b7 LF   1 line \u00b7 12 bytes"},
        {"no lines, two jobs",
         [](DocumentDiagnostics& d) {
             d.indexComplete = true;
             d.indexedLines = 0;
             d.fileSize = 0;
         },
         {},
         {},
         2,
         "UTF-8 \u00b7 LF   0 lines \u00b7 0 bytes   \u2699 2 jobs"},
        {"the file's size as the document stands, not its text's length",
         [](DocumentDiagnostics& d) {
             d.indexComplete = true;
             d.fileSize = 2'900'000'000;
             d.documentLength = 1'000'000;
         },
         {},
         {},
         0,
         "UTF-8 \u00b7 LF   1,000 lines \u00b7 2.9 GB"},
        {"csv", [](DocumentDiagnostics& d) { d.indexComplete = true; }, "~12 rows \u00d7 3 columns",
         "Parsing CSV 40%", 0, "UTF-8 \u00b7 LF   ~12 rows \u00d7 3 columns   Parsing CSV 40%"},
    };
    for (const Case& c : cases) {
        auto d = diagnostics();
        c.change(d);
        EXPECT_EQ(window::composeDiagnosticsLine(d, c.metrics, c.csvStatus, c.jobs).text(),
                  c.expected)
            << c.name;
    }
}

TEST_F(StatusBarViewTest, PositionLabel) {
    bar->setPosition(12'344, 6);
    EXPECT_EQ(bar->positionLabel->text(), "Ln 12,345, Col 7");
    bar->setPosition(0, std::nullopt);
    EXPECT_EQ(bar->positionLabel->text(), "Ln 1");
    bar->setPosition(std::nullopt, 3);
    EXPECT_EQ(bar->positionLabel->text(), "");
}

// The caret's moves change the position label alone: the message beside it
// (the diagnostics line) is not drawn again for them, only when it changes.
TEST_F(StatusBarViewTest, ACaretMoveRepaintsThePositionNotTheMessage) {
    bar->resize(900, StatusBarView::kHeight);
    bar->setPosition(9, 2);
    bar->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    QCoreApplication::processEvents();
    auto* message = bar->findChild<QWidget*>(QStringLiteral("statusLabel"));
    ASSERT_NE(message, nullptr);
    PaintedRegion position(bar->positionLabel);
    PaintedRegion painted(message);
    for (int column = 3; column < 8; ++column) {
        bar->setPosition(9, column);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(position.painted.isEmpty());
    EXPECT_TRUE(painted.painted.isEmpty());

    auto d = diagnostics();
    d.estimatedLines = 2'345'678;
    bar->lastDiagnostics = d;
    bar->refreshLabel();
    QCoreApplication::processEvents();
    EXPECT_FALSE(painted.painted.isEmpty()) << bar->labelText();
}

// The caret moving along a line, a Return or a joined line changing the
// line count and a followed log's lag changing with every block read must
// not lay the whole bar out again (every label's and badge's size hint); a
// text that needs more room still gets it, and one that needs much less
// gives it back.
TEST_F(StatusBarViewTest, LabelsKeepTheirWidthsWhileTheirTextsChangeAndAlwaysHoldThem) {
    class LayoutRequests : public QObject {
    public:
        int count = 0;

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::LayoutRequest) ++count;
            return false;
        }
    } requests;
    bar->lastDiagnostics->indexComplete = true;
    bar->lastDiagnostics->indexedLines = 8'240'067;
    bar->lastDiagnostics->openModeLabel = "Tail 10 MB";
    bar->lastDiagnostics->isTailFollowing = true;
    bar->lastDiagnostics->tailLagBytes = 1'500'000;
    bar->refreshLabel();
    bar->rebuildBadges(*bar->lastDiagnostics);
    bar->setPosition(41, 10);
    bar->resize(1000, StatusBarView::kHeight);
    bar->show();
    QCoreApplication::sendPostedEvents();
    bar->installEventFilter(&requests);
    bar->badgesStack->installEventFilter(&requests);
    // A label's own size hint grows with its fixed width: a fresh label
    // with the same text tells what the text needs.
    auto holdsItsText = [](const QLabel* label) {
        QLabel probe;
        probe.setFont(label->font());
        probe.setTextFormat(label->textFormat());
        probe.setText(label->text());
        return label->width() >= probe.sizeHint().width();
    };
    // A badge's text is plain: its own size hint tells what it needs.
    auto lagBadgeHoldsItsText = [&] {
        const QLabel* badge = bar->badgeViews().back();
        return badge->width() >= badge->sizeHint().width();
    };
    auto setLag = [&](uint64_t lag) {
        bar->lastDiagnostics->tailLagBytes = lag;
        bar->rebuildBadges(*bar->lastDiagnostics);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool laysOut;
    };
    const Step steps[] = {
        {"typing along a line",
         [&] {
             for (int column = 11; column < 60; ++column) bar->setPosition(41, column);
         },
         false},
        {"Return and Backspace",
         [&] {
             for (int key = 0; key < 10; ++key) {
                 bar->lastDiagnostics->indexedLines += key % 2 == 0 ? 1 : -1;
                 bar->setPosition(41 + (key % 2 == 0 ? 1 : 0), key % 2 == 0 ? 0 : 59);
                 bar->refreshLabel();
             }
         },
         false},
        {"a far line and a longer count",
         [&] {
             bar->setPosition(1'234'566, 1'000);
             bar->lastDiagnostics->indexedLines = 1'000'000'000;
             bar->refreshLabel();
         },
         true},
        {"a followed log's lag, block by block",
         [&] {
             for (uint64_t lag = 2'100'000; lag < 9'000'000; lag += 1'300'000) setLag(lag);
         },
         false},
        {"a longer message",
         [&] {
             bar->showMessage(
                 "Saved a copy of the whole file, all 1,000,000,000 lines of it, "
                 "next to the original",
                 false);
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        requests.count = 0;
        step.change();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(requests.count > 0, step.laysOut);
        EXPECT_TRUE(holdsItsText(bar->positionLabel));
        EXPECT_TRUE(holdsItsText(bar->label));
        EXPECT_TRUE(lagBadgeHoldsItsText());
    }
    setLag(512'300'000);
    EXPECT_EQ(bar->badgeViews().back()->text(),
              QStringLiteral("\u2009Following \u00b7 512.3 MB behind\u2009"));
    EXPECT_TRUE(lagBadgeHoldsItsText());
    EXPECT_EQ(bar->positionLabel->text(), "Ln 1,234,567, Col 1,001");
    const int wide = bar->positionLabel->width();
    bar->setPosition(0, 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_LT(bar->positionLabel->width(), wide);
    EXPECT_TRUE(holdsItsText(bar->positionLabel));
}

// How a pixel lies against the line from `background` to `text`: `ink` is
// how far along it (0 the background, 1 the text colour), `off` how far
// from it (0 on it), both in fractions of a channel's range.
struct Ink {
    double ink = 0;
    double off = 0;
};
Ink inkOf(const QColor& pixel, const QColor& text, const QColor& background) {
    const double line[] = {text.redF() - background.redF(), text.greenF() - background.greenF(),
                           text.blueF() - background.blueF()};
    const double from[] = {pixel.redF() - background.redF(), pixel.greenF() - background.greenF(),
                           pixel.blueF() - background.blueF()};
    const double length = line[0] * line[0] + line[1] * line[1] + line[2] * line[2];
    const double ink = (from[0] * line[0] + from[1] * line[1] + from[2] * line[2]) / length;
    return {ink,
            std::hypot(from[0] - ink * line[0], from[1] - ink * line[1], from[2] - ink * line[2])};
}

// The pixel of an image drawn most strongly in `text` over `background`.
Ink strongestInk(const QImage& image, const QColor& text, const QColor& background) {
    Ink strongest;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const Ink ink = inkOf(QColor(image.pixel(x, y)), text, background);
            if (ink.ink > strongest.ink) strongest = ink;
        }
    }
    return strongest;
}

// A badge paints its own rounded background in its recorded colour, and its
// text in the recorded text colour, with the corners left to the bar.
TEST_F(StatusBarViewTest, ABadgeDrawsItsBackgroundAndTextInItsColours) {
    bar->rebuildBadges(diagnostics());
    bar->resize(1000, StatusBarView::kHeight);
    bar->show();
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(bar->badgeViews().size(), 1u);
    QLabel* badge = bar->badgeViews()[0];
    const auto colors = render::badgeColors(*badge);
    ASSERT_TRUE(colors.has_value());
    const auto& [text, background] = *colors;
    ASSERT_GT(badge->width(), 8);
    const QImage image = badge->grab().toImage();
    const int middle = image.height() / 2;
    // Just inside the left edge, level with the text's middle: background.
    EXPECT_EQ(QColor(image.pixel(1, middle)).rgb(), background.rgb());
    // The corner is outside the rounded shape.
    EXPECT_NE(QColor(image.pixel(0, 0)).rgb(), background.rgb());
    // How strongly the font in use draws the badge's words: its strokes cover
    // whole pixels (the text colour itself) in some fonts, at most most of
    // one in thinner ones.
    QImage expected(image.size(), QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(image.devicePixelRatio());
    expected.fill(background);
    {
        QPainter painter(&expected);
        painter.setFont(badge->font());
        painter.setPen(text);
        painter.drawText(QRectF(badge->rect()), Qt::AlignCenter,
                         QStringLiteral("\u2009Whole-File\u2009"));
    }
    const Ink expectedInk = strongestInk(expected, text, background);
    ASSERT_GT(expectedInk.ink, 0.5);
    // The badge's text is drawn as strongly, in the text colour (its pixels
    // lie between the background and the text colour).
    const Ink drawn = strongestInk(image, text, background);
    EXPECT_GT(drawn.ink, expectedInk.ink - 0.1);
    EXPECT_LT(drawn.ink, 1.02);
    EXPECT_LT(drawn.off, 0.02);
}

TEST_F(StatusBarViewTest, BadgesAreRebuiltOnlyWhenTheirLooksChange) {
    auto d = diagnostics();
    bar->rebuildBadges(d);
    ASSERT_EQ(bar->currentBadges, std::vector<std::string>{"Whole-File"});
    auto views = bar->badgeViews();
    ASSERT_EQ(views.size(), 1u);
    const auto green = render::badgeColors(*views[0]);
    ASSERT_TRUE(green.has_value());

    bar->rebuildBadges(d);
    bar->setContextBadges({});
    EXPECT_EQ(bar->badgeViews(), views);

    d.openModeLabel = "Tail 10 MB";
    d.isReadOnly = true;
    d.isTailFollowing = true;
    d.tailLagBytes = 2'000'000;
    bar->setContextBadges({"Wrap"});
    bar->rebuildBadges(d);
    EXPECT_EQ(bar->currentBadges, (std::vector<std::string>{"Wrap", "Tail 10 MB", "Read-Only",
                                                            "Following \u00b7 2 MB behind"}));
    views = bar->badgeViews();
    ASSERT_EQ(views.size(), 4u);
    EXPECT_NE(render::badgeColors(*views[1]), green);  // orange, not green
    EXPECT_FALSE(views[3]->toolTip().isEmpty());

    // A new lag is the same badge saying something else: the views stay.
    d.tailLagBytes = 3'000'000;
    bar->rebuildBadges(d);
    EXPECT_EQ(bar->currentBadges.back(), "Following \u00b7 3 MB behind");
    EXPECT_EQ(bar->badgeViews(), views);
    EXPECT_EQ(views[3]->text(), QStringLiteral("\u2009Following \u00b7 3 MB behind\u2009"));

    // No lag is a green badge without a tip: a new view.
    const auto orange = render::badgeColors(*views[3]);
    d.tailLagBytes = 0;
    bar->rebuildBadges(d);
    EXPECT_EQ(bar->currentBadges.back(), "Following");
    ASSERT_EQ(bar->badgeViews().size(), 4u);
    EXPECT_NE(bar->badgeViews()[3], views[3]);
    EXPECT_NE(render::badgeColors(*bar->badgeViews()[3]), orange);
    EXPECT_TRUE(bar->badgeViews()[3]->toolTip().isEmpty());

    std::vector<std::string> clicked;
    bar->badgeClicked(bar->badgeViews()[0]);  // no handler yet: nothing
    bar->onBadgeClick = [&](const std::string& text) { clicked.push_back(text); };
    QTest::mouseClick(bar->badgeViews()[0], Qt::LeftButton);
    bar->badgeClicked(nullptr);
    d.tailLagBytes = 4'000'000;
    bar->rebuildBadges(d);
    d.tailLagBytes = 5'000'000;
    bar->rebuildBadges(d);
    QTest::mouseClick(bar->badgeViews()[3], Qt::LeftButton);
    EXPECT_EQ(clicked, (std::vector<std::string>{"Wrap", "Following \u00b7 5 MB behind"}));
}

TEST(DebugOverlayTest, Rows) {
    auto d = diagnostics();
    d.isReadOnly = true;
    d.isDegraded = true;
    auto rows = window::overlayRows(d, 0, 0, std::nullopt, 0, 0, 0);
    std::vector<std::string> labels;
    for (const auto& row : rows) labels.push_back(row.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"File", "Size", "Enc", "Mode", "Index", "Tier",
                                                "Build", "Pieces", "Deltas", "Undo", "Undo cap",
                                                "Frame", "Cache", "View"}));
    EXPECT_EQ(rows[3].value, "Whole-File \u00b7 read-only \u00b7 degraded");
    EXPECT_TRUE(rows[3].endsGroup);
    EXPECT_EQ(rows[4].value, "1,000 / ~1,234,567 (43%)");
    EXPECT_EQ(rows[11].value, "0.00 ms \u00b7 ~0 fps");
    EXPECT_EQ(rows[13].value, "lines 1\u20260");

    d.isTailFollowing = true;
    rows = window::overlayRows(d, 9, 40, std::string("3 columns"), 2.5, 60, 0.876);
    labels.clear();
    for (const auto& row : rows) labels.push_back(row.label);
    ASSERT_EQ(labels[11], "Tail");
    EXPECT_EQ(labels[12], "CSV");
    EXPECT_EQ(rows[11].value, "follow on \u00b7 +0 bytes \u00b7 \u2014");
    EXPECT_EQ(rows[14].value, "88% hit");
    EXPECT_EQ(rows[15].value, "lines 10\u202640");

    d.isTailFollowing = false;
    d.tailBytesAppendedSinceOpen = 3'000'000;
    d.secondsSinceOpen = 3;
    d.tailLastSkip = storage::ByteRange{1'000, 2'000'000};
    rows = window::overlayRows(d, 0, 0, std::nullopt, 0, 0, 0);
    EXPECT_EQ(rows[11].value,
              "follow off \u00b7 +3 MB \u00b7 1 MB/s \u00b7 skipped bytes 1,000 to 2,000,000");
}

TEST(DebugOverlayTest, AHiddenOverlayLaysItsTextOutOnlyWhenShown) {
    uiApplication();
    QWidget host;
    auto* overlay = new window::DebugOverlayView(&host);
    overlay->hide();
    host.show();
    auto d = diagnostics();
    overlay->update(d, 0, 10, std::nullopt, 1, 60, 0.5);
    EXPECT_EQ(overlay->rows().back().value, "lines 1\u202610");  // rows stay current
    EXPECT_TRUE(overlay->isTextStale());
    overlay->show();
    EXPECT_FALSE(overlay->isTextStale());
    overlay->update(d, 0, 20, std::nullopt, 1, 60, 0.5);
    EXPECT_FALSE(overlay->isTextStale());
}

// The overlay is a masked window over the pane: its panel is drawn and
// copied in on every repaint (each typed key while it is shown) without
// waiting on Qt's thread pool, which a tall copy through the mask did.
TEST(DebugOverlayTest, RepaintingThePanelNeedsNoPoolThread) {
    uiApplication();
    QWidget host;
    host.resize(1000, 900);
    auto* overlay = new window::DebugOverlayView(&host);
    host.show();
    auto d = diagnostics();
    d.url = std::filesystem::path("/tmp") / std::string(600, 'n');  // a tall panel
    overlay->update(d, 0, 10, std::nullopt, 1, 60, 0.5);
    ASSERT_GT(overlay->height(), 200);
    HeldQtPool held;
    for (int i = 0; i < 2; ++i) overlay->grab();  // drawn, then copied
    held.release();
    EXPECT_FALSE(held.guardReleased()) << "the panel waited on the thread pool";
}

TEST(DebugOverlayTest, LongValuesWrapInsideTheWidthAndTheRightEdgeStays) {
    uiApplication();
    QWidget host;
    host.resize(1000, 700);
    auto* overlay = new window::DebugOverlayView(&host);
    host.show();
    auto d = diagnostics();
    overlay->update(d, 0, 10, std::nullopt, 1, 60, 0.5);
    const int right = 1000 - window::DebugOverlayView::kInset;
    overlay->move(right - overlay->width(), window::DebugOverlayView::kInset);
    const int shortHeight = overlay->height();
    EXPECT_LE(overlay->width(), window::DebugOverlayView::kMaximumWidth);
    EXPECT_GE(shortHeight, window::DebugOverlayView::kMinimumHeight);

    // A file name far wider than the panel, without a space, and a CSV text
    // of many words: each breaks into lines, and no character is lost.
    d.url = std::filesystem::path("/tmp") / std::string(300, 'n');
    const std::string words =
        "columns 12 rows 3,456 quoted 7 malformed 0 delimiter comma "
        "header yes sorted no filter none widths auto frozen 0";
    overlay->update(d, 0, 10, words, 1, 60, 0.5);
    const auto& rows = overlay->rows();
    for (size_t i : {size_t{0}, size_t{11}}) {
        SCOPED_TRACE(rows[i].label);
        const auto& lines = overlay->valueLines(i);
        EXPECT_GT(lines.size(), 1u);
        QString joined;
        for (const auto& line : lines) joined += (joined.isEmpty() || i == 0 ? "" : " ") + line;
        EXPECT_EQ(joined.toStdString(), rows[i].value);
    }
    EXPECT_EQ(overlay->width(), window::DebugOverlayView::kMaximumWidth);
    EXPECT_GT(overlay->height(), shortHeight);
    EXPECT_EQ(overlay->x() + overlay->width(), right) << "the panel keeps its right edge";
}

}  // namespace
}  // namespace tavrin::test
