#pragma once
// Positions that move with the text. A feature that keeps byte ranges or
// line numbers of a document (find matches and the find scope, snippet
// stops, detected folds) registers them with the document's registry as
// one set, with the rule by which they follow edits, and keeps the set it
// gets back (a table kept for every line, such as the filter's bit per
// line, or by byte offset, such as a table's record starts, registers a
// follower that moves it instead): the document moves every registered set
// once per change of its text (single edits, many-site edits, undo, redo,
// whole-text replacements and reloads), before it tells its observers
// about the change. Dropping the set unregisters it. Main thread only, like
// the document's other entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lognav/LineEdit.h"
#include "platform/ObserverList.h"

namespace tavrin::document {

// One change of the text: `removed` bytes at `offset` became `inserted`
// bytes.
struct AnchorEdit {
    uint64_t offset = 0;
    uint64_t removed = 0;
    uint64_t inserted = 0;
    bool operator==(const AnchorEdit&) const = default;
};

// A byte range of the text (empty for a position). Ranges that know their
// line also keep the line number and the start of that line (at or before
// `lower`); those follow single edits only.
struct Anchor {
    uint64_t lower = 0;
    uint64_t upper = 0;
    int64_t line = 0;
    uint64_t lineStart = 0;
    // The index of the range in the list the set was made from.
    size_t id = 0;
    bool operator==(const Anchor&) const = default;
};

// How a range reacts to an edit, with editEnd = offset + removed and
// delta = inserted − removed. An edit that ends before a range (also an
// insertion exactly at a non-empty range's start) moves it by delta under
// every rule; an edit after it leaves it.
enum class RangeRule {
    // A range the edit touches inside goes; an insertion at its end leaves
    // it. A moved range's line moves by the edit's line delta and its line
    // start moves when it lay at or after editEnd (else it is kept, no
    // later than the moved start).
    dropTouched,
    // Any range the edit touches, also an insertion at a non-empty range's
    // end, empties the whole set (the ranges only make sense together).
    dropSetWhenTouched,
    // An edit inside or across the range moves only its end, never before
    // its start; an edit before it moves it unless it would become empty.
    stretchEnd,
    // Each end moves as a caret does: at or before the edit's start it
    // stays, at or after the replaced bytes it moves by delta, inside them
    // it keeps its offset within the new bytes (carets and selections of a
    // view that is not the one editing).
    follow,
};

// Edits of many sites at once: the ranges move through every site, or the
// set is emptied.
enum class ManySiteRule { move, drop };
// The whole text replaced (a whole-text step, its undo and redo) or loaded
// again from disk: the set is emptied, or kept (clamped to the new length).
enum class WholeTextRule { drop, keep };

struct AnchorRules {
    RangeRule range = RangeRule::dropTouched;
    ManySiteRule manySites = ManySiteRule::move;
    WholeTextRule wholeText = WholeTextRule::drop;
};

// How a line number reacts to a change of lines: `removed` lines after
// `line` replaced by `inserted` ones (lineEnd = line + removed).
enum class LineRule {
    // Lines up to `line` stay, lines after lineEnd move, the replaced lines
    // go.
    dropReplaced,
    // As dropReplaced, but a replaced line becomes the line after the
    // edited one (bounds of a span of lines).
    clampToEditedLine,
    // Follows the change as the document reports it per line
    // (lognav::LineEdit), for single edits and edits of many sites alike
    // (bookmarks). Lines before an edit stay and lines after it move by the
    // lines it added. An edit that began inside its line keeps the lines it
    // began in and drops the lines joined into them. Whole lines replaced:
    // by at least as many lines, they stay; by none, they go; by fewer, the
    // first stays, the last ones (one fewer than inserted) close up behind
    // it and those between go.
    followReports,
};

class AnchorRegistry;

// Ranges made ready for registration on any thread: a list of millions is
// built and checked for order where it was made, so that registering it on
// the main thread only takes the list over.
class PreparedAnchors {
public:
    PreparedAnchors() = default;
    explicit PreparedAnchors(std::vector<Anchor> anchors);

