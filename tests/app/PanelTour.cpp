/*
 * Drives the application through its windows, panels, bars and dialogs and measures what they
 * show. runPanelTour opens the files made by writePanelTourFiles, sends commands to the router by
 * name, and lets a StepRunner pass the resulting screens to the visitor and close the ones a step
 * opened. layoutProblems and menuCheckBoxProblems are separate entry points that take a shown
 * window and return readable problem texts, where an empty list means nothing was found. The steps
 * share one running application, so window sizes, selections, bars and typed text left by one step
 * are what the next one starts from.
 */
#include "PanelTour.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "app/AppBatchReplace.h"
#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "app/JobsPanelController.h"
#include "app/WorkspaceCommands.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "document/ui/LargeFileController.h"
#include "findui/BatchReplacePanel.h"
#include "findui/FilterBarView.h"
#include "findui/FindBarView.h"
#include "lognav/MarkerStore.h"
#include "persistence/ui/LaunchAlerts.h"
#include "render/ui/BadgeColors.h"
#include "tools/ui/CommandPalette.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {

namespace {

using Controller = window::EditorWindowController;

// Binary mode keeps "\n" a single byte on every platform, so the file holds exactly the bytes
// given. A file already there is replaced.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Builds the name that starts a problem text: the class, the object name if set, then the first 40
// characters of a label's or button's text. Other widgets give their accessible name instead. A
// label named "state" that reads Ready becomes: QLabel "state" 'Ready'.
std::string describe(const QWidget* widget) {
    std::string name = widget->metaObject()->className();
    if (!widget->objectName().isEmpty()) name += " \"" + widget->objectName().toStdString() + "\"";
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        name += " '" + label->text().left(40).toStdString() + "'";
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        name += " '" + button->text().left(40).toStdString() + "'";
    } else if (!widget->accessibleName().isEmpty()) {
        name += " (" + widget->accessibleName().toStdString() + ")";
    }
    return name;
}

// Gives position, then size: a rectangle at 10,20 that is 300 wide and 40 high becomes "10,20
// 300x40".
std::string rectText(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) +
           "x" + std::to_string(r.height());
}

// Qt's own dialogs (file and print panels) are laid out by Qt: the tour
// shows and closes them but checks only where they are.
bool isQtsOwnDialog(const QWidget& window) {
    // The print dialogs are matched by class name, which needs neither the headers nor the library
    // of Qt's print module.
    return qobject_cast<const QFileDialog*>(&window) != nullptr ||
           window.inherits("QPrintDialog") || window.inherits("QPageSetupDialog");
}

// A cell text that reads as a number: digits with grouping, sign, point.
bool looksNumeric(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    // At least one digit must turn up, so "-" or "..." is no number. The order of the characters
    // is not looked at: "1,204.50" passes and so does the date "2026-02-14", while "12 ms" fails
    // at the "m".
    bool digit = false;
    for (const QChar c : t) {
        if (c.isDigit()) {
            digit = true;
        } else if (c != u',' && c != u'.' && c != u'-' && c != u'+' && c != u' ' && c != u'~') {
            return false;
        }
    }
    return digit;
}

// Undoes the sRGB transfer curve for one channel in the range 0 to 1, giving linear light. The
// curve is a straight line near black and a power above it; 0 stays 0 and 1 stays 1.
double channel(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The three weights add up to 1, so black gives 0 and white gives 1, the range contrastRatio
// counts on.
double luminance(const QColor& color) {
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// A wrapped label adapts to whatever width it gets, so the height that this width calls for is
// tested. A label on one line is tested for its full width and for the height of its font.
void checkLabel(QLabel& label, std::vector<std::string>& problems) {
    if (label.text().isEmpty()) return;
    if (label.wordWrap()) {
        const int needed = label.heightForWidth(label.width());
        if (label.height() < needed)
            problems.push_back(describe(&label) + " is " + std::to_string(label.height()) +
                               " px high, its wrapped text needs " + std::to_string(needed));
        return;
    }
    const QSize hint = label.minimumSizeHint();
    if (label.width() < hint.width())
        problems.push_back(describe(&label) + " is " + std::to_string(label.width()) +
                           " px wide, its text needs " + std::to_string(hint.width()));
    if (label.height() < label.fontMetrics().height())
        problems.push_back(describe(&label) + " is " + std::to_string(label.height()) +
                           " px high, its text needs " +
                           std::to_string(label.fontMetrics().height()));
}

// Buttons that show just an icon have no text to cut and pass. Push buttons are measured by the
// room inside their frame, other buttons by their whole width against their size hint.
void checkButton(QAbstractButton& button, std::vector<std::string>& problems) {
    if (button.text().isEmpty()) return;
    int width = button.width();
    int needed = button.sizeHint().width();
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        // Qt's styles give a push button a least width of their own; what
        // counts is the room its label is drawn in.
        QStyleOptionButton option;
        // initFrom copies what all widgets have, such as rectangle, state and font metrics. The
        // button's own properties must be added by hand, because the style may take room for a
        // menu arrow or a default frame out of the contents rectangle asked for below.
        option.initFrom(push);
        option.text = push->text();
        option.icon = push->icon();
        option.iconSize = push->iconSize();
        if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
        if (push->menu()) option.features |= QStyleOptionButton::HasMenu;
        if (push->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
        width = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push).width();
        // With TextShowMnemonic the "&" of a mnemonic takes no width, as when it is drawn: "&Find"
        // is measured as "Find".
        needed = push->fontMetrics().size(Qt::TextShowMnemonic, push->text()).width();
        // The icon shares the contents rectangle with the text, with 4 px allowed between them: a
        // text of 50 px beside a 16 px icon needs 70 px.
        if (!push->icon().isNull()) needed += push->iconSize().width() + 4;
    }
    if (width < needed)
        problems.push_back(describe(&button) + " gives its text " + std::to_string(width) +
                           " px, the text needs " + std::to_string(needed));
    if (button.height() < button.fontMetrics().height())
        problems.push_back(describe(&button) + " is lower than its text");
}

// Tests all items and not just the current one, since any of them may be chosen later. An editable
// combo box is left out, as its text scrolls in a line edit. One problem is enough per box, so the
// loop stops at the first item that does not fit.
void checkCombo(QComboBox& combo, std::vector<std::string>& problems) {
    if (combo.isEditable() || combo.count() == 0) return;
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = false;
    option.currentText = combo.currentText();
    option.iconSize = combo.iconSize();
    // The style's edit field is what is left for the text beside the frame and the arrow. It does
    // not depend on the item, so it is asked for once.
    const int room =
        combo.style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo)
            .width();
    for (int i = 0; i < combo.count(); ++i) {
        const QString text = combo.itemText(i);
        if (text.isEmpty()) continue;
        int needed = combo.fontMetrics().horizontalAdvance(text);
        if (!combo.itemIcon(i).isNull()) needed += combo.iconSize().width() + 4;
        if (room < needed) {
            problems.push_back(describe(&combo) + " shows '" + text.toStdString() + "' in " +
                               std::to_string(room) + " px, it needs " + std::to_string(needed));
            return;
        }
    }
}

