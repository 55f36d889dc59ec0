/*
 * Drives the real Qt dialogs behind the text commands: a form or an alert is opened over a window,
 * found among the top-level widgets, filled in and closed by clicking a button. The completions
 * store their result in local variables, which the tests read right after the click. The
 * QApplication must exist before any widget, so each test starts with uiApplication().
 */
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "render/ui/FixedPitchFont.h"
#include "textcommands/ui/TextCommandActions.h"

namespace tavrin::textcommands::ui {
namespace {

// Hidden dialogs are passed over, so one that is closed but not yet deleted is not taken for the
// current one. Gives null when none is visible.
QDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Finds the button by its exact text and fails the test if there is none, so a renamed button does
// not pass unnoticed.
void click(QDialog* dialog, const QString& title) {
    for (auto* button : dialog->findChildren<QPushButton*>())
        if (button->text() == title) return button->click();
    ADD_FAILURE() << "no button " << title.toStdString();
}

TEST(TextCommandDialogs, FormsGiveTheirFieldsOnTheFirstButtonOnly) {
    test::uiApplication();
    QWidget window;
    window.show();
    auto dialogs = makeQtTextCommandDialogs(&window);
    // A field with choices becomes a combo box whose value is an index, so "2" preselects "Decimal
    // (10)"; a field without choices becomes a line edit.
    const TextCommandForm form{"Number Lines",
                               "Prefixes each line with a right-aligned number.",
                               {{"Start at:", "1", "Start at", {}},
                                {"", "2", "", {"Binary (2)", "Octal (8)", "Decimal (10)"}}},
                               {"Number", "Cancel"}};
    // The outer optional tells whether the completion ran, the inner one is empty after Cancel.
    std::optional<std::optional<std::vector<std::string>>> answer;
    dialogs->askForm(form, [&](auto values) { answer = values; });
    QDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    auto* edit = dialog->findChild<QLineEdit*>();
    auto* combo = dialog->findChild<QComboBox*>();
    ASSERT_TRUE(edit && combo);
    EXPECT_EQ(edit->text(), "1");
    EXPECT_EQ(edit->placeholderText(), "Start at");
    EXPECT_EQ(combo->currentIndex(), 2);
    edit->setText("42");
    combo->setCurrentIndex(0);
    click(dialog, "Number");
    ASSERT_TRUE(answer);
    // The combo box answers with its index as text, not with the label.
    EXPECT_EQ(*answer, (std::vector<std::string>{"42", "0"}));

    // Without the reset, the first answer would hide a completion that never ran.
    answer.reset();
    dialogs->askForm(form, [&](auto values) { answer = values; });
    click(openDialog(), "Cancel");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST(TextCommandDialogs, AlertShowsTheDigestReadOnlyInTheFixedFont) {
    test::uiApplication();
    QWidget window;
    window.show();
    auto dialogs = makeQtTextCommandDialogs(&window);
    // No button has the index -2, so the last check also proves that the completion was called.
    int chosen = -2;
    dialogs->showAlert({"SHA-1 of Selection", "", "a9993e36", true, {"Copy", "Done"}},
                       [&](int button) { chosen = button; });
    QDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    auto* text = dialog->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText(), "a9993e36");
    // The editor's own family, whatever the desktop's fixed font would be.
    const QFontInfo font(text->font());
    // QFontInfo describes the font really in use, so a silent substitution by the system would
    // show here.
    EXPECT_EQ(font.family(), QString::fromLatin1(render::kEditorFontFamily));
    EXPECT_TRUE(font.fixedPitch());
    click(dialog, "Done");
    EXPECT_EQ(chosen, 1);
}

}  // namespace
}  // namespace tavrin::textcommands::ui
