/*
 * Takes a text command from the selection to an edit of the document. A command settles a byte
 * range, leaves out lines the filter hides, and computes replacement text, either at once or in a
 * job that reads a snapshot. The job hands back a Step, whose closure runs on the main thread; a
 * Step that edits is given up with a warning if the document changed meanwhile. Results equal to
 * their source are reported without an edit. Comment and pair commands instead plan small edit
 * sites and apply them directly, carrying the selections along.
 */
#include "textcommands/TextCommandFrame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Jobs.h"
#include "storage/BackgroundRelease.h"
#include "storage/HugePages.h"
#include "storage/Utf8Validator.h"
#include "textcommands/BracketMatching.h"
#include "textcommands/CommentToggler.h"
#include "textcommands/UnicodeText.h"

namespace tavrin::textcommands {

using storage::ByteRange;
using storage::Selection;

namespace {

// The head may lie before the anchor when the selection was made backwards, so neither end can be
// used as the lower one unchecked.
uint64_t lowerOf(Selection s) {
    return std::min(s.anchor, s.head);
}
uint64_t upperOf(Selection s) {
    return std::max(s.anchor, s.head);
}

// The first line at or after `from` whose bit equals `visible`; absent when
// none before `count`.
std::optional<int64_t> nextWithBit(const storage::VisibilityBits& bits, int64_t from, bool visible,
                                   int64_t count) {
    if (from < 0) from = 0;
    if (from >= count) return std::nullopt;
    const auto line = bits.nextLineWithBit(from, visible);
    // The bits may cover more lines than `count`; a hit beyond it counts as none.
    if (line) return *line < count ? line : std::nullopt;
    // Past the bits every line reads as hidden.
    if (!visible && std::max(from, bits.lineCount()) < count)
        return std::max(from, bits.lineCount());
    return std::nullopt;
}

// A prepared edit shared by the worker's closure and the main thread's; its
// buffers (hundreds of megabytes for a large target) are freed off the main
// thread when it is dropped unapplied or after the document took them.
std::shared_ptr<document::PreparedEdit> holdPrepared(document::PreparedEdit edit) {
    return {new document::PreparedEdit(std::move(edit)), [](document::PreparedEdit* held) {
                // Read before the move below, which empties the edit and with it the size to
                // report.
                const size_t bytes = held->heldBytes();
                storage::releaseInBackground(std::move(*held), bytes);
                delete held;
            }};
}

// The replacement of `range` by `text` made ready for the document on this
// worker. The line index's storage gets the room for the lines it adds here
// too: millions of new lines (a formatted JSON file) would otherwise fault in
// a fresh array on the main thread when the edit is applied.
std::shared_ptr<document::PreparedEdit> prepareOnWorker(const storage::PieceTableSnapshot& snapshot,
                                                        const storage::LineIndexSnapshot& lines,
                                                        uint64_t generation, ByteRange range,
                                                        std::string text) {
    auto prepared =
        holdPrepared(document::PreparedEdit::make(snapshot, generation, range, std::move(text)));
    // Line starts the new text brings less the terminators that go with the old: 10 new against 4
    // removed leaves room to make for 6. A replacement that adds no lines needs no room.
    const int64_t added = static_cast<int64_t>(prepared->insert.relativeLineStarts.size()) -
                          prepared->removedTerminators;
    if (added > 0 && lines.storage) lines.storage->prepareToGrow(lines.storage->count() + added);
    return prepared;
}

// The offset of the first ill-formed UTF-8 sequence in `bytes`, which were
// read from document offset `at`: the offset PieceTableSnapshot::scanBytes
// gives for the same bytes. Runs of ASCII between sequences are skipped a
// word at a time.
std::optional<uint64_t> firstIllFormed(std::string_view bytes, uint64_t at) {
    storage::Utf8Validator validator;
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Words are skipped between sequences, not inside one: jumping over ASCII while a sequence
        // is open would hide that it was cut short.
        if (!validator.isOpen()) {
            uint64_t word = 0;
            while (i + sizeof word <= n) {
                std::memcpy(&word, bytes.data() + i, sizeof word);
                // The mask picks the top bit of each of the eight bytes; if none is set, all eight
                // are ASCII and can be passed over together.
                if (word & 0x8080808080808080ULL) break;
                i += sizeof word;
            }
            if (i >= n) break;
        }
        if (auto bad = validator.feed(static_cast<uint8_t>(bytes[i]), at + i)) return bad;
        ++i;
    }
    // A sequence still open at the end of the bytes is ill-formed too, and is reported at its
    // first byte.
    if (validator.isOpen()) return validator.openStart();
    return std::nullopt;
}

// Whether `text` is exactly the bytes of `range` in the snapshot, read a
// chunk at a time (a different length answers at once; a read that comes
// short counts as a difference).
bool sameBytes(const storage::PieceTableSnapshot& snapshot, ByteRange range,
               std::string_view text) {
    // Also makes the indexing of `text` below valid, since both lengths are known to match. Two
    // empty ranges are equal without a read.
    if (range.count() != text.size()) return false;
    constexpr uint64_t kChunk = 1'048'576;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kChunk, range.count())));
    for (uint64_t at = range.lower; at < range.upper; at += kChunk) {
        const uint64_t end = std::min(range.upper, at + kChunk);
        const auto n = static_cast<size_t>(end - at);
        if (snapshot.copyBytes({at, end}, buffer.data()) != n) return false;
        if (std::memcmp(buffer.data(), text.data() + (at - range.lower), n) != 0) return false;
    }
    return true;
}

// A block's bytes read on a worker: the text, or where it first stops
// being well-formed UTF-8 (then the text is not used).
struct ScannedBlock {
    std::string text;
    std::optional<uint64_t> illFormedAt;
};