void checkHeader(QHeaderView& header, std::vector<std::string>& problems) {
    QAbstractItemModel* model = header.model();
    if (!model || header.orientation() != Qt::Horizontal) return;
    for (int visual = 0; visual < header.count(); ++visual) {
        // The loop runs over positions on screen, while the model and the size calls want the
        // logical index; the two differ once a column has been moved.
        const int logical = header.logicalIndex(visual);
        if (header.isSectionHidden(logical) || header.sectionSize(logical) <= 0) continue;
        const QString text = model->headerData(logical, Qt::Horizontal).toString();
        if (text.isEmpty()) continue;
        // The header's own hint counts margins as well as the title's text, and is never below the
        // header's minimum section size.
        const int needed = header.sectionSizeHint(logical);
        if (header.sectionSize(logical) < needed)
            problems.push_back(describe(&header) + " column '" + text.toStdString() + "' is " +
                               std::to_string(header.sectionSize(logical)) +
                               " px wide, its title needs " + std::to_string(needed));
    }
}

// Compares the visible width of each cell with what its delegate asks for. A word cut with an
// ellipsis is accepted, because the reader sees that it goes on. A cut number is a problem in any
// elide mode, because what is left can read as a different number. The first problem ends the
// check of the view.
void checkCells(QAbstractItemView& view, std::vector<std::string>& problems) {
    QAbstractItemModel* model = view.model();
    if (!model) return;
    const QRect port = view.viewport()->rect();
    // Bounds the work on long models: with 4 columns at most 240 cells are measured.
    const int rows = std::min(model->rowCount(view.rootIndex()), 60);
    const int columns = model->columnCount(view.rootIndex());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const QModelIndex index = model->index(r, c, view.rootIndex());
            const QRect rect = view.visualRect(index);
            if (rect.isEmpty() || !port.intersects(rect)) continue;
            const QString text = index.data(Qt::DisplayRole).toString();
            // A text with line breaks has no single width to hold against the cell.
            if (text.isEmpty() || text.contains(u'\n')) continue;
            QStyleOptionViewItem option;
            option.initFrom(&view);
            // initFrom does not set the font of a view item option, and the delegate measures the
            // text with it.
            option.font = view.font();
            option.fontMetrics = view.fontMetrics();
            option.rect = rect;
            option.features = QStyleOptionViewItem::HasDisplay;
            const int needed = view.itemDelegateForIndex(index)->sizeHint(option, index).width();
            // QRect::right() is the last pixel inside, hence the + 1. A cell from 90 to 189 in a
            // viewport that ends at 149 has 149 - 90 + 1 = 60 px to show its text in.
            const int width = std::min(rect.right(), port.right()) - rect.left() + 1;
            if (width >= needed) continue;
            if (looksNumeric(text)) {
                problems.push_back(describe(&view) + " cuts the number '" + text.toStdString() +
                                   "' (" + std::to_string(width) + " px of " +
                                   std::to_string(needed) + ")");
                return;
            }
            if (view.textElideMode() == Qt::ElideNone) {
                problems.push_back(describe(&view) + " cuts '" + text.toStdString() +
                                   "' without an ellipsis");
                return;
            }
        }
    }
}

// The grid reports both the full text of a cell and the text it showed, so nothing needs measuring
// here: where the two differ, the cell was cut. The rules are those of checkCells, but all cut
// cells are reported, not just the first, with their record and column.
void checkGrid(csvui::CSVGridView& grid, std::vector<std::string>& problems) {
    for (const auto& cell : grid.rows().shownCells()) {
        if (cell.shown == cell.text) continue;
        const std::string where = describe(&grid) + " record " + std::to_string(cell.record) +
                                  " column " + std::to_string(cell.column);
        if (looksNumeric(cell.text)) {
            problems.push_back(where + " cuts the number '" + cell.text.toStdString() + "' to '" +
                               cell.shown.toStdString() + "'");
        } else if (!cell.shown.endsWith(QChar(0x2026))) {
            problems.push_back(where + " cuts '" + cell.text.toStdString() +
                               "' without an ellipsis");
        }
    }
}

