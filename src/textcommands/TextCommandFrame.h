#pragma once
// The frame every editing command of the Text menu runs through: which bytes
// a command works on (the selection, the whole lines it touches, the caret's
// lines or the whole document), the blocks the line filter leaves visible,
// the refusals (read-only, empty selection, the size limit, ill-formed UTF-8, a
// target the filter hides), running the pure operation at once or on the
// global queue, and applying the result as one undo step with its status
// message.
//
// The editor window owns one frame per document window and hands it a view:
// the active pane's selection, filter bits and the status bar.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "document/DocumentJobs.h"
#include "platform/MessageSeverity.h"
#include "storage/ByteRange.h"
#include "storage/FoldRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/LineVisibilityBitset.h"
#include "storage/PieceTable.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/Selection.h"
#include "storage/SnapshotReader.h"
#include "textcommands/TextOperations.h"

namespace tavrin::document {
class TavrinDocument;
struct EditOutcome;
struct PreparedEdit;
}  // namespace tavrin::document

namespace tavrin::textcommands {

// What the frame needs of the window's active pane and status bar.
class TextCommandView {
public:
    virtual ~TextCommandView() = default;
    virtual storage::Selection primarySelection() const = 0;
    virtual void clearSecondarySelections() = 0;
    virtual void setSelection(storage::Selection selection, bool resetDesiredX) = 0;
    // The interaction's edited hook, when one is set.
    virtual void edited() = 0;
    // The active pane's filter bits; null when the pane has no filter projection.
    virtual std::shared_ptr<const storage::VisibilityBits> filterBits() const = 0;
    // A status message in the colour of its severity.
    virtual void showMessage(
        const std::string& text, bool persistent, double seconds,
        platform::MessageSeverity severity = platform::MessageSeverity::neutral) = 0;
    // Takes back a persistent message (a job's "Sort Lines…" once it was
    // cancelled).
    virtual void clearMessage() {}
    // Every selection of the pane, the primary first.
    virtual std::vector<storage::Selection> selections() const { return {primarySelection()}; }
    // Installs several selections (the first is the primary).
    virtual void setSelections(const std::vector<storage::Selection>& all) {
        if (!all.empty()) setSelection(all.front(), false);
    }

    // Copy Line: the pasteboard (cleared, then the plain text) and the
    // clipboard history with the document's name as the source.
    virtual void setPasteboardText(const std::string& /*text*/) {}
    virtual void recordClipboardHistory(const std::string& /*text*/,
                                        const std::string& /*source*/) {}

    // Select Next Occurrence: the interaction's result (0 word selected,
    // 1 occurrence added, 2 nothing more, 3 look-ahead exhausted), then the
    // primary head scrolled into view with two lines of margin.
    virtual int addNextOccurrence() { return 2; }
    virtual void scrollHeadIntoView() {}

    // Narrowing: the window's filter shows only lines first...last (the
    // running filter dropped) until widened.
    virtual bool isNarrowed() const { return false; }
    virtual void narrowToLines(int64_t /*first*/, int64_t /*last*/) {}
    virtual void widen() {}

    // The window's folds (a fold's anchor line shows, the lines after it up
    // to its end are hidden): the outermost fold holding a line, every fold
    // lying within lines first...last, and folds put back after an edit
    // dropped them. No folds by default.
    virtual std::optional<storage::FoldRange> outermostFold(int64_t /*line*/) const {
        return std::nullopt;
    }
    virtual std::vector<storage::FoldRange> foldsWithin(int64_t /*first*/, int64_t /*last*/) const {
        return {};
    }
    virtual void addFolds(const std::vector<storage::FoldRange>& /*folds*/) {}
};

// The comment fields of the active pane's language.
struct CommentSyntax {
    std::vector<std::string> linePrefixes;
    std::optional<std::pair<std::string, std::string>> block;  // open, close
};

// The result of target resolution.
struct TextTarget {
    enum class Kind { single, blocks, refused };
    Kind kind = Kind::refused;
    std::vector<storage::ByteRange> ranges;  // one for single, two or more for blocks

    static TextTarget refused() { return {}; }
};

struct ReplacementPair {
    storage::ByteRange range;
    std::string text;
};

class TextCommandFrame {
public:
    // 268,435,456 bytes, named in the refusals as the byte-count formatter
    // writes it ("268.4 MB").
    static constexpr uint64_t kSizeLimit = 268'435'456;
    static constexpr double kMessageSeconds = 4.0;
    static constexpr const char* kReadOnlyMessage = "Read-Only — cannot edit";
    static constexpr const char* kSelectFirstMessage = "Select some text first";
    // "<title>: no changes": the command's result equals its target, so
    // nothing is edited (no undo step, the document stays as it was).
    static constexpr const char* kUnchangedSuffix = ": no changes";
    // Selection targets from this size on are transformed on the global
    // queue and applied when the document is still the version they read.
    static constexpr uint64_t kBackgroundThreshold = 1'048'576;