// One read of a range into huge pages where the system gives them, by
// several threads when it is large, and one scan of the copy: a scan of the
// snapshot followed by a separate read would pass over the pieces twice.
// A read that comes short (bytes the file lost on disk) ends the text there.
ScannedBlock readAndScan(const storage::PieceTableSnapshot& snapshot, ByteRange range) {
    ScannedBlock block;
    // The range is cut to the snapshot, and one that lies wholly past its end gives an empty block
    // without an error.
    const uint64_t upper = std::min(range.upper, snapshot.totalLength);
    if (upper <= range.lower) return block;
    const auto size = static_cast<size_t>(upper - range.lower);
    // Fills the string without zeroing it first; the count that fillInParts returns becomes its
    // length, which is how a short read shortens the text.
    block.text.resize_and_overwrite(size, [&](char* data, size_t) {
        return storage::fillInParts(
            reinterpret_cast<uint8_t*>(data), size, [&](uint8_t* bytes, size_t from, size_t to) {
                // The parts are offsets from the start of the block, so `range.lower` is added for
                // the document and `from` alone for the buffer.
                return snapshot.copyBytes({range.lower + from, range.lower + to}, bytes + from);
            });
    });
    block.illFormedAt = firstIllFormed(block.text, range.lower);
    return block;
}

// The line break that ends a text ("\r\n", "\n" or "\r"), empty when it
// ends otherwise. A reformatted target keeps it: the formatters end their
// text without one, and losing it would join the target's last line to the
// next, or drop the document's final line break.
std::string_view trailingLineBreak(std::string_view text) {
    // Tested before the single characters, because "\r\n" also ends with '\n' and would lose its
    // CR. The result points into `text` and is valid as long as that is.
    if (text.ends_with("\r\n")) return text.substr(text.size() - 2);
    if (text.ends_with('\n') || text.ends_with('\r')) return text.substr(text.size() - 1);
    return {};
}

}  // namespace

TextCommandFrame::TextCommandFrame(std::shared_ptr<document::TavrinDocument> document,
                                   TextCommandView& view, uint64_t sizeLimit,
                                   document::DocumentJobs* jobs)
    : document_(std::move(document)), view_(view), sizeLimit_(sizeLimit), jobs_(jobs) {
    // Without a runner from the caller the frame makes its own. Its warning callback holds `this`,
    // so the runner must not outlive the frame.
    if (!jobs_) {
        ownJobs_ = std::make_unique<document::DocumentJobs>(
            document_, nullptr, [this](const std::string& text) { showWarning(text); });
        jobs_ = ownJobs_.get();
    }
}

std::string TextCommandFrame::limitText() const {
    return platform::formatByteCount(sizeLimit_);
}

std::string TextCommandFrame::groupedNumber(int64_t value) {
    return platform::formatGroupedInteger(value);
}

void TextCommandFrame::showMessage(const std::string& text, bool persistent,
                                   platform::MessageSeverity severity) {
    view_.showMessage(text, persistent, kMessageSeconds, severity);
}

// Reads a range as well-formed text, repairing bytes that aren't. Commands that write their result
// back check the range for ill-formed bytes first, as writing repaired text would change bytes the
// user didn't touch.
std::string TextCommandFrame::readText(const storage::PieceTableSnapshot& snapshot,
                                       ByteRange range) {
    const uint64_t upper = std::min(range.upper, snapshot.totalLength);
    // Guards the unsigned subtraction below, which would wrap for a range past the end.
    if (upper <= range.lower) return {};
    std::string text;
    size_t n = 0;
    text.resize_and_overwrite(static_cast<size_t>(upper - range.lower), [&](char* data, size_t) {
        n = snapshot.copyBytes({range.lower, upper}, reinterpret_cast<uint8_t*>(data));
        return n;
    });
    // Only the part from the first ill-formed sequence on is rebuilt.
    const auto bad = snapshot.scanBytes({range.lower, range.lower + n});
    if (!bad) return text;
    // scanBytes answers with a document offset, so the start of the range is taken off to index
    // the string. Everything before it is already well-formed and stays in place.
    const size_t at = static_cast<size_t>(*bad - range.lower);
    std::string repaired = unicode::repairUtf8(std::string_view(text).substr(at));
    text.resize(at);
    text += repaired;
    return text;
}

// Hands the range over in pieces that end after an LF, so no line and no "\r\n" is split, as
// WordCounter::add needs. With 8 bytes a piece, "ab\ncd\nef" followed by more text gives
// "ab\ncd\n" and carries "ef" into the next read. `last` is true once, in the final call, which
// comes even for an empty range. The view is valid during the call, since the buffer is used
// again.
void TextCommandFrame::readLinePieces(const storage::PieceTableSnapshot& snapshot, ByteRange range,
                                      const std::function<void(std::string_view, bool last)>& piece,
                                      size_t pieceBytes) {
    const uint64_t upper = std::min(range.upper, snapshot.totalLength);
    std::string buffer;
    size_t held = 0;
    uint64_t at = std::min(range.lower, upper);
    for (;;) {
        if (at < upper) {
            const auto wanted = static_cast<size_t>(std::min<uint64_t>(pieceBytes, upper - at));
            // `held` bytes are left from the round before, so the buffer grows when a line is
            // longer than a piece and new bytes go behind them.
            if (buffer.size() < held + wanted) buffer.resize(held + wanted);
            const size_t got = snapshot.copyBytes({at, at + wanted},
                                                  reinterpret_cast<uint8_t*>(buffer.data()) + held);
            held += got;
            at = got == 0 ? upper : at + got;  // a short read ends the text
        }
        const bool end = at >= upper;
        const std::string_view view(buffer.data(), held);
        size_t cut = held;
        if (!end) {
            const size_t lf = view.rfind('\n');
            // Nothing can be handed over yet; the next round reads more behind the bytes held.
            if (lf == std::string_view::npos) continue;  // a line longer than a piece
            cut = lf + 1;
        }
        const std::string_view text = view.substr(0, cut);
        // ASCII needs no repair, so such a piece is passed straight from the buffer without a
        // copy.
        const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
        if (ascii)
            piece(text, end);
        else
            piece(unicode::repairUtf8(text), end);
        if (end) return;
        // The two areas can overlap when the remainder is longer than the part handed over, so
        // memcpy would not do.
        std::memmove(buffer.data(), buffer.data() + cut, held - cut);
        held -= cut;
    }
}

