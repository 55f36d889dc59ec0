// The large-file chooser: first field values, the field checks and their
// alerts, the modes it returns, cards, keys and Cancel.

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <limits>

#include "HeldQtPool.h"
#include "UiTestSupport.h"
#include "document/LargeFileOpenMode.h"
#include "document/ui/LargeFileController.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::ui::LargeFileController;

constexpr uint64_t kMiB = 1'048'576;
// The fields' megabytes: the decimal ones every size on screen is shown in.
constexpr uint64_t kMB = 1'000'000;

// The controller is constructed before uiApplication() runs, while Qt needs the application before
// any widget exists, so the panel is built only afterwards. Alerts land in a list instead of a
// message box that would block the test. The presenter captures this, so a Chooser must not be
// copied or moved.
struct Chooser {
    explicit Chooser(uint64_t fileSize) : controller("/data/huge.log", fileSize) {
        uiApplication();
        controller.alertPresenter = [this](const QString& message) {
            alerts.push_back(message.toStdString());
        };
        controller.buildPanel();
        controller.updateControlStates();
    }
    LargeFileController controller;
    std::vector<std::string> alerts;
};

TEST(LargeFileControllerTest, InitialFields) {
    struct Case {
        uint64_t fileSize;
        const char* sliceEnd;
    };
    // The file's size in whole megabytes rounded up, at most 500: 350 MiB
    // is 367,001,600 bytes.
    for (const Case& c :
         {Case{2'000'000'000, "500"}, Case{350 * kMB, "350"}, Case{350 * kMiB, "368"},
          Case{314'572'801, "315"}, Case{350 * kMB + 1, "351"}}) {
        Chooser chooser(c.fileSize);
        auto& controller = chooser.controller;
        // Any remainder rounds up, so the default slice reaches the end of a file under the cap:
        // 314,572,801 bytes are 314.57 MB and give 315, and one byte over 350 MB gives 351.
        EXPECT_EQ(controller.sliceEndField->text().toStdString(), c.sliceEnd) << c.fileSize;
        EXPECT_EQ(controller.sliceStartField->text(), "0");
        EXPECT_EQ(controller.tailField->text(), "100");
        // Whole file is the starting choice, so the fields of the other modes start disabled.
        EXPECT_TRUE(controller.modeWholeFile->isChecked());
        EXPECT_FALSE(controller.sliceStartField->isEnabled());
        EXPECT_FALSE(controller.tailField->isEnabled());
        EXPECT_EQ(controller.modeCards.size(), 4u);
        EXPECT_TRUE(controller.modeCards[0].second->isSelected);
    }
    Chooser chooser(2'000'000'000);
    auto* subtitle = chooser.controller.panel()->findChild<QLabel*>("subtitle");
    ASSERT_NE(subtitle, nullptr);
    // Both sizes are decimal: the threshold of 314,572,800 bytes reads as 314.6 MB, not as 300.
    EXPECT_EQ(subtitle->text().toStdString(),
              "2 GB \u2014 larger than the 314.6 MB fast-open threshold");
}

// The slice checks run in a fixed order that decides which alert appears: first end against start,
// then start against the file, then the end's overflow. "start overflows" types an even larger end
// to get past the first check, and is then reported as past the end. Values that can be corrected
// raise no alert: a negative start becomes 0, and an end or tail beyond the file is cut to
// 367,001,600 bytes.
TEST(LargeFileControllerTest, FieldChecksAndResults) {
    const uint64_t size = 350 * kMiB;
    const std::string tooBig = "99999999999999";  // × 1 MB does not fit in 64 bits
    struct Case {
        const char* name;
        int mode;  // 1 slice, 2 tail, 3 read-only, 0 whole file
        std::string first;
        std::string second;
        std::string alert;  // empty: accepted
        LargeFileOpenMode result;
    };
    const Case cases[] = {
        {"whole file", 0, "", "", "", LargeFileOpenMode::wholeFileVirtual()},
        {"read-only", 3, "", "", "", LargeFileOpenMode::readOnlyInspect()},
        {"slice 0 to 0", 1, "0", "0", "Slice end must be greater than start.", {}},
        {"slice of words", 1, "abc", "xyz", "Slice end must be greater than start.", {}},
        {"negative end", 1, "0", "-5", "Slice end must be greater than start.", {}},
        {"negative start", 1, "-5", "10", "", LargeFileOpenMode::windowedSlice(0, 10 * kMB)},
        {"start past the end",
         1,
         "400",
         "500",
         "Slice start is past the end of the file (367 MB).",
         {}},
        {"end past the end", 1, "100", "9999", "",
         LargeFileOpenMode::windowedSlice(100 * kMB, size)},
        {"leading number", 1, " 2MB", "3x", "", LargeFileOpenMode::windowedSlice(2 * kMB, 3 * kMB)},
        {"start overflows",
         1,
         tooBig,
         tooBig + "0",
         "Slice start is past the end of the file (367 MB).",
         {}},
        {"end overflows", 1, "1", tooBig, "Slice end is too large.", {}},
        {"tail 0", 2, "0", "", "Tail size must be at least 1 MB.", {}},
        {"tail -1", 2, "-1", "", "Tail size must be at least 1 MB.", {}},
        {"tail 5", 2, "5", "", "", LargeFileOpenMode::tail(5 * kMB)},
        {"tail beyond the file", 2, "5000", "", "", LargeFileOpenMode::tail(size)},
        {"tail overflows", 2, tooBig, "", "Tail size is too large.", {}},
    };
    for (const Case& c : cases) {
        Chooser chooser(size);
        auto& controller = chooser.controller;
        // The order must match the numbers in Case::mode, which index this array.
        QRadioButton* radios[] = {controller.modeWholeFile, controller.modeSlice,
                                  controller.modeTail, controller.modeReadOnly};
        controller.selectMode(radios[c.mode]);
        if (c.mode == 1) {
            controller.sliceStartField->setText(QString::fromStdString(c.first));
            controller.sliceEndField->setText(QString::fromStdString(c.second));
        } else if (c.mode == 2) {
            controller.tailField->setText(QString::fromStdString(c.first));
        }
        const bool valid = controller.validate();
        // Rejected cases carry an empty result that is never compared, since resultMode() is read
        // only after validate() has accepted the fields.
        EXPECT_EQ(valid, c.alert.empty()) << c.name;
        if (c.alert.empty()) {
            EXPECT_TRUE(chooser.alerts.empty()) << c.name;
            EXPECT_EQ(controller.resultMode(), c.result) << c.name;
        } else {
            // Exactly one alert: the first failed check ends the validation, so a start that is
            // wrong in two ways is reported once. It is an ASSERT because the next line reads the
            // first entry.
            ASSERT_EQ(chooser.alerts.size(), 1u) << c.name;
            EXPECT_EQ(chooser.alerts[0], c.alert) << c.name;
            // The fields stay as typed.
            if (c.mode == 1) {
                EXPECT_EQ(controller.sliceStartField->text().toStdString(), c.first);
            }
        }
    }
}

// The megabytes typed in the panel are the ones the window's open-mode badge
// and every other size on screen are shown in: a slice typed as 0 to 10
// reads "Slice 0 MB…10 MB", not "…10.5 MB".
TEST(LargeFileControllerTest, WhatIsTypedIsWhatTheBadgeSays) {
    struct Case {
        int mode;  // 1 slice, 2 tail
        const char* first;
        const char* second;
        const char* badge;
    };
    const Case cases[] = {
        {1, "0", "10", "Slice 0 MB\u202610 MB"},
        {1, "300", "315", "Slice 300 MB\u2026315 MB"},
        {1, "1500", "2000", "Slice 1.5 GB\u20262 GB"},
        {2, "100", "", "Tail 100 MB"},
        {2, "5", "", "Tail 5 MB"},
    };
    for (const Case& c : cases) {
        // Large enough that the 2,000 MB slice end is not cut to the file's size, which would
        // change the badge.
        Chooser chooser(5'000'000'000);
        auto& controller = chooser.controller;
        if (c.mode == 1) {
            controller.selectMode(controller.modeSlice);
            controller.sliceStartField->setText(QString::fromUtf8(c.first));
            controller.sliceEndField->setText(QString::fromUtf8(c.second));
        } else {
            controller.selectMode(controller.modeTail);
            controller.tailField->setText(QString::fromUtf8(c.first));
        }
        // The mode is built from the fields, so it is read only once they have passed.
        ASSERT_TRUE(controller.validate()) << c.badge;
        EXPECT_EQ(document::openModeLabel(controller.resultMode()), c.badge);
    }
}

// Leading spaces and a sign are accepted, and reading stops at the first character that is not a
// digit. Text with no number gives 0, which the field checks then judge like a typed 0. Values
// beyond 64 bits stop at the nearest limit instead of wrapping to the other sign.
TEST(LargeFileControllerTest, ParsingIntegers) {
    using document::ui::integerValueOfText;
    EXPECT_EQ(integerValueOfText("42"), 42);
    EXPECT_EQ(integerValueOfText("  -7abc"), -7);
    EXPECT_EQ(integerValueOfText("abc"), 0);
    EXPECT_EQ(integerValueOfText(""), 0);
    EXPECT_EQ(integerValueOfText("99999999999999999999999"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(integerValueOfText("-99999999999999999999999"), std::numeric_limits<int64_t>::min());
}

TEST(LargeFileControllerTest, ACardClickSelectsItsModeAndEnablesOnlyItsRow) {
    Chooser chooser(2'000'000'000);
    auto& controller = chooser.controller;
    controller.panel()->show();
    auto* tailCard = controller.modeCards[2].second;
    // Aims 5 pixels in from the card's top right corner, so the card itself has to react, not just
    // its radio button.
    QTest::mouseClick(tailCard, Qt::LeftButton, {}, QPoint(tailCard->width() - 5, 5));
    EXPECT_TRUE(controller.modeTail->isChecked());
    EXPECT_FALSE(controller.modeWholeFile->isChecked());
    EXPECT_TRUE(controller.modeCards[2].second->isSelected);
    EXPECT_FALSE(controller.modeCards[0].second->isSelected);
    EXPECT_TRUE(controller.tailField->isEnabled());
    EXPECT_FALSE(controller.sliceStartField->isEnabled());

    // A click on the radio button must lead to the same state as one on a card: the old choice is
    // cleared and the enabled fields change with it.
    QTest::mouseClick(controller.modeSlice, Qt::LeftButton);
    EXPECT_TRUE(controller.modeSlice->isChecked());
    EXPECT_FALSE(controller.modeTail->isChecked());
    EXPECT_TRUE(controller.sliceEndField->isEnabled());
    EXPECT_FALSE(controller.tailField->isEnabled());
    controller.panel()->hide();
}

// The chooser's cards and boxes (a translucent fill and an antialiased
// outline, rounded) are painted without waiting on Qt's thread pool,
// selected or not, however tall.
TEST(LargeFileControllerTest, CardsAndBoxesArePaintedOffThePool) {
    uiApplication();
    document::ui::ModeCardView resting, selected;
    selected.isSelected = true;
    document::ui::GroupBoxView box;
    // The list type is spelled out because pointers to different widget classes do not deduce to
    // one type in braces.
    for (QWidget* widget : std::initializer_list<QWidget*>{&resting, &selected, &box}) {
        widget->resize(560, 400);
        // Created anew for each widget and after the resize, so only the grab() is painted while
        // it is in force. It is released before the check, and one widget's outcome cannot carry
        // over to the next.
        HeldQtPool held;
        widget->grab();
        held.release();
        EXPECT_FALSE(held.guardReleased()) << "a box waited on the thread pool";
    }
}

// Codes follow QDialog: 1 is accepted and 0 rejected. Here -1 means the dialog never finished,
// which is what a refused tail of 0 must lead to. Return can accept at once because the starting
// mode, whole file, needs no field.
TEST(LargeFileControllerTest, ReturnOpensEscapeAndCancelCancel) {
    struct Case {
        const char* name;
        std::function<void(LargeFileController&)> act;
        int code;
    };
    const Case cases[] = {
        {"Return", [](LargeFileController& c) { QTest::keyClick(c.panel(), Qt::Key_Return); }, 1},
        {"Escape", [](LargeFileController& c) { QTest::keyClick(c.panel(), Qt::Key_Escape); }, 0},
        {"Cancel",
         [](LargeFileController& c) {
             QTest::mouseClick(c.panel()->findChild<QWidget*>("cancelButton"), Qt::LeftButton);
         },
         0},
        {"Open with a bad tail",
         [](LargeFileController& c) {
             c.selectMode(c.modeTail);
             c.tailField->setText("0");
             QTest::mouseClick(c.panel()->findChild<QWidget*>("openButton"), Qt::LeftButton);
         },
         -1},
    };
    for (const Case& c : cases) {
        Chooser chooser(2'000'000'000);
        auto& controller = chooser.controller;
        int finished = -1;
        QObject::connect(controller.panel(), &QDialog::finished,
                         [&finished](int code) { finished = code; });
        // open() returns at once, unlike exec(), so the action can run on the visible dialog.
        controller.panel()->open();
        c.act(controller);
        EXPECT_EQ(finished, c.code) << c.name;
        // The panel must stay up in the refused case alone, so that the user can correct the
        // field.
        EXPECT_EQ(controller.panel()->isVisible(), c.code < 0) << c.name;
        controller.panel()->hide();
    }
}

}  // namespace
}  // namespace tavrin::test
