// The fixed-width dialog's controls: the preview follows every edit of the
// widths field (trimmed cells whatever the trim box says) and the answer
// reads the three controls.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "csvcommands/ui/CSVRewriteDialogs.h"

namespace tavrin::test {
namespace {

using csvcommands::ui::FixedWidthDialog;

TEST(FixedWidthDialogTest, ThePreviewFollowsTheWidthsFieldAndTheAnswerReadsTheControls) {
    uiApplication();
    FixedWidthDialog dialog("  id name  x");
    EXPECT_EQ(dialog.widthsField()->placeholderText().toStdString(),
              "Column widths, e.g. 10, 8, 12");
    EXPECT_EQ(dialog.previewLabel()->text().toStdString(), "First line:   id name  x");
    EXPECT_EQ(dialog.delimiterPopup()->count(), 3);
    EXPECT_EQ(dialog.delimiterPopup()->itemText(1).toStdString(), "Tab (TSV)");
    EXPECT_TRUE(dialog.trimCheck()->isChecked());

    dialog.widthsField()->setText("4, 5");
    EXPECT_EQ(dialog.previewLabel()->text().toStdString(), "First line: id \u2502 name \u2502 x");
    // The trim box does not change the preview.
    dialog.trimCheck()->setChecked(false);
    dialog.delimiterPopup()->setCurrentIndex(2);
    EXPECT_EQ(dialog.previewLabel()->text().toStdString(), "First line: id \u2502 name \u2502 x");
    dialog.widthsField()->setText("4, x");
    EXPECT_EQ(dialog.previewLabel()->text().toStdString(), "First line:   id name  x");

    const auto answer = dialog.answer();
    EXPECT_EQ(answer.widthsText, "4, x");
    EXPECT_EQ(answer.delimiterIndex, 2);
    EXPECT_FALSE(answer.trim);
}

}  // namespace
}  // namespace tavrin::test