std::string TextCommandFrame::lineSeparator() const {
    return std::string(storage::lineEndingBytes(document_->lineEnding()));
}

// Widens a selection to whole lines; a caret stands for the whole document unless the command
// insists on a selection. Returns nothing after the warning, and also, without a message, for an
// empty document.
std::optional<ByteRange> TextCommandFrame::selectionByteRange(bool requireSelection) {
    const Selection sel = view_.primarySelection();
    const uint64_t lo = lowerOf(sel);
    const uint64_t hi = upperOf(sel);
    const auto snap = document_->snapshot();
    const uint64_t length = snap.pieces().totalLength;
    if (lo == hi) {
        if (requireSelection) {
            showWarning(kSelectFirstMessage);
            return std::nullopt;
        }
        if (length == 0) return std::nullopt;
        return ByteRange{0, length};
    }
    const auto& lines = snap.lines();
    const int64_t count = lines.lineCount();
    const auto first = count >= 1 ? lines.line(lo) : std::nullopt;
    // When the index can't place the start of the selection on a line, the selection is used as it
    // stands.
    if (!first) return ByteRange{lo, hi};
    int64_t last = lines.line(hi - 1).value_or(*first);
    last = std::min(last, count - 1);
    const auto start = lines.lineStart(*first);
    if (!start) return ByteRange{lo, hi};
    const uint64_t end = lines.lineEnd(last).value_or(length);
    return ByteRange{*start, end};
}

// Unlike selectionByteRange, a caret stands for its own line here, and there is no message when
// nothing is found.
std::optional<ByteRange> TextCommandFrame::caretLinesByteRange() {
    const Selection sel = view_.primarySelection();
    const uint64_t lo = lowerOf(sel);
    const uint64_t hi = upperOf(sel);
    const auto snap = document_->snapshot();
    const auto& lines = snap.lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return std::nullopt;
    const uint64_t length = snap.pieces().totalLength;
    // An offset the index can't place, or one past its lines, falls back to the last line.
    int64_t first = std::min(lines.line(lo).value_or(count - 1), count - 1);
    // A caret is looked up directly, because `hi - 1` would name the line before when it stands at
    // a line start, and would wrap at offset 0.
    int64_t last = (lo == hi ? lines.line(lo) : lines.line(hi - 1)).value_or(first);
    last = std::min(last, count - 1);
    const auto start = lines.lineStart(first);
    if (!start) return std::nullopt;
    const uint64_t end = lines.lineEnd(last).value_or(length);
    // An empty last line has no bytes to work on.
    if (*start >= end) return std::nullopt;
    return ByteRange{*start, end};
}

std::optional<std::vector<ByteRange>> TextCommandFrame::visibleBlocks(ByteRange range) {
    const auto bits = view_.filterBits();
    if (!bits) return std::nullopt;
    std::vector<ByteRange> out;
    const auto snap = document_->snapshot();
    const auto& lines = snap.lines();
    const int64_t count = lines.lineCount();
    if (count < 1 || range.lower == range.upper) return out;
    const int64_t lastLine = count - 1;
    const int64_t first = std::min(lines.line(range.lower).value_or(lastLine), lastLine);
    const int64_t endLine =
        std::min(lines.line(range.upper > 0 ? range.upper - 1 : 0).value_or(lastLine), lastLine);
    const uint64_t length = snap.pieces().totalLength;
    const int64_t n = bits->lineCount();
    // Lines past the end of the bits count as hidden, so a range that starts there has no blocks.
    if (n < 1 || first >= n) return out;
    auto s = nextWithBit(*bits, first, true, n);
    if (!s || *s > endLine) return out;
    for (;;) {
        // `s` is the first line of a run and `h` the hidden line after it. When no hidden line
        // follows, the run goes on to the end of the bits or of the lines, whichever comes first.
        const int64_t h = nextWithBit(*bits, *s + 1, false, n).value_or(std::min(count, n));
        const int64_t b = std::min({lastLine, endLine, h - 1});
        if (b < *s) break;
        const auto start = lines.lineStart(*s);
        if (!start) break;
        uint64_t end = 0;
        // A block ends where the next line starts, so the break of its last line belongs to it.
        if (auto next = b + 1 < count ? lines.lineStart(b + 1) : std::nullopt)
            end = *next;
        else
            end = lines.isComplete ? lines.bufferLength() : length;
        // A selection may begin or end inside a line, so the outer blocks are cut back to it.
        const ByteRange block{std::max(*start, range.lower), std::min(end, range.upper)};
        if (!block.isEmpty()) out.push_back(block);
        s = nextWithBit(*bits, h, true, n);
        if (!s || *s >= n || *s > endLine) break;
    }
    return out;
}

