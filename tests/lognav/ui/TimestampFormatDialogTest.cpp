// The Qt timestamp format dialog as a user sees it: the message, the
// informative text, the format and zone menus and the syslog year field one
// under the other, Apply and Cancel, every text readable in full whatever
// the font size, and the answer through the completion.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "lognav/ui/LogNavDialogs.h"

namespace tavrin::lognav::ui {
namespace {

// The tests open the real dialog over a small host window, measure its controls or change them,
// click a button and read the collected answers. This request has entries long enough to strain
// the layout, and the next one shortens them. The chosen entries are not the first ones, so a
// dialog that ignored them would fail. Opening does not block: the dialog is up when the call
// returns, and the answer comes with the click.
TimestampFormatRequest sampleRequest() {
    TimestampFormatRequest request;
    request.informative =
        "Detected: syslog (Sep  4 12:34:56). Choose a format to override detection, or "
        "Auto-detect to return to it.";
    request.formatItems = {"Auto-detect", "ISO 8601 (2026-09-04 12:34:56)",
                           "syslog (Sep  4 12:34:56)",
                           "Year/month/day (2026/09/04 12:34:56, nginx error, Go)"};
    request.selectedFormat = 2;
    request.zoneItems = {"Zone for typed times and lines without one: the log's own (detected)",
                         "UTC", "Asia/Kolkata"};
    request.selectedZone = 1;
    request.yearText = "2025";
    return request;
}

// Menus of short entries: the year field's placeholder decides the width.
TimestampFormatRequest shortRequest() {
    // The selected indexes 2 and 1 are taken over, so both lists need at least three entries.
    TimestampFormatRequest request = sampleRequest();
    request.formatItems = {"Auto-detect", "ISO 8601", "syslog"};
    request.zoneItems = {"Own zone", "UTC", "Asia/Kolkata"};
    return request;
}

class TimestampFormatDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::uiApplication();
        // The font belongs to the whole application; without restoring it, the large size would
        // reach the tests that run later.
        savedFont = QApplication::font();
        host = std::make_unique<QWidget>();
        host->resize(300, 200);
        host->show();
    }
    void TearDown() override {
        // The dialogs are children of the host and go with it, before the font changes back.
        host.reset();
        QApplication::setFont(savedFont);
    }
    // Finds the dialog as a child of the host, so an earlier one must be gone before the next run.
    // The check in here does not stop the test and the result may be null, which is why callers
    // assert it.
    QDialog* run(const TimestampFormatRequest& request) {
        makeQtLogNavDialogs()->runTimestampFormat(
            host.get(), request,
            [this](std::optional<TimestampFormatAnswer> a) { answers.push_back(a); });
        auto* dialog = host->findChild<QDialog*>();
        EXPECT_TRUE(dialog && dialog->isVisible());
        return dialog;
    }
    static QPushButton* button(QDialog* dialog, const QString& title) {
        // Compares the whole title and gives null when no button has it.
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == title) return b;
        return nullptr;
    }

    QFont savedFont;
    std::unique_ptr<QWidget> host;
    // One entry for each completion call; an empty one means Cancel.
    std::vector<std::optional<TimestampFormatAnswer>> answers;
};