void checkPlaceholder(QLineEdit& field, std::vector<std::string>& problems) {
    // The placeholder is drawn only while the field is empty, so a field with text has nothing to
    // test.
    if (!field.text().isEmpty() || field.placeholderText().isEmpty()) return;
    const QMargins margins = field.textMargins();
    const int frame =
        field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &field)
                         : 0;
    // QLineEdit keeps two pixels on each side of its text.
    const int room = field.width() - 2 * frame - 4 - margins.left() - margins.right();
    // In a field 200 px wide with a frame of 1 px and no text margins the room is 200 - 2 - 4 =
    // 194 px, and a placeholder of 195 px is reported.
    const int needed = field.fontMetrics().horizontalAdvance(field.placeholderText());
    if (room < needed)
        problems.push_back(describe(&field) + " shows its placeholder '" +
                           field.placeholderText().toStdString() + "' in " + std::to_string(room) +
                           " px, it needs " + std::to_string(needed));
}

// Each channel must be within the tolerance by itself; a large difference in one is not made up
// for by the others.
bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A badge declares the colours it paints its text and background in; its
// pixels must show them (the most frequent colour is the background, the
// text colour is among the rest), and they must contrast enough.
void checkBadge(QWidget& badge, std::vector<std::string>& problems) {
    // A widget that declares no colours is no badge and passes, which is what lets layoutProblems
    // call this for widgets of any type.
    const auto colors = render::badgeColors(badge);
    if (!colors) return;
    const auto& [text, background] = *colors;
    const double ratio = contrastRatio(text, background);
    // 4.5:1 is the least contrast WCAG asks of normal text at level AA. Grey #777777 on white
    // comes to 4.478 and is reported; the text cuts the number after four characters instead of
    // rounding, giving "4.47", so a ratio just short of the limit is not printed as 4.50.
    if (ratio < 4.5)
        problems.push_back(describe(&badge) + " has text " + text.name().toStdString() + " on " +
                           background.name().toStdString() + ", contrast " +
                           std::to_string(ratio).substr(0, 4) + ":1");
    const auto* label = qobject_cast<const QLabel*>(&badge);
    if (!label || label->text().trimmed().isEmpty() || !badge.isVisible()) return;
    const QImage image = badge.grab().toImage();
    std::map<QRgb, int> counts;
    // The alpha bits are forced to opaque, so pixels that differ in alpha alone count as one
    // colour.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    // An image without pixels leaves the map empty, and max_element would then return end(), which
    // must not be dereferenced.
    if (counts.empty()) return;
    const QColor painted(
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first);
    if (!near(painted, background, 3))
        problems.push_back(describe(&badge) + " paints its background " +
                           painted.name().toStdString() + ", not " +
                           background.name().toStdString());
    // The edges of smoothed letters are blends of text and background, so the pure text colour may
    // be rare or absent. The tolerance is therefore 24 where the flat background gets 3, and one
    // matching pixel is enough.
    const bool textSeen = std::any_of(counts.begin(), counts.end(), [&](const auto& entry) {
        return near(QColor(entry.first), text, 24);
    });
    if (!textSeen)
        problems.push_back(describe(&badge) + " paints no text in " + text.name().toStdString());
}

// How many pixels of two images of the same size differ by more than
// `threshold` in some channel.
int differingPixels(const QImage& a, const QImage& b, int threshold) {
    // Images of different sizes cannot be compared pixel by pixel and count as wholly different:
    // 10x10 against 12x10 gives 120.
    if (a.size() != b.size()) return std::max(a.width() * a.height(), b.width() * b.height());
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p(a.pixel(x, y));
            const QColor q(b.pixel(x, y));
            // The distance is that of the channel that differs most, not the sum, so a change in
            // one colour alone is enough to count.
            const int distance =
                std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                          std::abs(p.blue() - q.blue())});
            if (distance > threshold) ++count;
        }
    }
    return count;
}

// A toggle shows its state: drawn on and drawn off (its signals held, so
// that nothing reacts), a fifth of its pixels differ clearly (by more than
// 24 levels in a channel; a shade a tenth darker is not seen).
void checkToggle(QAbstractButton& button, std::vector<std::string>& problems) {
    // Check boxes and radio buttons show their state in a small indicator, which is too little of
    // their area for the fifth asked for below.
    if (!button.isCheckable() || qobject_cast<QCheckBox*>(&button) ||
        qobject_cast<QRadioButton*>(&button) || !button.isVisible())
        return;
    const bool was = button.isChecked();
    QImage images[2];
    {
        const QSignalBlocker blocker(&button);
        for (const bool on : {false, true}) {
            button.setChecked(on);
            images[on ? 1 : 0] = button.grab().toImage();
        }
        button.setChecked(was);
    }
    if (button.isChecked() != was) return;
    const int pixels = images[0].width() * images[0].height();
    if (pixels == 0) return;
    const int differing = differingPixels(images[0], images[1], 24);
    // Multiplying avoids the rounding of an integer division. A 24x24 button has 576 pixels: 115
    // differing ones give 575 and are reported, 116 give 580 and pass.
    if (differing * 5 < pixels)
        problems.push_back(describe(&button) + " looks the same on and off (" +
                           std::to_string(differing) + " of " + std::to_string(pixels) +
                           " pixels differ)");
}