// Turns a range into what a command may work on: one range, several visible blocks, or a refusal
// whose warning has already been shown, so callers simply return.
TextTarget TextCommandFrame::textTargetRange(ByteRange range, std::string_view title,
                                             bool allowBlocks) {
    auto blocks = visibleBlocks(range);
    if (!blocks) return {TextTarget::Kind::single, {range}};
    if (blocks->empty()) {
        showWarning("Nothing visible to " + unicode::toLower(title) +
                    " — the filter hides every line in the selection");
        return TextTarget::refused();
    }
    if (blocks->size() == 1) return {TextTarget::Kind::single, std::move(*blocks)};
    // Several blocks are replaced one by one and the hidden lines between them stay untouched. A
    // command that must treat its target as one text passes `allowBlocks` as false and is refused
    // here.
    if (allowBlocks) return {TextTarget::Kind::blocks, std::move(*blocks)};
    showWarning(std::string(title) +
                " needs one contiguous block — the selection spans lines the filter hides. "
                "Select within one visible block, or clear the filter.");
    return TextTarget::refused();
}

std::string TextCommandFrame::invalidUTF8Message(const storage::LineIndexSnapshot& lines,
                                                 uint64_t at, std::string_view title) {
    const auto line = lines.line(at);
    std::string message =
        std::string(title) + " refused — the selection has bytes that aren't valid UTF-8";
    // The index counts lines from 0 and the message from 1. The line is left out when the index
    // can't place the offset.
    if (line) message += " (line " + groupedNumber(*line + 1) + ")";
    message += "; the Text menu won't rewrite them. Reopen with Encoding if the file isn't UTF-8.";
    return message;
}

// Returns true when the bytes are well-formed and the command may go on, and false once the
// refusal has been shown.
bool TextCommandFrame::refuseInvalidUTF8(const storage::PieceTableSnapshot& snapshot,
                                         ByteRange range, std::string_view title) {
    const auto bad = snapshot.scanBytes(range);
    if (!bad) return true;
    showWarning(invalidUTF8Message(document_->snapshot().lines(), *bad, title), true);
    return false;
}

std::string TextCommandFrame::undoSuffix(const document::EditOutcome& outcome) {
    return outcome.undoable ? " — Ctrl+Z restores" : " — too large to undo on this computer";
}

void TextCommandFrame::showRefusal(const document::EditOutcome& outcome, std::string_view title) {
    showWarning(document_->editUnavailableMessage(title, outcome));
}

void TextCommandFrame::applyTextReplacement(ByteRange range, const std::string& text,
                                            std::string_view title) {
    // A result equal to its target changes nothing: no edit, no undo step.
    if (sameBytes(document_->snapshot().pieces(), range, text)) {
        showUnchanged(title);
        return;
    }
    const Selection before = view_.primarySelection();
    finishReplacement(range.lower, document_->applyEdit(range, std::string_view(text), before),
                      title);
}

void TextCommandFrame::showUnchanged(std::string_view title) {
    showMessage(std::string(title) + kUnchangedSuffix);
}

// Runs on the worker, so it touches the frame just through closures that the main thread calls
// later. The costly parts, comparing and preparing the edit, are done here, which leaves the main
// thread to apply it.
TextCommandFrame::Step TextCommandFrame::replacementStep(
    const storage::PieceTableSnapshot& snapshot, const storage::LineIndexSnapshot& lines,
    uint64_t generation, ByteRange block, std::string text, const std::string& title) {
    // Compared here, on the worker, with the bytes the work read: an equal
    // result is reported (once the document is found still as read) and
    // never applied.
    if (sameBytes(snapshot, block, text))
        return Step::edit([this, title] { showUnchanged(title); });
    auto prepared = prepareOnWorker(snapshot, lines, generation, block, std::move(text));
    return Step::edit([this, prepared, title] { applyPreparedReplacement(*prepared, title); });
}

void TextCommandFrame::applyPreparedReplacement(document::PreparedEdit& edit,
                                                std::string_view title) {
    // Taken before the edit is applied, because the document may empty it of its contents.
    const uint64_t at = edit.range.lower;
    const auto outcome = document_->applyPreparedEdit(edit, view_.primarySelection());
    // The edit carries the generation it was made from, so the document can refuse it if it was
    // edited since. That refusal has a message of its own, unlike the others.
    if (outcome.status == document::EditStatus::refusedDocumentChanged) {
        showWarning(platform::documentChangedMessage(title));
        return;
    }
    finishReplacement(at, outcome, title);
}

// The common end of the direct and the prepared path: after a successful edit a single caret goes
// to the start of the replaced range, and after a refusal the view is left as it was.
void TextCommandFrame::finishReplacement(uint64_t at, const document::EditOutcome& outcome,
                                         std::string_view title) {
    if (outcome.status != document::EditStatus::applied) {
        showRefusal(outcome, title);
        return;
    }
    // Their offsets were measured in the old text and may no longer fit.
    view_.clearSecondarySelections();
    view_.setSelection({at, at}, true);
    view_.edited();
    showMessage(std::string(title) + " applied" + undoSuffix(outcome));
}

void TextCommandFrame::applyBlockReplacements(const std::vector<ReplacementPair>& pairs,
                                              std::string_view title) {
    if (pairs.empty()) return;
    // Blocks whose result equals their text are left alone; when every
    // block is, nothing is edited.
    const auto snapshot = document_->snapshot().pieces();
    std::vector<storage::PieceTable::BulkEditSite> sites;
    sites.reserve(pairs.size());
    for (const auto& p : pairs)
        if (!sameBytes(snapshot, p.range, p.text))
            sites.push_back({p.range, std::vector<uint8_t>(p.text.begin(), p.text.end())});
    if (sites.empty()) {
        showUnchanged(title);
        return;
    }
    // All sites go to the document in one call, so the blocks are changed together or refused
    // together.
    const auto outcome =
        document_->applyLineEdits(sites, std::string(title), view_.primarySelection());
    if (outcome.status != document::EditStatus::applied) {
        showRefusal(outcome, title);
        return;
    }
    view_.clearSecondarySelections();
    // The first block comes before the others, so no edit moves its start, and the offset is right
    // in the new text as well. It is used even when that block itself was unchanged.
    view_.setSelection({pairs.front().range.lower, pairs.front().range.lower}, true);
    view_.edited();
    // Counts the blocks that were changed: with one of three left alone the message says 2.
    showMessage(std::string(title) + " applied to " + std::to_string(sites.size()) +
                " visible blocks" + undoSuffix(outcome));
}

