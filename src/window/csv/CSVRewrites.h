#pragma once
// The CSV menu's whole-table rewrites in a window: Convert Delimiter, Quote
// All Cells, Remove Unnecessary Quotes and Normalize Column Count through one
// frame (in place as one edit up to the in-place limit, past it streamed to
// a new document when the user agrees), Extract Column (always streamed),
// Transpose (a small table, built off the main thread) and Convert
// Fixed-Width to Columns (the text view's lines to a new delimited file).
// The column edits that rewrite every row use the same frame. Every walk
// reads a snapshot and a frozen view of the record index; an in-place result
// is dropped when the text changed meanwhile. Owned by the window's CSV
// mode; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVTransformer.h"
#include "csvcommands/Rewrites.h"
#include "platform/ActionSpec.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::storage {
class DocumentSnapshot;
}

namespace tavrin::window {

class CSVActionRegistrar;
class CSVWindowMode;

class CSVRewrites {
public:
    CSVRewrites(CSVWindowMode& mode, WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                WindowShell& shell);
    ~CSVRewrites();
    CSVRewrites(const CSVRewrites&) = delete;
    CSVRewrites& operator=(const CSVRewrites&) = delete;

    struct RewriteRequest {
        std::string title;
        // None: the current delimiter.
        std::optional<csv::CSVDelimiter> outputDelimiter;
        bool forceQuotes = false;
        bool includeCountMismatched = false;
        // Runs after a successful in-place apply (not after a stream).
        std::function<void()> completion;
        csv::CSVTransformer::Transform transform;
    };
    // Delimiter conversions applied in place, so that undo and redo bring
    // the delimiter back with the text (matched by the texts' lengths).
    struct DelimiterSwap {
        csv::CSVDelimiter before;
        csv::CSVDelimiter after;
        uint64_t lengthBefore = 0;
        uint64_t lengthAfter = 0;
    };
    const std::vector<DelimiterSwap>& delimiterSwaps() const { return delimiterSwaps_; }

    // The commands' names (Convert Delimiter's items differ by their tag:
    // the target delimiter's byte, 0 for Custom).
    static constexpr std::string_view kConvertDelimiterAction = "csvConvertDelimiter:";
    static constexpr std::string_view kQuoteAllCellsAction = "csvQuoteAllCells:";
    static constexpr std::string_view kRemoveUnnecessaryQuotesAction =
        "csvRemoveUnnecessaryQuotes:";
    static constexpr std::string_view kNormalizeColumnCountAction = "csvNormalizeColumnCount:";
    static constexpr std::string_view kTransposeAction = "csvTranspose:";
    static constexpr std::string_view kExtractColumnAction = "csvExtractColumn:";
    static constexpr std::string_view kConvertFixedWidthAction = "csvConvertFixedWidth:";
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    // Registers each command with its state for the CSV menu (Transpose
    // also says when the table is too large for it) and its run.
    static void registerActions(CSVActionRegistrar& registrar);
    // Transpose's tooltip past its cell limit.
    static const std::string& transposeLimitToolTip();
    // Every clean row through the transform: in place as one edit up to the
    // in-place limit, past it streamed to a new document when the user agrees.
    void runCSVRewrite(RewriteRequest request);
    void convertDelimiter(int tag);
    void quoteAllCells();
    void removeUnnecessaryQuotes();
    void normalizeColumnCount();
    void extractColumn();
    void transpose();
    void convertFixedWidth();

private:
    // Writes the rewritten table to "<base> (<label>) <stamp>.<ext>" as the
    // window's job `title`; `done` gets the file (none on failure) and its
    // display name.
    void streamRewrite(
        std::string title, std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
        std::shared_ptr<const storage::DocumentSnapshot> snapshot,
        csv::CSVTransformer::Options options, csv::CSVTransformer::Transform transform,
        std::string label,
        std::function<void(const std::optional<csvcommands::StreamedRewrite>&, const std::string&)>
            done);

    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    std::vector<DelimiterSwap> delimiterSwaps_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