    // `sizeLimit` is kSizeLimit; tests pass a smaller one. Long
    // commands run as jobs of `jobs` (the window's, which closes before the
    // frame goes); without it, of the frame's own, listed in the
    // application's list.
    TextCommandFrame(std::shared_ptr<document::TavrinDocument> document, TextCommandView& view,
                     uint64_t sizeLimit = kSizeLimit, document::DocumentJobs* jobs = nullptr);
    uint64_t sizeLimit() const { return sizeLimit_; }
    // The limit as the refusals name it ("268.4 MB").
    std::string limitText() const;
    // Tests lower it to run small selections in the background.
    uint64_t backgroundThreshold = kBackgroundThreshold;

    document::TavrinDocument& document() const { return *document_; }
    TextCommandView& view() const { return view_; }

    // ---- Targets ----
    std::optional<storage::ByteRange> selectionByteRange(bool requireSelection);
    std::optional<storage::ByteRange> caretLinesByteRange();
    // Absent without a filter projection; else the visible blocks inside the range.
    std::optional<std::vector<storage::ByteRange>> visibleBlocks(storage::ByteRange range);
    TextTarget textTargetRange(storage::ByteRange range, std::string_view title, bool allowBlocks);
    // True when the range is well-formed UTF-8; else shows the refusal.
    bool refuseInvalidUTF8(const storage::PieceTableSnapshot& snapshot, storage::ByteRange range,
                           std::string_view title);
    // The refusal for an ill-formed byte at `at`, with its grouped line number.
    static std::string invalidUTF8Message(const storage::LineIndexSnapshot& lines, uint64_t at,
                                          std::string_view title);
    // The document's line break: "\n", "\r\n" or "\r".
    std::string lineSeparator() const;

    // ---- Applying ----
    // A result equal to the bytes it replaces is not applied: the status
    // says "<title>: no changes" instead (blocks: only the blocks whose text
    // changes are edited).
    void applyTextReplacement(storage::ByteRange range, const std::string& text,
                              std::string_view title);
    void applyBlockReplacements(const std::vector<ReplacementPair>& pairs, std::string_view title);
    // " — Ctrl+Z restores" when the outcome kept its undo entry, else the
    // too-large suffix.
    static std::string undoSuffix(const document::EditOutcome& outcome);

    // ---- Drivers ----
    using TextOperation = std::function<std::string(std::string_view)>;
    using OptionalTextOperation = std::function<std::optional<std::string>(std::string_view)>;

    void transformSelection(std::string_view title, const TextOperation& operation);
    void transformSelection(std::string_view title, std::string_view failureMessage,
                            const OptionalTextOperation& operation);
    void transformTargetLines(std::string_view title, bool requireSelection, bool caretScope,
                              bool lineCountPreserving, TextOperations::LineOperation operation);
    // For operations that only keep and reorder lines (sorts, dedupe): the
    // lines stay views into the text read from the snapshot, and a single
    // block's result is filled from the snapshot once that text is let go.
    // A stepped operation reports its progress and stops when cancelled.
    using SteppedLineOrderOperation = std::function<TextOperations::LineOrder(
        const TextOperations::LineViews&, const TextOperations::WorkSteps&)>;
    void transformTargetLines(std::string_view title, bool requireSelection, bool caretScope,
                              bool lineCountPreserving,
                              TextOperations::LineOrderOperation operation);
    void transformTargetLines(std::string_view title, bool requireSelection, bool caretScope,
                              bool lineCountPreserving, SteppedLineOrderOperation operation);
    // A reformatter's target keeps the line break it ended with.
    void formatTarget(std::string_view title, std::string_view failureMessage,
                      OptionalTextOperation formatter);

    // ---- Comments and surrounding pairs ----
    // The lines of every selection, the filter's hidden lines left out.
    std::vector<int64_t> commentTargetLines();
    // Applies sites as one undo step; without a caret every selection is
    // carried through the edits.
    void applyCommentEdits(const std::vector<storage::PieceTable::BulkEditSite>& sites,
                           int64_t weight, std::string_view title, std::string_view message,
                           std::optional<uint64_t> caret);
    // Absent syntax: the pane has no language (or the log language).
    void toggleLineComment(const std::optional<CommentSyntax>& syntax);
    void toggleBlockComment(const std::optional<CommentSyntax>& syntax);
    // Delete Surrounding Pair (no kind) or Change Surrounding Pair To (menu tag).
    void editSurroundingPair(std::optional<int64_t> tag);

    // Runs `work` over the snapshot as a job under `title` and calls
    // `report` with its result on the main thread (analyses: the result
    // stands whatever the document did meanwhile). A cancelled job reports
    // nothing and takes back the status message.
    template <typename Result>
    void runInBackground(
        std::string_view title, storage::PieceTableSnapshot snapshot,
        std::function<Result(const storage::PieceTableSnapshot&, const TextOperations::WorkSteps&)>
            work,
        std::function<void(Result)> report);

    // The jobs the frame's commands run as.
    document::DocumentJobs& jobs() const { return *jobs_; }