void TextCommandFrame::transformSelection(std::string_view title, const TextOperation& operation) {
    // The wrapped operation has a result every time, so the empty failure message is not shown.
    transformSelection(title, "", [operation](std::string_view text) -> std::optional<std::string> {
        return operation(text);
    });
}

// Replaces the exact selection, not widened to lines. A small one is done at once, while one that
// reaches `backgroundThreshold` goes to a worker with the same snapshot.
void TextCommandFrame::transformSelection(std::string_view title, std::string_view failureMessage,
                                          const OptionalTextOperation& operation) {
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    const Selection sel = view_.primarySelection();
    const ByteRange range{lowerOf(sel), upperOf(sel)};
    if (range.isEmpty()) {
        showWarning(kSelectFirstMessage);
        return;
    }
    if (range.count() > sizeLimit_) {
        showWarning(std::string(title) + " is limited to " + limitText() + " selections");
        return;
    }
    // Blocks are allowed, since the operation is run on each one separately and its result goes
    // back to the same place.
    const auto target = textTargetRange(range, title, true);
    if (target.kind == TextTarget::Kind::refused) return;
    const auto whole = document_->snapshot();
    const auto snapshot = whole.pieces();
    uint64_t total = 0;
    // Hidden lines are not read, so they don't count towards the threshold.
    for (const auto& block : target.ranges) total += block.count();
    if (total >= backgroundThreshold) {
        transformSelectionInBackground(title, failureMessage, operation, whole,
                                       document_->localEditGeneration(), target);
        return;
    }
    // All blocks are checked before the first operation runs, so a bad byte in the last one stops
    // the command with nothing done.
    for (const auto& block : target.ranges)
        if (!refuseInvalidUTF8(snapshot, block, title)) return;
    std::vector<ReplacementPair> pairs;
    for (const auto& block : target.ranges) {
        auto result = operation(readText(snapshot, block));
        // One block that fails ends the whole command; no edit has been made yet, so there is
        // nothing to take back.
        if (!result) {
            showError(std::string(failureMessage));
            return;
        }
        pairs.push_back({block, std::move(*result)});
    }
    if (target.kind == TextTarget::Kind::single)
        applyTextReplacement(pairs.front().range, pairs.front().text, title);
    else
        applyBlockReplacements(pairs, title);
}

// Does on a worker what transformSelection does at once for small targets. Everything the job
// needs is copied into its closure, because the caller's string views and references may be gone
// when it runs.
void TextCommandFrame::transformSelectionInBackground(
    std::string_view title, std::string_view failureMessage, const OptionalTextOperation& operation,
    const storage::DocumentSnapshot& whole, uint64_t generation, const TextTarget& target) {
    showMessage(std::string(title) + "…", true);
    dispatch(
        title,
        [this, snapshot = whole.pieces(), lines = whole.lines(), target, operation,
         titleText = std::string(title), failure = std::string(failureMessage),
         generation](const TextOperations::WorkSteps& steps) -> Step {
            std::vector<std::string> texts;
            for (const auto& block : target.ranges) {
                // An empty Step has nothing to apply, and dispatch lets it pass without a message.
                if (steps.cancelled()) return {};
                auto read = readAndScan(snapshot, block);
                if (read.illFormedAt) {
                    // A plain closure, not Step::edit, so the warning is shown even if the
                    // document has changed in the meantime.
                    return
                        [this, message = invalidUTF8Message(lines, *read.illFormedAt, titleText)] {
                            showWarning(message, true);
                        };
                }
                texts.push_back(std::move(read.text));
            }
            steps.report(0.25);
            if (target.kind == TextTarget::Kind::single) {
                const ByteRange block = target.ranges.front();
                auto result = operation(texts.front());
                // Lets the source go before the edit is prepared, so that source, result and
                // prepared edit aren't all held together.
                texts.clear();
                if (!result) return [this, failure] { showError(failure); };
                if (steps.cancelled()) return {};
                steps.report(0.75);
                return replacementStep(snapshot, lines, generation, block, std::move(*result),
                                       titleText);
            }
            std::vector<ReplacementPair> pairs;
            for (size_t i = 0; i < target.ranges.size(); ++i) {
                auto result = operation(texts[i]);
                // Swapping with an empty string gives the memory back at once; clear() could keep
                // the capacity. The texts thus shrink as the results grow.
                std::string().swap(texts[i]);
                if (!result) return [this, failure] { showError(failure); };
                pairs.push_back({target.ranges[i], std::move(*result)});
            }
            // Several blocks are compared with their source and applied on the main thread, inside
            // applyBlockReplacements, rather than prepared here.
            return Step::edit([this, pairs = std::move(pairs), titleText] {
                applyBlockReplacements(pairs, titleText);
            });
        },
        editingFrom(whole));
}

