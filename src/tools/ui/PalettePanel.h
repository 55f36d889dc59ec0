#pragma once
// The floating picker of the command palette, quick open, the clipboard
// history and word completion: a frameless tool window with rounded corners
// holding a query field, a separator and a one-column list. Typing narrows
// the list, Up and Down move the selection (clamped), Return chooses,
// Escape closes, a click on a row chooses it. A chosen item runs on the next
// turn of the main loop, after the panel has closed and focus went back to
// the window that had it.

#include <QAbstractListModel>
#include <QFont>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace tavrin::tools::ui {

// One row: a primary text and an optional secondary one, drawn smaller and
// dimmer after it, and what choosing the row does (Alt+Return runs the
// alternative when there is one).
struct PickerItem {
    QString primary;
    QString secondary;
    std::function<void()> perform;
    std::function<void()> performAlternative;
    // The secondary text made when the row is first drawn (costly texts).
    std::function<QString()> secondaryProvider;
    // The picker's own reference to the candidate.
    int64_t index = -1;
};

struct PickerLayout {
    QSize size;
    int cornerRadius = 12;
    QFont queryFont;
    int fieldTop = 14;      // query field below the top edge
    int fieldSide = 16;     // and from the side edges
    int separatorGap = 12;  // from the field to the separator
    int rowHeight = 30;
    QFont rowFont;

    // The command palette and quick open: 580 × 420.
    static PickerLayout standard();
    // The completion popup: 360 × 220, monospaced.
    static PickerLayout compact();
};

// The list's rows, vertically centred in rows taller than their text.
class CenteredPaletteDelegate : public QStyledItemDelegate {
public:
    CenteredPaletteDelegate(int rowHeight, QFont font, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int rowHeight_;
    QFont font_;
};

class PickerModel : public QAbstractListModel {
public:
    static constexpr int kSecondaryRole = Qt::UserRole + 1;
    using QAbstractListModel::QAbstractListModel;
    void setItems(std::vector<PickerItem> items);
    const std::vector<PickerItem>& items() const { return items_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    mutable std::vector<PickerItem> items_;
};

class PalettePanel : public QWidget {
    Q_OBJECT
public:
    explicit PalettePanel(const PickerLayout& layout, QWidget* parent = nullptr);

    QLineEdit* queryField() const { return queryField_; }
    QListView* listView() const { return listView_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int cornerRadius_;
    QLineEdit* queryField_;
    QListView* listView_;
};

// The controller pattern every picker follows. The candidates are rebuilt at
// every showing; the filter turns them and the query into the rows shown.
class PickerController : public QObject {
    Q_OBJECT
public:
    using Candidates = std::function<std::vector<PickerItem>()>;
    using Filter = std::function<std::vector<PickerItem>(const std::vector<PickerItem>& all,
                                                         const QString& query)>;

    PickerController(const PickerLayout& layout, Candidates candidates, Filter filter = {},
                     QObject* parent = nullptr);
    ~PickerController() override;

    // Rows ordered by fuzzy score (best first, ties in candidate order);
    // all rows, in order, for an empty query.
    static std::vector<PickerItem> fuzzyFilter(const std::vector<PickerItem>& all,
                                               const QString& query);
    // Where a panel of `size` goes: centred horizontally on the reference
    // rectangle and 80 px above its vertical centre.
    static QPoint placement(const QRect& reference, QSize size);
    static constexpr int kRiseAboveCentre = 80;
    // The origin nearest to `origin` at which a panel of `size` lies inside
    // `area` (a screen's available area); a panel larger than the area
    // keeps its top-left corner, and with it the query field, inside.
    static QPoint keptInside(QPoint origin, QSize size, const QRect& area);

    PalettePanel* panel() const { return panel_; }
    bool isVisible() const;
    const std::vector<PickerItem>& allItems() const { return allItems_; }
    const std::vector<PickerItem>& filtered() const { return model_->items(); }
    int selectedRow() const;

    // Rebuilds the candidates, sets the query (empty unless given), filters,
    // places the panel over the active window and gives the field focus.
    void show(const QString& query = {});
    // Does ahead, while the picker is hidden, what its first showing would
    // otherwise do on the spot: styles and lays out the panel, makes its
    // window and draws it once off screen with the rows it would show now,
    // below `sampleRows` (rows the history or the document may hold later),
    // which loads its fonts and their glyphs and makes the rows' costly
    // texts. The panel stays hidden and empty; the next show() is the same
    // as without it.
    void prepare(std::vector<PickerItem> sampleRows = {});
    // Shows the picker, or closes it when it is visible.
    void toggle();
    void refilter();
    void moveSelection(int step);
    // Chooses the selected row: closes and runs the row on the next turn of
    // the main loop. With no selected row nothing happens and it stays open.
    void chooseSelected(bool alternative = false);
    void close();

    // Tab chooses like Return (the completion popup).
    void setTabChooses(bool on) { tabChooses_ = on; }
    // Where the panel goes at show(); by default over the active window.
    void setPlacement(std::function<QPoint(QSize)> placement) { placement_ = std::move(placement); }

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The application went inactive or active again: the panel hides while
    // it is inactive and comes back with it.
    void applicationStateChanged(Qt::ApplicationState state);

private:
    void rowClicked(const QModelIndex& index);
    QPoint defaultPlacement(QSize size) const;
    void selectRow(int row);

    QPointer<PalettePanel> panel_;
    PickerModel* model_;
    Candidates candidates_;
    Filter filter_;
    std::vector<PickerItem> allItems_;
    std::function<QPoint(QSize)> placement_;
    bool tabChooses_ = false;
    bool hiddenWhileInactive_ = false;
};

}  // namespace tavrin::tools::ui