    // The text of a range: the bytes as stored, each ill-formed UTF-8
    // sequence replaced by U+FFFD (one copy; the drivers have refused
    // ill-formed targets already).
    static std::string readText(const storage::PieceTableSnapshot& snapshot,
                                storage::ByteRange range);

    // The text of a range in pieces of about kPieceBytes, each but the last
    // ending right after an LF, ill-formed UTF-8 replaced by U+FFFD: one
    // reused buffer instead of a copy of the whole range.
    static constexpr size_t kPieceBytes = 4'194'304;
    static void readLinePieces(const storage::PieceTableSnapshot& snapshot,
                               storage::ByteRange range,
                               const std::function<void(std::string_view, bool last)>& piece,
                               size_t pieceBytes = kPieceBytes);

    // The user's locale grouping of a line number (12,345).
    static std::string groupedNumber(int64_t value);

private:
    void showMessage(const std::string& text, bool persistent = false,
                     platform::MessageSeverity severity = platform::MessageSeverity::neutral);
    void showWarning(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    void showError(const std::string& text) {
        showMessage(text, false, platform::MessageSeverity::error);
    }
    void showRefusal(const document::EditOutcome& outcome, std::string_view title);
    void showUnchanged(std::string_view title);
    // What a command's work hands back to the main thread: a step that
    // shows what it found (a failure, a refusal, an analysis), or one that
    // edits the document, which runs only while the document still has the
    // text the work read (else "<title> cancelled — document changed").
    struct Step {
        std::function<void()> apply;
        bool edits = false;

        Step() = default;
        template <class F>
        requires std::is_invocable_v<F&> Step(F f) : apply(std::move(f)) {}
        template <class F>
        static Step edit(F f) {
            Step step(std::move(f));
            step.edits = true;
            return step;
        }
    };
    // Runs `work` as the job `title`; the step it returns runs when the
    // job ends uncancelled with its window open (see Step; `options` may
    // take the document's version check off, or name the snapshot read).
    using Work = std::function<Step(const TextOperations::WorkSteps&)>;
    void dispatch(std::string_view title, Work work, document::JobOptions options = {});
    // The options of a job that edits the document from `snapshot`.
    static document::JobOptions editingFrom(const storage::DocumentSnapshot& snapshot);
    void transformSelectionInBackground(std::string_view title, std::string_view failureMessage,
                                        const OptionalTextOperation& operation,
                                        const storage::DocumentSnapshot& whole, uint64_t generation,
                                        const TextTarget& target);
    // Applies a replacement prepared on the worker (the main thread only
    // splices); "<title> cancelled — document changed" when the document
    // moved on since it was read.
    void applyPreparedReplacement(document::PreparedEdit& edit, std::string_view title);
    // The step of a single-block result made on the worker: the prepared
    // replacement, or "<title>: no changes" when it equals the block.
    Step replacementStep(const storage::PieceTableSnapshot& snapshot,
                         const storage::LineIndexSnapshot& lines, uint64_t generation,
                         storage::ByteRange block, std::string text, const std::string& title);
    void finishReplacement(uint64_t at, const document::EditOutcome& outcome,
                           std::string_view title);
    // The new texts of the target's blocks from their old texts (which it
    // may take) and the document's line break; nothing when the line count
    // across blocks changed. `reread(block, offset, out)` reads a block's
    // bytes from the snapshot again (fewer when the file lost them on disk).
    using BlockReader = std::function<size_t(size_t block, uint64_t offset, std::span<uint8_t>)>;
    using BlockTransform = std::function<std::optional<std::vector<std::string>>(
        std::vector<std::string>& texts, std::string_view separator, const BlockReader& reread,
        const TextOperations::WorkSteps& steps)>;
    void transformTargetBlocks(std::string_view title, bool requireSelection, bool caretScope,
                               bool lineCountPreserving, BlockTransform transform);
    void applyLinesResult(std::string_view title, const std::vector<storage::ByteRange>& blocks,
                          std::optional<std::vector<std::string>> result);

    std::shared_ptr<document::TavrinDocument> document_;
    TextCommandView& view_;
    uint64_t sizeLimit_;
    // Declared last: the frame's own jobs close first when it goes.
    std::unique_ptr<document::DocumentJobs> ownJobs_;
    document::DocumentJobs* jobs_;
};

template <typename Result>
void TextCommandFrame::runInBackground(
    std::string_view title, storage::PieceTableSnapshot snapshot,
    std::function<Result(const storage::PieceTableSnapshot&, const TextOperations::WorkSteps&)>
        work,
    std::function<void(Result)> report) {
    document::JobOptions options;
    options.keepsAfterChanges = true;
    dispatch(
        title,
        [snapshot = std::move(snapshot), work = std::move(work),
         report = std::move(report)](const TextOperations::WorkSteps& steps) mutable -> Step {
            auto result = std::make_shared<Result>(work(snapshot, steps));
            return [report = std::move(report), result] { report(std::move(*result)); };
        },
        std::move(options));
}

}  // namespace tavrin::textcommands