// Runs `work` in a job and its Step afterwards. The order below matters: the stale check is made
// from the caller's options first, and then the job is told to deliver its result whatever happens
// to the document, so that the closure at the end can let messages through and hold back edits.
void TextCommandFrame::dispatch(std::string_view title, Work work, document::JobOptions options) {
    // A failure or refusal the work found is shown whatever the document did
    // meanwhile; an edit applies only while the document still has the text
    // the work read.
    std::function<bool()> stale;
    if (!options.keepsAfterChanges) stale = jobs_->staleCheck(options);
    options.keepsAfterChanges = true;
    // A cancelled command's "<title>…" goes with it.
    options.dropped = [this] { view_.clearMessage(); };
    jobs_->runJob(
        std::string(title),
        [work = std::move(work)](const storage::DocumentSnapshot&,
                                 const platform::CancellationToken& cancel,
                                 platform::JobProgress& progress) {
            const TextOperations::WorkSteps steps{&cancel, &progress};
            Step step = work(steps);
            // Work that saw its token set stopped early: nothing of it applies
            // (the runner drops a cancelled job's result in any case).
            if (cancel.isCancelled()) step = {};
            progress.report(1.0);
            return step;
        },
        [this, stale = std::move(stale), titleText = std::string(title)](const Step& step) {
            if (!step.apply) return;
            // `stale` is empty when the caller asked to keep results after changes, so it is
            // tested before it is called.
            if (step.edits && stale && stale()) {
                showWarning(platform::documentChangedMessage(titleText));
                return;
            }
            step.apply();
        },
        std::move(options));
}

// Ties the job to the snapshot its work reads; dispatch passes these options on to the stale
// check.
document::JobOptions TextCommandFrame::editingFrom(const storage::DocumentSnapshot& snapshot) {
    document::JobOptions options;
    options.from = std::make_shared<const storage::DocumentSnapshot>(snapshot);
    return options;
}

// The overloads of transformTargetLines adapt their kind of operation to transformTargetBlocks,
// which holds the checks, the job and the reading. This one works on the lines of all blocks and
// has no use for rereading.
void TextCommandFrame::transformTargetLines(std::string_view title, bool requireSelection,
                                            bool caretScope, bool lineCountPreserving,
                                            TextOperations::LineOperation operation) {
    transformTargetBlocks(
        title, requireSelection, caretScope, lineCountPreserving,
        [operation = std::move(operation)](std::vector<std::string>& texts,
                                           std::string_view separator, const BlockReader&,
                                           const TextOperations::WorkSteps&) {
            return TextOperations::transformBlockTexts(texts, separator, operation);
        });
}

void TextCommandFrame::transformTargetLines(std::string_view title, bool requireSelection,
                                            bool caretScope, bool lineCountPreserving,
                                            TextOperations::LineOrderOperation operation) {
    // Passes the operation on as one that takes the work steps and ignores them.
    transformTargetLines(title, requireSelection, caretScope, lineCountPreserving,
                         [operation = std::move(operation)](const TextOperations::LineViews& lines,
                                                            const TextOperations::WorkSteps&) {
                             return operation(lines);
                         });
}

void TextCommandFrame::transformTargetLines(std::string_view title, bool requireSelection,
                                            bool caretScope, bool lineCountPreserving,
                                            SteppedLineOrderOperation stepped) {
    transformTargetBlocks(
        title, requireSelection, caretScope, lineCountPreserving,
        [stepped = std::move(stepped)](
            std::vector<std::string>& texts, std::string_view separator, const BlockReader& reread,
            const TextOperations::WorkSteps& steps) -> std::optional<std::vector<std::string>> {
            // Refers to `stepped` and `steps`, so it must not be kept beyond this call.
            const TextOperations::LineOrderOperation operation =
                [&](const TextOperations::LineViews& lines) { return stepped(lines, steps); };
            if (texts.size() != 1)
                return TextOperations::reorderBlockTexts(texts, separator, operation);
            // One block (the whole selection, often hundreds of megabytes):
            // its copy is let go once the order is known and the result is
            // read from the snapshot, so the text is never held twice.
            auto text = TextOperations::reorderLinesRereading(
                std::move(texts.front()), separator, operation,
                [&reread](uint64_t offset, std::span<uint8_t> out) {
                    // Block 0 is the single block this branch handles.
                    return reread(0, offset, out);
                });
            texts.clear();
            std::vector<std::string> out;
            if (text) out.push_back(std::move(*text));
            return out;
        });
}

