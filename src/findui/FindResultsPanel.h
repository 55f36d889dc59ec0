#pragma once
// The strip under the editor panes that lists a whole-file search, one row
// per match with its line number and its line text with the match
// highlighted; or the filter hits found outside a loaded slice. Rows are
// built lazily and kept per row, so scrolling a list of millions of matches
// reads only the lines that show. The panel holds no search logic: the
// window writes the results into it and answers its requests through
// FindResultsPanelDelegate. Main thread only, except the sort keys.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "findui/FindController.h"
#include "findui/FindResultsWork.h"
#include "search/FilterEngine.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::findui {

class FindResultsPanel;
class FindResultsModel;

class FindResultsPanelDelegate {
public:
    virtual ~FindResultsPanelDelegate() = default;
    virtual void findResultsPanelDidSelectMatch(FindResultsPanel& panel, int64_t index) = 0;
    virtual void findResultsPanelDidSelectOutOfSliceHit(FindResultsPanel& panel, int64_t row) = 0;
    virtual void findResultsPanelRequestedGrouping(FindResultsPanel& panel, bool byColumn) = 0;
    // Orders the rows by matched text off the main thread, answering with
    // sortDidEnd(panel.sortGeneration(), panel.matches, order).
    virtual void findResultsPanelRequestedSortByMatchText(FindResultsPanel& panel) = 0;
    virtual void findResultsPanelRequestedFilterToMatches(FindResultsPanel& panel) = 0;
    virtual void findResultsPanelRequestedExport(FindResultsPanel& panel) = 0;
    virtual void findResultsPanelRequestedRerun(FindResultsPanel& panel) = 0;
    virtual void findResultsPanelRequestedClose(FindResultsPanel& panel) = 0;
};

class FindResultsPanel : public QWidget {
public:
    enum class Content { searchMatches, outOfSliceFilter };
    struct DisplayRow {
        bool isGroup = false;
        std::string title;   // group rows
        int64_t count = 0;   // group rows
        int64_t index = -1;  // match rows
    };
    // A row of the table as the cells show it (for the view and tests).
    struct RowText {
        std::string line;
        std::string context;
        // The highlighted match in `context`, in UTF-16 units; none when
        // the match does not fit the shown text.
        std::optional<std::pair<int, int>> highlight;
        bool isGroup = false;
    };

    explicit FindResultsPanel(std::weak_ptr<document::TavrinDocument> document,
                              QWidget* parent = nullptr);
    ~FindResultsPanel() override;

    void setDelegate(std::weak_ptr<FindResultsPanelDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    // ---- State the window writes ----
    Content content = Content::searchMatches;
    MatchList matches;
    std::optional<int64_t> currentMatchIndex;
    uint64_t snapshotVersion = 0;
    bool isStale = false;
    bool canGroupByCapture = false;
    bool canGroupByColumn = false;
    std::vector<search::OutOfSliceMatch> outOfSliceMatches;
    int64_t outOfSliceTotal = 0;
    const std::optional<std::vector<DisplayRow>>& displayRows() const { return displayRows_; }
    const std::optional<std::vector<int64_t>>& sortOrder() const { return sortOrder_; }
    uint64_t sortGeneration() const { return sortGeneration_; }

    // Installs a new match list: grouping and sort dropped, pop-ups reset,
    // caches emptied, table reloaded.
    void resetList(MatchList list);
    void showOutOfSlice(std::vector<search::OutOfSliceMatch> hits, int64_t total);
    void noteSnapshotVersion(uint64_t version);
    // Groups of the list the panel shows (none: the flat list). Positions
    // outside the current list are ignored.
    void setGroups(std::optional<std::vector<ResultGroup>> groups);
    void applySortOrder(std::optional<std::vector<int64_t>> order);
    void updateHeader();
    void updateToolbarEnabling();
    // Selects the current match's row (only in the flat document order) or
    // nothing.
    void selectCurrentRow();
    // Empties the row caches and reloads the table.
    void reloadRows();

    // ---- Rows ----
    int64_t rowCount() const;
    // The match a row shows; none for group rows and rows past the end.
    std::optional<int64_t> matchAtRow(int64_t row) const;
    RowText rowText(int64_t row);
    void rowClicked(int64_t row);
    // Sorts by matched text (item 1 of the sort pop-up): the delegate runs
    // the work and answers with sortDidEnd.
    void sortByMatchText();
    // The order of `list` for the sort of `generation`, or none when it was
    // cancelled; an answer for an older sort or another list is dropped.
    void sortDidEnd(uint64_t generation, const MatchList& list,
                    std::optional<std::vector<int64_t>> order);

    // ---- Controls (for the window and tests) ----
    QLabel* headerLabel() const { return headerLabel_; }
    QLabel* staleLabel() const { return staleLabel_; }
    QPushButton* rerunButton() const { return rerunButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QComboBox* groupPopup() const { return groupPopup_; }
    QComboBox* sortPopup() const { return sortPopup_; }
    QPushButton* filterToButton() const { return filterToButton_; }
    QPushButton* exportButton() const { return exportButton_; }
    QTableView* tableView() const { return tableView_; }
    size_t cachedRowCount() const { return contextCache_.size(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildLayout();
    void groupChanged(int item);
    void sortChanged(int item);
    template <typename Call>
    void toDelegate(Call&& call);

    std::weak_ptr<document::TavrinDocument> document_;
    std::weak_ptr<FindResultsPanelDelegate> delegate_;
    std::optional<std::vector<DisplayRow>> displayRows_;
    std::optional<std::vector<int64_t>> sortOrder_;
    std::unordered_map<int64_t, RowText> contextCache_;
    std::unordered_map<int64_t, std::string> lineTextCache_;
    uint64_t sortGeneration_ = 0;
    bool settingPopups_ = false;

    QLabel* headerLabel_ = nullptr;
    QLabel* staleLabel_ = nullptr;
    QPushButton* rerunButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QComboBox* groupPopup_ = nullptr;
    QComboBox* sortPopup_ = nullptr;
    QPushButton* filterToButton_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QTableView* tableView_ = nullptr;
    FindResultsModel* model_ = nullptr;
};

}  // namespace tavrin::findui