// Whether a widget is laid out inside a scrolled area (its place there may
// lie outside the part shown) or is that area's scrolled contents.
bool isScrolledContent(const QWidget& widget) {
    // Climbs from the parent upwards, looking for an ancestor that is the viewport of a scroll
    // area. The area's scroll bars are not inside its viewport, so they do not count as content
    // and must still lie within their parent.
    for (const QWidget* p = widget.parentWidget(); p; p = p->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()))
            if (area->viewport() == p) return true;
    }
    return false;
}

void checkPlacement(QWidget& window, std::vector<std::string>& problems) {
    // A window may have no screen of its own to name, and the primary one then stands in; with no
    // screen at all there is nothing to test against.
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The available area leaves out task bars and docks, and frameGeometry includes the title bar
    // and borders, so a title bar pushed under a system panel is found too.
    const QRect area = screen->availableGeometry();
    const QRect frame = window.frameGeometry();
    if (!area.contains(frame))
        problems.push_back(describe(&window) + " lies at " + rectText(frame) +
                           ", outside the screen's area " + rectText(area));
    // A panel, dialog or popup is placed over its window or centred on the
    // screen; one at the area's very corner was never placed.
    const bool main = qobject_cast<QMainWindow*>(&window) != nullptr;
    // A window that nearly fills the screen may rightly start in the corner. In an area of
    // 1920x1040 the limits are 1728 and 936, so a 600x400 dialog there is reported, while one 1800
    // wide is not.
    if (!main && frame.topLeft() == area.topLeft() && frame.width() < area.width() * 9 / 10 &&
        frame.height() < area.height() * 9 / 10)
        problems.push_back(describe(&window) + " opens at the screen's top-left corner");
}

}  // namespace

// The order of the colours does not matter. The result runs from 1 for equal colours to 21 for
// black on white (1.05 / 0.05), and the 0.05 keeps the divisor above zero.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window must be on screen when this is called: the children of a hidden window are not
// visible and would be passed over, leaving little more than the placement tested.
std::vector<std::string> layoutProblems(QWidget& window) {
    std::vector<std::string> problems;
    checkPlacement(window, problems);
    if (isQtsOwnDialog(window)) return problems;
    // findChildren returns descendants without the window itself, so a window that is a badge
    // needs its own call.
    checkBadge(window, problems);
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // A dialog owned by this window is among its children but has its place on the screen, not
        // inside its parent, so the test against the parent's rectangle does not fit it.
        if (widget->isWindow() || !widget->isVisible() || widget->width() <= 0 ||
            widget->height() <= 0)
            continue;
        if (!isScrolledContent(*widget)) {
            QWidget* parent = widget->parentWidget();
            const auto* area =
                parent ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
            const bool inViewport = area && area->viewport() == parent;
            // geometry() is in the parent's coordinates and the parent's rect() starts at 0,0, so
            // the two compare directly: a child at 90,0 that is 20 wide sticks out of a parent 100
            // wide.
            if (parent && !inViewport && !parent->rect().contains(widget->geometry()))
                problems.push_back(describe(widget) + " at " + rectText(widget->geometry()) +
                                   " sticks out of " + describe(parent) + " (" +
                                   rectText(parent->rect()) + ")");
        }
        checkBadge(*widget, problems);
        // The first type that matches decides, so order counts: QHeaderView is itself a
        // QAbstractItemView and must be asked about before it, or column titles would be handled
        // as cells.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            checkLabel(*label, problems);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            checkButton(*button, problems);
            checkToggle(*button, problems);
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            checkCombo(*combo, problems);
        } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
            checkPlaceholder(*field, problems);
        } else if (auto* header = qobject_cast<QHeaderView*>(widget)) {
            checkHeader(*header, problems);
        } else if (auto* grid = qobject_cast<csvui::CSVGridView*>(widget)) {
            checkGrid(*grid, problems);
        } else if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
            checkCells(*view, problems);
        }
    }
    return problems;
}

// Opens the menus of the menu bar in turn, takes a picture of each and looks for the empty box of
// items that can be checked but are not. Entries of submenus are not looked at.
std::vector<std::string> menuCheckBoxProblems(QWidget& window) {
    std::vector<std::string> problems;
    auto* main = qobject_cast<QMainWindow*>(&window);
    if (!main || !main->menuBar()) return {"no menu bar"};
    int seen = 0;
    for (QAction* entry : main->menuBar()->actions()) {
        QMenu* menu = entry->menu();
        if (!menu) continue;
        // popup() returns at once, where exec() would block until the menu closes. The waiting
        // after it makes sure that the menu is on screen and painted before its picture is taken.
        menu->popup(window.mapToGlobal(QPoint(40, 40)));
        (void)QTest::qWaitForWindowExposed(menu);
        QApplication::processEvents();
        const QImage image = menu->grab().toImage();
        for (QAction* action : menu->actions()) {
            // A checked item shows its mark in any case, and the items of an exclusive group are
            // radio choices. Neither tells whether an empty check box can be seen.
            if (!action->isVisible() || !action->isCheckable() || action->isChecked() ||
                (action->actionGroup() && action->actionGroup()->isExclusive()))
                continue;
            const QRect row = menu->actionGeometry(action);
            if (row.isEmpty()) continue;
            ++seen;
            // The row's background is its most frequent colour; its check
            // box lies in the square at its start.
            std::map<QRgb, int> counts;
            for (int y = row.top(); y <= row.bottom(); ++y)
                for (int x = row.left(); x <= row.right(); ++x) ++counts[image.pixel(x, y)];
            const QColor background(
                std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                })->first);
            int marked = 0;
            for (int y = row.top(); y <= row.bottom(); ++y) {
                for (int x = row.left(); x < row.left() + row.height(); ++x) {
                    const QColor pixel(image.pixel(x, y));
                    // Here the channel differences are added up: a grey that is 16 levels off in
                    // all three gives 48 and stands out, 15 levels give 45 and do not.
                    const int distance = std::abs(pixel.red() - background.red()) +
                                         std::abs(pixel.green() - background.green()) +
                                         std::abs(pixel.blue() - background.blue());
                    if (distance > 45) ++marked;
                }
            }
            // The outline of a box 13 px wide and high has 48 pixels, well over the 16 asked for,
            // while a few stray pixels stay below.
            if (marked < 16)
                problems.push_back("the check box of the menu item '" +
                                   action->text().remove(u'&').toStdString() + "' in " +
                                   entry->text().remove(u'&').toStdString() + " is not seen (" +
                                   std::to_string(marked) + " pixels stand out)");
        }
        menu->hide();
        QApplication::processEvents();
    }
    // Without this, menus in which no row was examined would pass as if their boxes had been seen.
    if (seen == 0) problems.push_back("no unchecked check item in the menus");
    return problems;
}