// The path shared by the line commands. On the main thread it settles the range, refuses what
// can't be done and takes the snapshot; on the worker it reads the blocks, runs `transform` on
// their texts and prepares the result. `transform` may empty the texts it is given, and can read
// the source again through the BlockReader.
void TextCommandFrame::transformTargetBlocks(std::string_view title, bool requireSelection,
                                             bool caretScope, bool lineCountPreserving,
                                             BlockTransform transform) {
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    const auto range = caretScope ? caretLinesByteRange() : selectionByteRange(requireSelection);
    if (!range) return;
    // A command that may change the number of lines needs one contiguous block, since several
    // blocks must keep their line counts.
    const auto target = textTargetRange(*range, title, lineCountPreserving);
    if (target.kind == TextTarget::Kind::refused) return;
    uint64_t total = 0;
    for (const auto& b : target.ranges) total += b.count();
    // The limit applies to the visible blocks together, not to the span from the first to the
    // last.
    if (total > sizeLimit_) {
        showWarning(std::string(title) + " is limited to " + limitText() + " — select a region");
        return;
    }
    // Fetched here because the worker must not ask the document for it.
    const std::string separator = lineSeparator();
    const auto whole = document_->snapshot();
    const auto snapshot = whole.pieces();
    // Goes with the snapshot just taken: the prepared edit carries it, and a later edit of the
    // document makes the two differ.
    const uint64_t generation = document_->localEditGeneration();
    showMessage(std::string(title) + "…", true);
    const std::string titleText(title);
    const auto blocks = target.ranges;
    // The UTF-8 scan of a large target runs on the worker too.
    dispatch(
        title,
        [this, snapshot, lines = whole.lines(), blocks, separator, transform = std::move(transform),
         titleText, generation](const TextOperations::WorkSteps& steps) -> Step {
            std::vector<std::string> texts;
            texts.reserve(blocks.size());
            for (const auto& b : blocks) {
                if (steps.cancelled()) return {};
                auto read = readAndScan(snapshot, b);
                if (read.illFormedAt) {
                    return
                        [this, message = invalidUTF8Message(lines, *read.illFormedAt, titleText)] {
                            showWarning(message, true);
                        };
                }
                texts.push_back(std::move(read.text));
            }
            // Set by `reread` and looked at once `transform` is back. Both live on this closure's
            // stack, so `transform` must not keep the reader.
            bool cameShort = false;
            const BlockReader reread = [&](size_t block, uint64_t offset, std::span<uint8_t> out) {
                const ByteRange range = blocks[block];
                // `offset` counts from the start of the block. Both ends are held inside the
                // block, so a reader can't run into the hidden lines behind it; asking for more
                // than the block has also counts as a short read.
                const uint64_t from = std::min(range.lower + offset, range.upper);
                const uint64_t to = std::min<uint64_t>(from + out.size(), range.upper);
                const size_t got = snapshot.copyBytes({from, to}, out.data());
                if (got < out.size()) cameShort = true;
                return got;
            };
            steps.report(0.2);
            auto result = transform(texts, separator, reread, steps.stretch(0.2, 0.9));
            texts.clear();
            // Checked before the result is looked at, since a transform that stopped early may
            // have left it incomplete.
            if (steps.cancelled()) return {};
            if (cameShort) {
                // The file lost bytes on disk since the snapshot.
                return
                    [this, titleText] { showWarning(platform::documentChangedMessage(titleText)); };
            }
            // The usual case of a single block takes the prepared path. Other results, a missing
            // one among them, are left to applyLinesResult.
            if (result && blocks.size() == 1 && result->size() == 1) {
                return replacementStep(snapshot, lines, generation, blocks.front(),
                                       std::move(result->front()), titleText);
            }
            // The frame is only touched on the main thread, once the runner
            // found the document still as the snapshot had it.
            return Step::edit([this, result = std::move(result), blocks, titleText]() mutable {
                applyLinesResult(titleText, blocks, std::move(result));
            });
        },
        editingFrom(whole));
}

// No result means the transform would have changed the number of lines across several blocks,
// which is reported and changes nothing. Otherwise there must be one text for each block, in the
// same order.
void TextCommandFrame::applyLinesResult(std::string_view title,
                                        const std::vector<ByteRange>& blocks,
                                        std::optional<std::vector<std::string>> result) {
    if (!result) {
        showWarning(std::string(title) +
                    " cancelled — it changed the line count across filtered blocks");
        return;
    }
    if (result->size() == 1) {
        applyTextReplacement(blocks.front(), result->front(), title);
        return;
    }
    std::vector<ReplacementPair> pairs;
    for (size_t i = 0; i < blocks.size(); ++i)
        pairs.push_back({blocks[i], std::move((*result)[i])});
    applyBlockReplacements(pairs, title);
}

// Formats the selection or, with just a caret, the whole document. The formatter gets the bytes as
// selected, since the range isn't widened to lines.
void TextCommandFrame::formatTarget(std::string_view title, std::string_view failureMessage,
                                    OptionalTextOperation formatter) {
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    const Selection sel = view_.primarySelection();
    ByteRange range{lowerOf(sel), upperOf(sel)};
    if (range.isEmpty()) range = {0, document_->length()};
    if (range.isEmpty()) return;
    const auto target = textTargetRange(range, title, false);
    if (target.kind == TextTarget::Kind::refused) return;
    // Blocks were not allowed above, so a target that wasn't refused has exactly one range.
    const ByteRange block = target.ranges.front();
    if (block.count() > sizeLimit_) {
        showWarning(std::string(title) + " is limited to " + limitText() + " — select a region");
        return;
    }
    const auto whole = document_->snapshot();
    const auto snapshot = whole.pieces();
    const uint64_t generation = document_->localEditGeneration();
    showMessage(std::string(title) + "…", true);
    dispatch(
        title,
        [this, snapshot, lines = whole.lines(), block, formatter = std::move(formatter),
         titleText = std::string(title), failure = std::string(failureMessage),
         generation](const TextOperations::WorkSteps& steps) -> Step {
            auto read = readAndScan(snapshot, block);
            if (read.illFormedAt) {
                return [this, message = invalidUTF8Message(lines, *read.illFormedAt, titleText)] {
                    showWarning(message, true);
                };
            }
            if (steps.cancelled()) return {};
            steps.report(0.25);
            auto result = formatter(read.text);
            if (steps.cancelled()) return {};
            steps.report(0.75);
            // A view into `read.text`, so it has to be used before that string is released below.
            const std::string_view finalBreak = trailingLineBreak(read.text);
            // A target of "{}\n" whose formatted text is "{}" gets its "\n" back; a result that
            // already ends with the same break is left alone.
            if (result && !finalBreak.empty() && !result->ends_with(finalBreak))
                result->append(finalBreak);
            std::string().swap(read.text);
            if (!result) return [this, failure] { showError(failure); };
            return replacementStep(snapshot, lines, generation, block, std::move(*result),
                                   titleText);
        },
        editingFrom(whole));
}