    const std::vector<Anchor>& anchors() const { return anchors_; }
    size_t size() const { return anchors_.size(); }
    bool empty() const { return anchors_.empty(); }
    // The ranges are in ascending order, none overlapping the next.
    bool ordered() const { return ordered_; }
    // Hands the ranges over (to the set registering them).
    std::vector<Anchor> takeAnchors() { return std::exchange(anchors_, {}); }

private:
    std::vector<Anchor> anchors_;
    bool ordered_ = true;
};

// The registry's side of a registered set of ranges: each call moves the
// ranges through one change of the text and says whether any moved or
// went. AnchorSet implements it privately and hands itself to the registry
// as it is made, so that only the registry moves it.
class RegisteredRanges {
public:
    virtual ~RegisteredRanges() = default;
    virtual bool edit(const AnchorEdit& edit, int64_t lineDelta) = 0;
    // Many sites at once; shiftBefore[k] is what the first k sites moved
    // later offsets by.
    virtual bool editSites(std::span<const AnchorEdit> sites,
                           std::span<const int64_t> shiftBefore) = 0;
    virtual bool replaceWholeText(uint64_t length) = 0;
    // The set has ranges that move through many-site edits.
    virtual bool movesThroughSites() const = 0;
    // Tells the set's listeners that it changed.
    virtual void changed() = 0;
};

// The same for a registered set of lines or spans of lines (LineAnchorSet,
// LineSpanSet).
class RegisteredLines {
public:
    virtual ~RegisteredLines() = default;
    // Lines `line`+1 … `line`+`removed` replaced by `inserted` lines;
    // `report` is the same change as the document reports it per line
    // (absent when it moved no line).
    virtual bool linesEdited(int64_t line, int64_t removed, int64_t inserted,
                             const std::optional<lognav::LineEdit>& report) = 0;
    // Many sites changed lines at once, as reported per line.
    virtual bool manyLinesEdited(std::span<const lognav::LineEdit> edits) = 0;
    virtual bool linesLoadedAhead(int64_t count) = 0;
    virtual void changed() = 0;
};

// Registered byte ranges: kept by the feature, moved by the document.
class AnchorSet : private RegisteredRanges {
public:
    // Registers `anchors` with `registry` (AnchorRegistry::track makes them
    // so) until the set is dropped.
    AnchorSet(AnchorRegistry& registry, PreparedAnchors anchors, AnchorRules rules);
    ~AnchorSet() override;
    AnchorSet(const AnchorSet&) = delete;
    AnchorSet& operator=(const AnchorSet&) = delete;

    // The ranges as they are now (dropped ones left out), in the order given.
    const std::vector<Anchor>& anchors() const { return anchors_; }
    bool empty() const { return anchors_.empty(); }
    const AnchorRules& rules() const { return rules_; }
    // Called after a change of the text moved or dropped ranges of this set
    // (not when it left them all as they were). The set may be dropped
    // inside it.
    platform::ObserverList<AnchorSet> onChanged;
    // Hands the ranges over and leaves the set empty (it stays registered
    // until dropped): a caller frees a large list off the main thread.
    std::vector<Anchor> takeAnchors();

private:
    bool edit(const AnchorEdit& edit, int64_t lineDelta) override;
    bool editSites(std::span<const AnchorEdit> sites,
                   std::span<const int64_t> shiftBefore) override;
    bool replaceWholeText(uint64_t length) override;
    bool movesThroughSites() const override;
    void changed() override { onChanged.notify(); }

    std::vector<Anchor> anchors_;
    AnchorRules rules_;
    // Ranges in ascending order, none overlapping the next: an edit skips
    // the ranges before it by binary search.
    bool ordered_ = false;
    // Last, so that it is dropped first: the registry no longer moves the
    // set while it goes.
    platform::ObserverToken registration_;
};

// Registered line numbers.
class LineAnchorSet : private RegisteredLines {
public:
    // Registers `lines` with `registry` (AnchorRegistry::trackLines makes
    // them so) until the set is dropped.
    LineAnchorSet(AnchorRegistry& registry, std::vector<int64_t> lines, LineRule rule,
                  ManySiteRule manySites);
    ~LineAnchorSet() override;
    LineAnchorSet(const LineAnchorSet&) = delete;
    LineAnchorSet& operator=(const LineAnchorSet&) = delete;

    // The lines as they are now; with dropReplaced and followReports,
    // dropped lines are left out (the rest keep their order).
    const std::vector<int64_t>& lines() const { return lines_; }
    // For each line left, its index in the list the set was made from.
    const std::vector<size_t>& ids() const { return ids_; }
    bool empty() const { return lines_.empty(); }
    // Called after a change of the text moved or dropped lines of this set.
    platform::ObserverList<LineAnchorSet> onChanged;

private:
    bool linesEdited(int64_t line, int64_t removed, int64_t inserted,
                     const std::optional<lognav::LineEdit>& report) override;
    bool manyLinesEdited(std::span<const lognav::LineEdit> edits) override;
    bool linesLoadedAhead(int64_t count) override;
    void changed() override { onChanged.notify(); }
    // dropReplaced and clampToEditedLine.
    bool linesReplaced(int64_t line, int64_t removed, int64_t inserted);
    // followReports: edits sorted by line, not overlapping, in the
    // numbering before them.
    bool linesReported(std::span<const lognav::LineEdit> edits);