// ---- The tour ----

PanelTourFiles writePanelTourFiles(const fs::path& folder) {
    // The contents depend on the line number alone, not on a clock or random numbers, so the files
    // are the same on each run. A folder that exists is used as it is, and files of the same names
    // in it are overwritten.
    PanelTourFiles files;
    files.folder = folder;
    fs::create_directories(folder);
    std::string log;
    char line[256];
    // One line stands for 3 seconds, so 20,000 lines cover 60,000 seconds. The last is at
    // 16:39:57, which keeps the times rising without passing midnight.
    for (int n = 0; n < 20'000; ++n) {
        const char* level = n % 7 == 3 ? "ERROR" : (n % 5 == 1 ? "WARN" : "INFO");
        std::snprintf(line, sizeof line,
                      "2026-01-01T%02d:%02d:%02d.%03dZ %-5s [worker-%d] request done user=u%d "
                      "took=%dms\n",
                      n * 3 / 3600 % 24, n * 3 / 60 % 60, n * 3 % 60, n % 1000, level, n % 13,
                      1000 + n, n % 2000);
        log += line;
    }
    files.log = folder / "service.log";
    write(files.log, log);

    std::string table = "id,name,city,amount,created\n";
    // The values are chosen to fill columns: seven-digit ids, amounts with two decimals and a city
    // name with a letter outside ASCII. The day runs from 1 to 28, so all the dates in February
    // exist.
    for (int n = 0; n < 300; ++n) {
        std::snprintf(line, sizeof line, "%d,Customer %d,%s,%d.%02d,2026-02-%02d\n",
                      7'308'012 + n * 37, n, n % 2 ? "Lisbon" : "Reykjavík", 1000 + n * 13, n % 100,
                      1 + n % 28);
        table += line;
    }
    files.table = folder / "customers.csv";
    write(files.table, table);

    files.text = folder / "notes.txt";
    write(files.text,
          "The quick brown fox jumps over the lazy dog.\n\tIndented 12 34 56\n"
          "Second paragraph with some words.\n");
    files.json = folder / "config.json";
    write(files.json, "{\"name\": \"tavrin\", \"sizes\": [1, 2, 3]}\n");
    files.other = folder / "service-old.log";
    // Agrees with the log for 40,000 bytes, has one line's text put in, follows the log for 40,000
    // bytes more and then ends. A comparison thus meets an insertion as well as a missing tail.
    // The cuts are made by bytes and need not fall between two lines.
    write(files.other, log.substr(0, 40'000) + "changed line\n" + log.substr(40'000, 40'000));
    return files;
}

namespace {

// Shows one step's screens to the visitor and closes them: modal dialogs as
// their loops run them, the other new windows once the step returned.
class StepRunner {
public:
    StepRunner(const ScreenVisitor& visit, PanelTourReport& report)
        : visit_(visit), report_(report) {}

    // `run` opens the screen; it may return a window to visit as well (a bar
    // inside an editor window). `after` undoes what the step left open
    // inside a window.
    void step(const std::string& name, const std::function<QWidget*()>& run,
              const std::function<void()>& after = {}) {
        name_ = name;
        count_ = 0;
        before_.clear();
        // What is up before the step does not belong to it. Windows in this set are neither
        // visited nor closed, unless `run` returns one to be visited.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible()) before_.insert(top);
        // A dialog run with exec() blocks inside run() below until it is closed. Timers still fire
        // in the dialog's own event loop, so this one is what reaches the dialog, shows it to the
        // visitor and closes it, and so lets run() return.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [this] { pollModal(); });
        poll.start();
        QWidget* extra = run ? run() : nullptr;
        settle();
        // A step whose screen comes when background work ends (a
        // comparison, a count, statistics) may need more than the settling
        // turns on a slow build (the sanitizers'): its screen is waited for.
        if (!extra) (void)QTest::qWaitFor([this] { return count_ > 0 || newWindowShown(); }, 30000);
        // A modal panel shown with open() is still up: the poll takes it.
        (void)QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }, 3000);
        // From here on the loop below takes the windows that are left, and the poll must not step
        // in between while the visitor runs.
        poll.stop();
        // The returned window is one the tour goes on using, so it is visited but not closed.
        if (extra && extra->isVisible()) show(*extra, false);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || before_.contains(top) || visited_.contains(top)) continue;
            if (top->windowType() == Qt::ToolTip) continue;
            show(*top, true);
        }
        if (after) after();
        settle();
        // The set holds bare pointers, some to windows that are gone by now. A window of a later
        // step could get the same address and would be taken for visited.
        visited_.clear();
        if (count_ == 0) report_.stepsWithoutScreen.push_back(name);
    }

    // Four turns let work follow on work: an event served in one turn may post others or start a
    // short timer, which the next turns pick up. It takes about 40 ms or more.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
    }