std::vector<int64_t> TextCommandFrame::commentTargetLines() {
    const auto snap = document_->snapshot();
    const auto& lines = snap.lines();
    const int64_t count = lines.lineCount();
    std::vector<int64_t> out;
    if (count < 1) return out;
    // Sorts the lines and drops repeats: two carets on one line would otherwise have it commented
    // twice.
    std::set<int64_t> set;
    for (const auto& sel : view_.selections()) {
        const uint64_t lo = lowerOf(sel);
        const uint64_t hi = upperOf(sel);
        const int64_t first = std::min(lines.line(lo).value_or(count - 1), count - 1);
        const int64_t last =
            std::min((lo == hi ? lines.line(lo) : lines.line(hi - 1)).value_or(first), count - 1);
        for (int64_t l = first; l <= last; ++l) set.insert(l);
    }
    const auto bits = view_.filterBits();
    // Hidden lines are left out. The test against lineCount() comes first, so a line past the bits
    // counts as hidden and isn't looked up.
    for (int64_t l : set)
        if (!bits || (l < bits->lineCount() && bits->isVisible(l))) out.push_back(l);
    return out;
}

// Applies the planned sites of the comment and pair commands as one edit and then places the
// selections. `weight` goes to the document with the current undo cap, so that it can judge the
// undo cost beforehand.
void TextCommandFrame::applyCommentEdits(
    const std::vector<storage::PieceTable::BulkEditSite>& sites, int64_t weight,
    std::string_view title, std::string_view message, std::optional<uint64_t> caret) {
    // Copied before the edit, because carry maps offsets of the old text through the sites.
    const auto before = view_.selections();
    const document::UndoPreflight preflight{document_->history().store().currentCapBytes(), weight};
    const auto outcome =
        document_->applyLineEdits(sites, std::string(title), view_.primarySelection(), preflight);
    if (outcome.status != document::EditStatus::applied) {
        showRefusal(outcome, title);
        return;
    }
    // A plan that names a caret leaves just that one. Otherwise every selection, secondary ones
    // included, is moved by the sites before it, so the same text stays selected.
    if (caret) {
        view_.clearSecondarySelections();
        view_.setSelection({*caret, *caret}, true);
    } else {
        std::vector<Selection> carried;
        for (const auto& s : before)
            carried.push_back(
                {CommentToggler::carry(s.anchor, sites), CommentToggler::carry(s.head, sites)});
        if (carried.size() == 1)
            view_.setSelection(carried.front(), false);
        else
            view_.setSelections(carried);
    }
    view_.edited();
    showMessage(std::string(message) + undoSuffix(outcome));
}

// Works on the lines under all selections. A language without a line prefix goes to the block
// toggle, which looks at the primary selection alone.
void TextCommandFrame::toggleLineComment(const std::optional<CommentSyntax>& syntax) {
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    if (!syntax) {
        showWarning("No comment syntax for this file type");
        return;
    }
    if (syntax->linePrefixes.empty()) {
        toggleBlockComment(syntax);
        return;
    }
    const auto lines = commentTargetLines();
    if (lines.empty()) {
        showMessage("Nothing to comment");
        return;
    }
    const auto snap = document_->snapshot();
    // The plan decides between adding and removing; title and message below follow its
    // `commenting` flag.
    const auto plan = CommentToggler::toggleLineComments(lines, syntax->linePrefixes, snap.lines(),
                                                         snap.pieces());
    if (!plan) {
        showMessage("Nothing to comment");
        return;
    }
    applyCommentEdits(plan->sites, plan->weight,
                      plan->commenting ? "Comment Lines" : "Uncomment Lines",
                      CommentToggler::lineMessage(*plan), std::nullopt);
}

void TextCommandFrame::toggleBlockComment(const std::optional<CommentSyntax>& syntax) {
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    if (!syntax || !syntax->block) {
        showWarning("No block comment syntax for this file type");
        return;
    }
    const Selection sel = view_.primarySelection();
    const auto snap = document_->snapshot().pieces();
    const auto plan = CommentToggler::toggleBlockComment(
        lowerOf(sel), upperOf(sel), syntax->block->first, syntax->block->second, snap);
    if (!plan) {
        showMessage("Nothing to comment");
        return;
    }
    std::optional<uint64_t> caret;
    // The offset counts from the lower end of the selection, so it is turned into a document
    // offset here.
    if (plan->caretOffset) caret = lowerOf(sel) + *plan->caretOffset;
    applyCommentEdits(plan->sites, plan->weight,
                      plan->commenting ? "Block Comment" : "Remove Block Comment",
                      plan->commenting ? "Block comment added" : "Block comment removed", caret);
}

// With a tag from 0 to 2 the pair around the selection is changed to that kind, and without one it
// is deleted. Any other tag is ignored without a message.
void TextCommandFrame::editSurroundingPair(std::optional<int64_t> tag) {
    if (tag && (*tag < 0 || *tag > 2)) return;
    if (document_->isReadOnly()) {
        showWarning(kReadOnlyMessage);
        return;
    }
    const Selection sel = view_.primarySelection();
    const auto snap = document_->snapshot().pieces();
    std::optional<size_t> kind;
    // The range check above has ruled out negative values, which would turn into huge ones here.
    if (tag) kind = static_cast<size_t>(*tag);
    const auto edit = planSurroundingPairEdit(lowerOf(sel), upperOf(sel), kind, snap);
    if (!edit) {
        showMessage(kNoSurroundingPairMessage);
        return;
    }
    // No caret is given, so the selections are carried through the edit and stay on the text they
    // covered.
    applyCommentEdits(edit->sites, edit->weight,
                      tag ? "Change Surrounding Pair" : "Delete Surrounding Pair",
                      tag ? "Surrounding pair changed" : "Surrounding pair deleted", std::nullopt);
}

}  // namespace tavrin::textcommands