TEST_F(TimestampFormatDialogTest, ControlsStackUnderTheTextAndNothingIsCut) {
    struct Case {
        qreal points;  // 0: the default font
        bool shortEntries;
    };
    for (const Case& c : {Case{0, false}, Case{0, true}, Case{22, false}, Case{22, true}}) {
        SCOPED_TRACE((c.points == 0 ? "default font" : "large font") +
                     std::string(c.shortEntries ? ", short entries" : ""));
        // Starts from the saved font each time, so a size does not carry over from the case
        // before.
        QFont font = savedFont;
        if (c.points > 0) font.setPointSizeF(c.points);
        // Set before the dialog is built, so that its first layout already uses this size.
        QApplication::setFont(font);
        const TimestampFormatRequest request = c.shortEntries ? shortRequest() : sampleRequest();
        QDialog* dialog = run(request);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);

        // The message and the informative text, each shown whole.
        std::vector<QString> texts;
        for (auto* label : dialog->findChildren<QLabel*>()) {
            texts.push_back(label->text());
            // A wrapped label is cut in height, when its lines need more than it has; a label on
            // one line is cut in width. Each is measured in the direction where it can fail.
            if (label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << label->text().toStdString();
            } else {
                EXPECT_GE(label->contentsRect().width(),
                          label->fontMetrics().horizontalAdvance(label->text()))
                    << label->text().toStdString();
            }
        }
        // Also proves that there are no other labels and that the message comes first.
        EXPECT_EQ(texts, (std::vector<QString>{"Log Timestamp Format",
                                               QString::fromStdString(request.informative)}));

        // Apply first, then Cancel, both wide enough for their titles.
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_TRUE(buttons);
        ASSERT_EQ(buttons->buttons().size(), 2);
        for (const QString& title : {QStringLiteral("Apply"), QStringLiteral("Cancel")}) {
            QPushButton* b = button(dialog, title);
            ASSERT_TRUE(b) << title.toStdString();
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(title));
            EXPECT_GE(b->width(), b->sizeHint().width());
        }
        // Return in the dialog presses Apply.
        EXPECT_TRUE(button(dialog, "Apply")->isDefault());

        // The format menu, the zone menu and the year field, top to bottom,
        // as wide as each other, the menus showing their longest entries.
        const auto combos = dialog->findChildren<QComboBox*>();
        ASSERT_EQ(combos.size(), 2);
        auto* year = dialog->findChild<QLineEdit*>();
        ASSERT_TRUE(year);
        QComboBox* formats = combos[0];
        QComboBox* zones = combos[1];
        // Tells the menus apart by their number of entries, 4 and 3 in the long request. In the
        // short one both have 3, so the order found stands, and the entry check below fails if it
        // is wrong.
        if (formats->count() != static_cast<int>(request.formatItems.size()))
            std::swap(formats, zones);
        const std::vector<std::pair<QComboBox*, const std::vector<std::string>*>> menus = {
            {formats, &request.formatItems}, {zones, &request.zoneItems}};
        for (const auto& [box, items] : menus) {
            ASSERT_EQ(box->count(), static_cast<int>(items->size()));
            int widest = 0;
            for (int i = 0; i < box->count(); ++i) {
                EXPECT_EQ(box->itemText(i).toStdString(), (*items)[static_cast<size_t>(i)]);
                widest = std::max(widest, box->fontMetrics().horizontalAdvance(box->itemText(i)));
            }
            // Strictly more than the text, since the frame and the arrow need room as well.
            EXPECT_GT(box->sizeHint().width(), widest);
            EXPECT_GE(box->width(), box->sizeHint().width());
        }
        EXPECT_EQ(formats->currentIndex(), 2);
        EXPECT_EQ(zones->currentIndex(), 1);
        EXPECT_EQ(year->placeholderText(), "Year for syslog lines (they carry none)");
        EXPECT_EQ(year->text(), "2025");
        // The placeholder is hidden while the field holds "2025", but it must fit once the user
        // clears the year.
        EXPECT_GT(year->width(), year->fontMetrics().horizontalAdvance(year->placeholderText()));
        const auto top = [dialog](QWidget* w) { return w->mapTo(dialog, QPoint(0, 0)); };
        // The added 1 allows controls to touch but not to overlap: a menu at 100 with a height of
        // 30 lets the next one start at 130.
        EXPECT_LT(top(formats).y() + formats->height(), top(zones).y() + 1);
        EXPECT_LT(top(zones).y() + zones->height(), top(year).y() + 1);
        EXPECT_EQ(top(formats).x(), top(year).x());
        EXPECT_EQ(formats->width(), zones->width());
        EXPECT_EQ(formats->width(), year->width());
        // Under the informative text, above the buttons; inside the window.
        EXPECT_LT(top(year).y() + year->height(), top(buttons).y() + 1);
        EXPECT_TRUE(dialog->rect().contains(QRect(top(year), year->size())));
        EXPECT_TRUE(dialog->rect().contains(QRect(top(buttons), buttons->size())));

        button(dialog, "Cancel")->click();
        // Lets the dialog finish closing before the next case looks for its own.
        QApplication::processEvents();
    }
    // One answer for each of the four cases, so a cancelled dialog calls its completion exactly
    // once.
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& answer : answers) EXPECT_FALSE(answer);
}

TEST_F(TimestampFormatDialogTest, ApplyAnswersWithTheChoicesCancelWithNothing) {
    QDialog* dialog = run(sampleRequest());
    ASSERT_TRUE(dialog);
    const auto combos = dialog->findChildren<QComboBox*>();
    ASSERT_EQ(combos.size(), 2);
    // Both choices differ from the request's 2 and 1, so the answer must come from the menus as
    // they stand and not from the request. Here the format menu has to be the first one found.
    combos[0]->setCurrentIndex(1);
    combos[1]->setCurrentIndex(2);
    dialog->findChild<QLineEdit*>()->setText(" 2023 ");
    button(dialog, "Apply")->click();
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->formatIndex, 1);
    EXPECT_EQ(answers[0]->zoneIndex, 2);
    // The year comes back as typed, spaces included; the dialog does not trim or check it.
    EXPECT_EQ(answers[0]->yearText, " 2023 ");
}

}  // namespace
}  // namespace tavrin::lognav::ui