private:
    bool newWindowShown() const {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->windowType() != Qt::ToolTip && !before_.contains(top))
                return true;
        return false;
    }

    void pollModal() {
        // The modal window goes first; a popup such as a menu is taken when there is no modal
        // window.
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) modal = QApplication::activePopupWidget();
        if (!modal || !modal->isVisible() || before_.contains(modal) || visited_.contains(modal))
            return;
        // Give it a few turns to lay itself out and paint.
        if (pending_ != modal) {
            // The first tick that sees a window only notes it. The next three raise the count to 3
            // and return, and the fifth brings it to 4 and shows the window, some 20 ms after it
            // was first seen. Another window coming up in between starts the count again.
            pending_ = modal;
            turns_ = 0;
            return;
        }
        if (++turns_ < 4) return;
        pending_ = nullptr;
        show(*modal, true);
    }

    void show(QWidget& window, bool close) {
        // Must come before the visitor is called: if the visitor runs the event loop, the poll
        // fires again and would otherwise show the same window a second time.
        visited_.insert(&window);
        ++count_;
        ++report_.screens;
        // The first screen of a step bears its plain name, later ones a number: "compare", then
        // "compare-2".
        const std::string screen = count_ == 1 ? name_ : name_ + "-" + std::to_string(count_);
        window.repaint();
        // A visitor may close the window, and a panel that deletes itself
        // when it closes goes with it.
        QPointer<QWidget> alive(&window);
        visit_(screen, window);
        if (!close || !alive) return;
        if (auto* dialog = qobject_cast<QDialog*>(&window)) {
            // Rejecting answers the dialog as Cancel would and ends its exec() loop.
            dialog->reject();
        } else {
            window.close();
        }
        // A window can refuse to close. Hidden, it no longer holds up the step as a modal window,
        // nor stands over the screens that follow.
        if (alive && window.isVisible()) window.hide();
    }

    // Both are references, so the visitor and the report must outlive the runner.
    const ScreenVisitor& visit_;
    PanelTourReport& report_;
    std::string name_;
    int count_ = 0;
    std::set<QWidget*> before_;
    std::set<QWidget*> visited_;
    QWidget* pending_ = nullptr;
    int turns_ = 0;
};

// Takes a new snapshot on each try, until the line index is complete or 30 seconds have passed;
// the result is false in the latter case.
bool waitForIndex(Controller& controller) {
    return QTest::qWaitFor(
        [&] { return controller.tavrinDocument()->snapshot().lines().isComplete; }, 30000);
}

}  // namespace