    std::vector<int64_t> lines_;
    std::vector<size_t> ids_;
    LineRule rule_;
    ManySiteRule manySites_;
    platform::ObserverToken registration_;
};

// A span of lines: `first` stays in view and the lines after it up to
// `last` belong to it (a fold).
struct LineSpan {
    int64_t first = 0;
    int64_t last = 0;
    // The index of the span in the list the set was made from.
    size_t id = 0;
    bool operator==(const LineSpan&) const = default;
};

// Registered spans of lines, sorted by first line. A span an edit of lines
// touches goes (an edit within its first line alone, adding and removing
// no line, leaves it); spans before the edit stay and spans after it move
// by the lines it added. Edits of many sites move them the same way, as
// each edit would one at a time. Reloads and whole-text replacements leave
// them.
class LineSpanSet : private RegisteredLines {
public:
    // Registers `spans` with `registry` (AnchorRegistry::trackLineSpans
    // makes them so) until the set is dropped.
    LineSpanSet(AnchorRegistry& registry, std::vector<LineSpan> spans);
    ~LineSpanSet() override;
    LineSpanSet(const LineSpanSet&) = delete;
    LineSpanSet& operator=(const LineSpanSet&) = delete;

    // The spans left, in their order.
    const std::vector<LineSpan>& spans() const { return spans_; }
    bool empty() const { return spans_.empty(); }
    // Called after a change of the text moved or dropped spans of this set.
    platform::ObserverList<LineSpanSet> onChanged;

private:
    // Spans also go with an edit within one of their lines: `report` is
    // not needed.
    bool linesEdited(int64_t line, int64_t removed, int64_t inserted,
                     const std::optional<lognav::LineEdit>& report) override;
    bool manyLinesEdited(std::span<const lognav::LineEdit> edits) override;
    bool linesLoadedAhead(int64_t count) override;
    void changed() override { onChanged.notify(); }

