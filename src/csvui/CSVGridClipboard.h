#pragma once
// The grid's clipboard and fills. Copy puts records (the file's bytes),
// columns and cell ranges (tab-separated values) on the clipboard; paste
// parses the clipboard's text and places it from the selection. Every fill
// (Fill Down/Up/Right/Left, the automatic fill down, the fill-handle drag,
// the post-fill menu and Fill Series) is planned here from seed cells and
// leaves as one set of cell edits through the grid host's setCells request.
// The system clipboard, the alerts and the Fill Series panel are its
// presenter's (Qt's unless set).

#include <QRectF>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv/CSVField.h"
#include "csv/fill/FillModel.h"
#include "csvui/CSVGridPresenter.h"
#include "csvui/GridCell.h"

namespace tavrin::csvui {

class CSVGridView;

// What the post-fill menu redoes in another mode: the fill's source and
// target and the mode it was made in.
struct PostFillContext {
    ClosedRange sourceRows;
    ClosedRange sourceCols;
    CellRect target;
    csv::FillMode mode;
};

class CSVGridClipboard {
public:
    explicit CSVGridClipboard(CSVGridView& grid) : grid_(grid) {}
    CSVGridClipboard(const CSVGridClipboard&) = delete;
    CSVGridClipboard& operator=(const CSVGridClipboard&) = delete;

    // The clipboard, alerts and Fill Series panel the grid uses (Qt's
    // unless set; null sets Qt's again).
    void setPresenter(std::shared_ptr<CSVGridPresenter> presenter);
    CSVGridPresenter& presenter() const { return *presenter_; }

    // ---- Copy and paste ----
    // The table's delimiter, which pasted lines without tabs are split on
    // (none: the table has none yet).
    void setSpillDelimiter(std::optional<uint8_t> delimiter) { spillDelimiter_ = delimiter; }
    void copy();
    void paste();
    void pasteText(const std::string& text);
    void putOnPasteboard(const std::string& text);
    static std::vector<std::vector<std::string>> parsePastedText(std::string text,
                                                                 std::optional<uint8_t> delimiter,
                                                                 bool tableIsEmpty);
    static std::vector<std::vector<std::string>> decodePastedRows(
        const std::vector<std::string>& lines,
        const std::vector<std::vector<csv::CSVField>>& fields);
    std::vector<CellEdit> cellEdits(ClosedRange displayRows, ClosedRange cols,
                                    const std::string& value) const;
    static constexpr uint64_t kClipboardQuestionBytes = 104'857'600;
    static constexpr uint64_t kClipboardRefusalBytes = 2'147'483'648;

    // ---- Fills ----
    struct FillOutcome {
        std::vector<CellEdit> edits;
        int64_t changed = 0;
    };
    std::vector<std::string> columnSeeds(ClosedRange displayRows, int64_t column);
    std::vector<std::string> rowSeeds(int64_t displayRow, ClosedRange cols);
    std::expected<FillOutcome, csv::FillError> planFill(ClosedRange sourceRows,
                                                        ClosedRange sourceCols,
                                                        ClosedRange targetRows,
                                                        ClosedRange targetCols,
                                                        csv::FillDirection direction,
                                                        const csv::FillMode& mode, bool emptyOnly);
    std::optional<int64_t> autoFillExtent(int64_t lastRow, ClosedRange cols);
    void autoExtentFillDown(ClosedRange rows, ClosedRange cols, const csv::FillMode& mode);
    // Fill Down, Up, Right, Left of the context menu.
    void fillCommand(csv::FillDirection direction);
    void fillSeries();
    void showCantFillAlert(const csv::FillError& error);
    void updateFillPreviewSummary(ClosedRange sourceRows, ClosedRange sourceCols);
    void showPostFillMenu(const QRectF& button);
    void postFillModePicked(int index, const std::string& title);
    void postFillSeriesPicked();

    // ---- The fill handle's drag (driven by the mouse, which holds its
    // source cells) ----
    void startFillDrag(CellRect source);
    void updateFillDrag(CellRect source, int64_t displayRow, int64_t column);
    void finishFillDrag(CellRect source, bool alt);
    // The drag ended without a fill: the preview goes.
    void cancelFillDrag();

    // ---- Fill state (drawn by the painter) ----
    // The cells the drag would fill, and the badge saying how.
    const std::optional<CellRect>& fillPreview() const { return fillPreview_; }
    const std::optional<std::string>& fillPreviewSummary() const { return fillPreviewSummary_; }
    // The last fill, which the post-fill button's menu redoes in another
    // mode; forgotten (the button goes) on the next press or row change.
    const std::optional<PostFillContext>& postFillContext() const { return postFillContext_; }
    void forgetPostFill() { postFillContext_.reset(); }

private:
    int presentAlert(const std::string& message, const std::string& info,
                     const std::vector<std::string>& buttons);
    bool clipboardSizeAllowed(uint64_t bytes);
    bool confirmReplacing(int64_t changed);
    bool applyFill(const std::expected<FillOutcome, csv::FillError>& outcome, CellRect target,
                   const std::string& actionName);
    static std::optional<csv::FillDirection> fillDirection(const CellRect& source,
                                                           const CellRect& target);

    CSVGridView& grid_;
    std::optional<uint8_t> spillDelimiter_;
    std::optional<CellRect> fillPreview_;
    std::optional<std::string> fillPreviewSummary_;
    std::optional<PostFillContext> postFillContext_;
    std::shared_ptr<CSVGridPresenter> presenter_ = std::make_shared<CSVGridPresenter>();
};

}  // namespace tavrin::csvui