// The order of the steps matters: the start window is visited before any document is opened, then
// come the log, the text and the table, each opened just before its own steps. Without the log the
// tour ends after the start window; a text or table that does not open skips just its own steps.
PanelTourReport runPanelTour(app::AppDelegate& delegate, const PanelTourFiles& files,
                             const ScreenVisitor& visit) {
    PanelTourReport report;
    StepRunner runner(visit, report);
    auto& router = delegate.router();
    const auto perform = [&router](const std::string& name, int tag = 0) {
        // The name is captured by value, because the step runs after the helper has returned and
        // its parameter is gone. Returning null tells the step to wait for a new window instead of
        // visiting an existing one.
        return [&router, name, tag]() -> QWidget* {
            router.perform(name, tag);
            return nullptr;
        };
    };

    // The start window comes first, before any document.
    runner.step("start-window", [&]() -> QWidget* {
        delegate.showStartWindow();
        return nullptr;
    });

    Controller* log = delegate.openDocument(files.log);
    if (!log) return report;
    log->window()->resize(1280, 800);
    waitForIndex(*log);
    auto document = log->tavrinDocument();
    // The lines are spread from near the start to near the end of the 20,000, and the note goes to
    // one that has just been bookmarked.
    for (int64_t line : {12, 408, 16'893, 19'998}) document->bookmarkStore().toggle(line);
    document->bookmarkStore().setNote("timeout after the retry storm", 408, true);
    // Both patterns occur in the generated log: "worker-7" in one line of 13, "took=1999ms" in ten
    // lines, the first being n = 1999.
    for (auto [pattern, color] : {std::pair{"worker-7", 0}, {"took=1999ms", 3}}) {
        lognav::Marker marker;
        marker.pattern = pattern;
        marker.colorIndex = color;
        document->markerStore().add(marker);
    }
    // No work stands behind these entries. One is left unfinished and two are finished, so the
    // jobs panel has both kinds to show when its step comes.
    auto jobs = delegate.jobRegistry;
    jobs->begin("Filter service.log")->report(0.4);
    jobs->begin("Transcode legacy-export-2026-01.txt")->finish("1,204,332 lines in 3.1 s");
    jobs->begin("Batch Replace in 4 documents")->finish("98,044 replacements in 4 documents");

    const auto mainWindow = [log]() -> QWidget* { return log->window(); };
    runner.step("editor-log", mainWindow);
    runner.step("editor-log-1400", [log]() -> QWidget* {
        log->window()->resize(1400, 800);
        return log->window();
    });
    runner.step("editor-log-narrow", [log]() -> QWidget* {
        // The least width the window's layout asks for is where texts are most likely to be cut.
        log->window()->resize(log->window()->minimumSizeHint().width(), 600);
        return log->window();
    });
    // Undoes the narrow size, which would otherwise carry over into the screens of the following
    // steps.
    log->window()->resize(1280, 800);
    runner.step(
        "find-bar",
        [&]() -> QWidget* {
            router.perform("performFindPanelAction", 12);
            return log->window();
        },
        [log] { log->find().closeFindBar(); });
    runner.step(
        "filter-bar",
        [&]() -> QWidget* {
            router.perform("toggleFilterBar");
            if (auto* bar = log->filter().bar()) {
                bar->queryField()->setText(QStringLiteral("ERROR"));
                // Emitting the signal starts the filter as the Return key would, without needing
                // the keyboard focus. The wait after it lets the filter finish, for up to 10
                // seconds, so that the screen shows its result.
                Q_EMIT bar->queryField()->returnPressed();
                (void)QTest::qWaitFor([log] { return !log->filter().controller().isFiltering; },
                                      10000);
            }
            return log->window();
        },
        [&] { router.perform("clearFilter"); });
    runner.step("find-results", [&]() -> QWidget* {
        router.perform("performFindPanelAction", 1);
        if (auto* bar = log->find().findBar()) {
            bar->queryField()->setText(QStringLiteral("ERROR"));
            Q_EMIT bar->queryField()->returnPressed();
        }
        router.perform("performFindPanelAction", 9);
        StepRunner::settle();
        return log->window();
    });
    // The step before has no `after` of its own, so the find bar it opened is closed here.
    log->find().closeFindBar();
    runner.step("advanced-find", perform("showAdvancedFindPanel"));
    runner.step("filter-panel", perform("openFilterPanel"));
    runner.step("batch-replace", [&]() -> QWidget* {
        router.perform("batchReplace");
        if (auto panel = app::BatchReplaceCommand::panelOf(*log)) {
            // The second pair is an unclosed parenthesis, and its regex switch is turned on below,
            // so the row fits the error shown for it.
            panel->loadPairs({search::ReplacePair{"e", "e"}, search::ReplacePair{"(", ")"}},
                             search::BatchReplaceEngine::Mode::simultaneous);
            panel->pairRows[1]->regexButton->setChecked(true);
            // The results are handed to the panel directly and no replacement is run: one row with
            // 98,044 hits and one with an error, so both looks can be visited.
            panel->showResults(
                {{0, 98'044, 98'044, 0, std::nullopt, false},
                 {1, 0, 0, 0, std::string("Invalid regular expression: U_REGEX_MISMATCHED_PAREN"),
                  false}},
                "98,044 replacements in service.log");
        }
        return nullptr;
    });
    runner.step("find-in-files", perform("showFindInFiles"));
    runner.step("go-to-line", perform("goToLine"));
    runner.step("go-to-time", perform("goToTime"));
    runner.step("bookmark-note", perform("editBookmarkNote"));
    runner.step("incident-window", perform("extractIncidentWindow"));
    runner.step("bookmark-lines-matching", perform("bookmarkLinesMatching"));
    runner.step("delete-lines-matching", perform("deleteLinesMatching"));
    runner.step("bookmarks-panel", perform("showBookmarksPanel"));
    runner.step("markers-panel", perform("showMarkersPanel"));
    runner.step("timestamp-format", perform("showLogTimestampFormat"));
    runner.step("severity-patterns", perform("showLogSeverityPatterns"));
    runner.step("command-palette", [&]() -> QWidget* {
        router.perform("showCommandPalette");
        // The palette must be up before letters can be typed into its query field.
        StepRunner::settle();
        // Rows with a title and the menu it is in.
        QTest::keyClicks(delegate.commandPalette().picker().panel()->queryField(), "format");
        return nullptr;
    });
    runner.step("quick-open", perform("showQuickOpen"));
    runner.step("clipboard-history", perform("showClipboardHistory"));
    runner.step("snippets", perform("showSnippetsWindow"));
    runner.step("file-pattern-rules", perform("showFilePatternRules"));
    runner.step("keyboard", perform("showPreferences"));
    runner.step("jobs", [&]() -> QWidget* {
        delegate.showJobsPanel();
        return nullptr;
    });
    runner.step(
        "diagnostics-overlay",
        [&]() -> QWidget* {
            router.perform("toggleDebugOverlay");
            return log->window();
        },
        [&] { router.perform("toggleDebugOverlay"); });
    runner.step("about", perform("orderFrontStandardAboutPanel"));
    runner.step("check-for-updates", perform("checkForUpdates"));
    runner.step("compare", [&]() -> QWidget* {
        // Answers the question for a second file at once with the prepared one, so no file dialog
        // comes up. The function stays set after this step and refers to `files`, which must
        // therefore live as long as a comparison can still be asked for.
        delegate.chooseCompareFile = [&files](QWidget*, auto done) { done(files.other); };
        router.perform("compareWithFile");
        StepRunner::settle();
        return nullptr;
    });
    runner.step("workspace-name", [&]() -> QWidget* {
        delegate.workspaces().saveWorkspaceAs();
        return nullptr;
    });
    runner.step("large-file-chooser", [&]() -> QWidget* {
        // The size is passed in, not read from the file: service.log is under 6 MB, so the chooser
        // can be shown without writing a file of 2.4 GB.
        auto* chooser = new document::ui::LargeFileController(files.log, 2'400'000'000ULL);
        chooser->present([](std::optional<document::LargeFileOpenMode>) {}, true);
        return nullptr;
    });
    runner.step("restore-alert", [&]() -> QWidget* {
        // The alert gets its texts and buttons ready made, so no journal has to exist, and the
        // answer is not used.
        persistence::ui::runAlert(
            {persistence::PatchJournalRecovery::AlertText::Style::warning,
             "Restore unsaved changes to “service.log”?",
             "Tavrin quit before the edits made at 14:03 were saved. Restoring replays them "
             "onto the file as it is now.",
             {"Restore", "Discard", "Decide Later"}});
        return nullptr;
    });

    // Text commands that ask first, on a text document with a selection.
    Controller* text = delegate.openDocument(files.text);
    if (text) {
        waitForIndex(*text);
        // The first 60 characters are the whole first line with its break (45) and the indented
        // second line up to "34". Words, an indent and numbers are thus all in the selection.
        text->editorView().setSelection({0, 60});
        runner.step("editor-text", [text]() -> QWidget* { return text->window(); });
        // The names serve twice, as the command sent to the router and as the name of the step.
        for (const char* name : {"textSplitLinesAtDelimiter", "textNumberLines",
                                 "textPrefixSuffixLines", "textNormalizeIndentation",
                                 "textApplyArithmetic", "textPadNumbers", "textConvertNumberBase",
                                 "textHardWrapLines", "textReflowParagraphs", "textStatistics"}) {
            runner.step(name, perform(name));
        }
        runner.step("complete-word", [&]() -> QWidget* {
            // "qu" typed at the end: the words of the document that start so.
            const uint64_t end = text->tavrinDocument()->snapshot().totalLength();
            // An empty selection at the very end is a caret there, so the typed letters are
            // appended and replace nothing.
            text->editorView().setSelection({end, end});
            QTest::keyClicks(text->editorView().widget(), "qu");
            router.perform("completeWord");
            return nullptr;
        });
        runner.step("revert-alert", [&]() -> QWidget* {
            // The letters typed in the step before have not been saved, so there is a change to
            // revert.
            router.perform("revertDocumentToSaved");
            return nullptr;
        });
    }

    // The table in its grid, and the CSV commands' panels.
    Controller* table = delegate.openDocument(files.table);
    if (table) {
        (void)QTest::qWaitFor(
            [table] { return table->csvMode().grid() && table->csvIndexIsCurrent(true); }, 30000);
        table->window()->resize(1280, 800);
        if (auto* grid = table->csvMode().grid()) grid->selection().goToCell(3, 1);
        runner.step("csv-grid", [table]() -> QWidget* { return table->window(); });
        // A range's statistics beside the table's diagnostics, at 1,400 and
        // at the window's least width.
        runner.step("csv-selection-1400", [table]() -> QWidget* {
            if (auto* grid = table->csvMode().grid()) {
                grid->selection().setSelectedCellRange(csvui::CellRect{{1, 250}, {0, 3}});
                (void)QTest::qWaitFor(
                    [table] {
                        // The sum may come later than the selection itself. The window is visited
                        // once the status bar shows it, or after 10 seconds without it.
                        return table->statusBar()->positionLabel->text().contains(
                            QStringLiteral("Sum"));
                    },
                    10000);
            }
            table->window()->resize(1400, 800);
            return table->window();
        });
        runner.step("csv-selection-narrow", [table]() -> QWidget* {
            // The range selected in the step before is still in place, so the same statistics must
            // now fit the least width.
            table->window()->resize(table->window()->minimumSizeHint().width(), 600);
            return table->window();
        });
        table->window()->resize(1280, 800);
        // Goes back from the range to the single cell that was current before the two selection
        // steps, for the panels that follow.
        if (auto* grid = table->csvMode().grid()) grid->selection().goToCell(3, 1);
        for (const char* name :
             {"csvSortDialog", "csvDeleteDuplicates", "csvCountFrequent", "csvFilterRows",
              "csvAdvancedFilterRows", "csvFilterByColumnValues", "csvEditCellValue",
              "csvNormalizeColumnCount", "csvSplitColumn", "csvCombineWithNextColumn",
              "csvInsertSequentialNumbers", "csvRemoveEmbeddedNewlines", "contextFillSeries"}) {
            // A panel closed may have left the index to catch up.
            (void)QTest::qWaitFor([table] { return table->csvIndexIsCurrent(true); }, 30000);
            runner.step(name, perform(name));
        }
        runner.step("csvConvertDelimiter", perform("csvConvertDelimiter", 0));
        // Rename Column edits the header cell in place.
        runner.step(
            "csvRenameColumn",
            [&]() -> QWidget* {
                // The steps before close every window they saw appear,
                // the table's own when a panel hid and showed it again.
                table->window()->show();
                if (auto* grid = table->csvMode().grid()) grid->selection().goToCell(3, 1);
                router.perform("csvRenameColumn");
                return table->window();
            },
            [table] {
                // The edit happens inside the window, which the step does not close, so the
                // header's editor has to be ended here.
                if (auto* grid = table->csvMode().grid()) (void)grid->endEditing(false);
            });
    }
    return report;
}

}  // namespace tavrin::test