    std::vector<LineSpan> spans_;
    platform::ObserverToken registration_;
};

// A table kept for every line of the text (a bit per line of a file of
// millions of lines): too dense to be a list of line numbers, it is moved
// by its keeper, whom the registry tells of each change of lines in the
// terms the document reports them. The keeper may redraw or read the
// document inside these calls (the text and its line index are already
// changed) and may drop registrations, its own too.
class LineTableFollower {
public:
    virtual ~LineTableFollower() = default;
    // Lines `line`+1 … `line`+`removed` replaced by `inserted` lines (all
    // counts 0 for an edit within `line`).
    virtual void linesEdited(int64_t line, int64_t removed, int64_t inserted) = 0;
    // Many sites changed lines at once, as reported per line (sorted by
    // line, not overlapping, in the numbering before them).
    virtual void linesReported(std::span<const lognav::LineEdit> edits) = 0;
    // The whole text replaced or loaded again.
    virtual void wholeTextReplaced() = 0;
    // `count` lines came in ahead of the first one (a slice or a tail grown
    // toward the file's start): every line moves down by that many, the
    // new first lines have no entry yet.
    virtual void linesLoadedAhead(int64_t count) = 0;
};

// A table kept by byte offset (the record starts of a table of millions of
// rows): moved by its keeper, whom the registry tells of each single edit
// as the document reports it. Any other change of the text (many sites at
// once, the whole text replaced or loaded again) only tells the keeper that
// the table no longer follows the text: the keeper reads the text again.
// Such a table never makes the document list the sites of a many-site
// edit. The keeper may read the document inside these calls (the text is
// already changed) and may drop registrations, its own too.
class ByteTableFollower {
public:
    virtual ~ByteTableFollower() = default;
    // `edit.removed` bytes at `edit.offset` became `edit.inserted` bytes.
    virtual void bytesEdited(const AnchorEdit& edit) = 0;
    // Many sites changed at once, or the whole text was replaced or loaded
    // again: offsets of the table no longer match the text.
    virtual void bytesUnfollowed() = 0;
};

// A registered table (kept by line or by byte offset): the registry calls
// its follower until this is dropped. The follower must outlive it.
class TableRegistration {
public:
    explicit TableRegistration(platform::ObserverToken token) : token_(std::move(token)) {}

private:
    platform::ObserverToken token_;
};

// Made with std::make_shared (its registrations hold it weakly).
class AnchorRegistry : public std::enable_shared_from_this<AnchorRegistry>,
                       private platform::ObserverRegistry {
public:
    // ---- Features ----
    std::unique_ptr<AnchorSet> track(std::vector<Anchor> anchors, AnchorRules rules);
    // The same with ranges prepared on another thread: nothing proportional
    // to their number runs here.
    std::unique_ptr<AnchorSet> track(PreparedAnchors anchors, AnchorRules rules);
    // Ranges without lines, ids in order.
    std::unique_ptr<AnchorSet> trackRanges(std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                           AnchorRules rules);
    // Line sets follow single line changes; edits of many sites at once
    // empty them (ManySiteRule::drop), or leave them (followReports: move
    // them); reloads and whole-text replacements leave them.
    std::unique_ptr<LineAnchorSet> trackLines(std::vector<int64_t> lines, LineRule rule,
                                              ManySiteRule manySites = ManySiteRule::drop);
    // Spans sorted by first line; ids as given.
    std::unique_ptr<LineSpanSet> trackLineSpans(std::vector<LineSpan> spans);
    // Line tables hear every change of lines, single ones after the line
    // sets have moved; edits the line index has not reached yet report no
    // lines (the table's keeper learns of the index being rebuilt).
    std::unique_ptr<TableRegistration> trackLineTable(LineTableFollower& follower);
    // Byte tables hear every single edit after the sets have moved, and
    // that they no longer follow on any other change of the text.
    std::unique_ptr<TableRegistration> trackByteTable(ByteTableFollower& follower);
    size_t registeredCount() const {
        return sets_.size() + lineSets_.size() + spanSets_.size() + lineTables_.size() +
               byteTables_.size();
    }

    // ---- The sets ----
    // A set registers itself as it is made (the constructors of AnchorSet,
    // LineAnchorSet and LineSpanSet): it is moved until the token goes.
    platform::ObserverToken registerRanges(RegisteredRanges& ranges);
    platform::ObserverToken registerLines(RegisteredLines& lines);
    platform::ObserverToken registerSpans(RegisteredLines& spans);

    // ---- The document ----
    // One edit; `lineDelta` is the lines it added minus those it removed.
    void edit(const AnchorEdit& edit, int64_t lineDelta);
    // Lines `line`+1 … `line`+`removed` replaced by `inserted` lines (none
    // for an edit within `line`); `report` is the same change as the
    // document reports it per line.
    void linesEdited(int64_t line, int64_t removed, int64_t inserted,
                     std::optional<lognav::LineEdit> report = std::nullopt);
    // Whether any set moves through many-site edits (else the document need
    // not list the sites).
    bool wantsSites() const;
    // Many sites at once: ascending, not overlapping, offsets before the
    // edit (empty when wantsSites() said no: the sets that go with such
    // edits go all the same).
    void manySiteEdit(std::span<const AnchorEdit> sites);
    // Many sites changed lines at once, as reported per line (sorted by
    // line, not overlapping, in the numbering before them).
    void manyLinesEdited(std::span<const lognav::LineEdit> edits = {});
    // The whole text replaced or loaded again; `length` is the new length.
    void wholeTextReplaced(uint64_t length);
    // `count` lines loaded ahead of the first one (a slice or a tail grown
    // toward the file's start): no text changed and no byte offset moves,
    // but every line number does, by `count`, whatever the set's rule.
    void linesLoadedAhead(int64_t count);

private:
    // Drops the registration under `key` (its token went).
    void remove(uint64_t key) override;
    // Registers one of a kind under a new key; the token drops it.
    template <typename Registered>
    platform::ObserverToken add(std::map<uint64_t, Registered*>& registered, Registered& entry);
    // Call the followers (by key) still registered; one may drop any.
    void tellLineTables(const std::function<void(LineTableFollower&)>& tell);
    void tellByteTables(const std::function<void(ByteTableFollower&)>& tell);
    // Calls onChanged of the sets (by key) still registered.
    void notifyChanged(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& lineKeys,
                       const std::vector<uint64_t>& spanKeys = {});

    uint64_t nextKey_ = 1;
    std::map<uint64_t, RegisteredRanges*> sets_;
    std::map<uint64_t, RegisteredLines*> lineSets_;
    std::map<uint64_t, RegisteredLines*> spanSets_;
    std::map<uint64_t, LineTableFollower*> lineTables_;
    std::map<uint64_t, ByteTableFollower*> byteTables_;
};

}  // namespace tavrin::document
