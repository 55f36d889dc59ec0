/*
 * Keeps byte ranges, line numbers and line spans in step with the text while a document is edited.
 * The registry hands out sets that register themselves on construction, and it knows them by
 * address under a numeric key. An edit goes from the registry to the registered sets, which
 * rewrite their positions in place and answer whether something changed; once they have all been
 * updated, the changed ones get their callbacks. Table followers are told separately and work out
 * their own changes. Edits must arrive in the order they happen, since each is measured against
 * the positions the one before it left, and registering and editing belong on the main thread.
 */
#include "document/Anchors.h"

#include <algorithm>
#include <utility>

#include "platform/OwnerToken.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

namespace {

// What one edit does to one range. With dropped only that range goes, while dropSet makes the
// caller clear the whole set and stop at once.
enum class Reaction { kept, moved, dropped, dropSet };

int64_t signedOf(uint64_t value) {
    return static_cast<int64_t>(value);
}
// Offsets are unsigned but shifts can be negative, so sums are taken signed and held at zero here.
// A plain cast would turn -1 into the largest offset.
uint64_t atLeastZero(int64_t value) {
    return static_cast<uint64_t>(std::max<int64_t>(value, 0));
}

// One range against one edit, under its rule; `a` is changed in place
// when it moves.
Reaction react(Anchor& a, const AnchorEdit& e, int64_t lineDelta, RangeRule rule) {
    // A site that neither removes nor inserts changes nothing.
    if (e.removed == 0 && e.inserted == 0) return Reaction::kept;
    const int64_t delta = signedOf(e.inserted) - signedOf(e.removed);
    // One past the last removed byte, in offsets from before the edit. For a pure insertion it
    // equals e.offset, so the tests below decide on which side of a bound the new text falls.
    const uint64_t editEnd = e.offset + e.removed;
    switch (rule) {
        // A range goes when an edit overlaps it or inserts strictly inside it, and survives text
        // added at either edge. For 10..20, inserting 3 bytes at 20 keeps it, at 10 moves it to
        // 13..23, and at 15 drops it.
        case RangeRule::dropTouched: {
            if (a.upper <= e.offset) return Reaction::kept;
            if (a.lower < editEnd) return Reaction::dropped;
            // An edit of equal size moves no offsets, but a nonzero lineDelta alone must still
            // reach a.line below.
            if (delta == 0 && lineDelta == 0) return Reaction::kept;
            const uint64_t length = a.upper - a.lower;
            const uint64_t lower = atLeastZero(signedOf(a.lower) + delta);
            // A line that starts at or after the edit's end shifts with the text. One that starts
            // earlier keeps its offset, held at or below the new lower bound so that the range
            // never begins before its line.
            a.lineStart = a.lineStart >= editEnd ? atLeastZero(signedOf(a.lineStart) + delta)
                                                 : std::min(lower, a.lineStart);
            a.lower = lower;
            a.upper = lower + length;
            a.line = std::max<int64_t>(a.line + lineDelta, 0);
            return Reaction::moved;
        }
        // One touched range ends the whole set. Text inserted at the upper bound counts as a touch
        // here, unlike under dropTouched: for 10..20, an insertion at 20 clears the set, while one
        // at 10 only moves the range.
        case RangeRule::dropSetWhenTouched: {
            if (a.lower < editEnd && a.upper > e.offset) return Reaction::dropSet;
            if (e.removed == 0 && a.lower < e.offset && e.offset <= a.upper)
                return Reaction::dropSet;
            // After the two touch tests, a lower bound before the edit's end means that the whole
            // range lies ahead of the edit, so it stays.
            if (a.lower < editEnd || delta == 0) return Reaction::kept;
            if (signedOf(a.lower) + delta < 0) return Reaction::dropSet;
            a.lower = static_cast<uint64_t>(signedOf(a.lower) + delta);
            a.upper = static_cast<uint64_t>(signedOf(a.upper) + delta);
            a.lineStart = std::min(a.lineStart, a.lower);
            return Reaction::moved;
        }
        // When the edit starts inside the range or reaches over its start, the lower bound stays
        // and only the end takes the change in size. For 10..30, replacing 5 bytes at 12 with 8
        // gives 10..33.
        case RangeRule::stretchEnd: {
            if (a.upper <= e.offset) return Reaction::kept;
            if (a.lower >= editEnd) {
                const int64_t lower = std::max<int64_t>(signedOf(a.lower) + delta, 0);
                const int64_t upper = signedOf(a.upper) + delta;
                // An empty range is caught by upper <= lower and keeps its offset even when text
                // before it moves.
                if (upper <= lower || delta == 0) return Reaction::kept;
                a.lower = static_cast<uint64_t>(lower);
                a.upper = static_cast<uint64_t>(upper);
                a.lineStart = std::min(a.lineStart, a.lower);
                return Reaction::moved;
            }
            // The end is held at the lower bound at least, so a large removal leaves an empty
            // range and not a reversed one.
            const uint64_t upper =
                std::max<uint64_t>(atLeastZero(signedOf(a.upper) + delta), a.lower);
            if (upper == a.upper) return Reaction::kept;
            a.upper = upper;
            return Reaction::moved;
        }
        case RangeRule::follow: {
            // Maps each bound on its own: unmoved up to the edit's start, shifted from its end on,
            // and in between held at the end of the inserted text. When 10..20 is replaced by 4
            // bytes, 12 stays 12, 18 becomes 14 and 25 becomes 19. The mapping never swaps two
            // positions, so lower stays at or below upper.
            const auto through = [&](uint64_t at) {
                if (at <= e.offset) return at;
                if (at >= editEnd) return atLeastZero(signedOf(at) + delta);
                return std::min(at, e.offset + e.inserted);
            };
            const uint64_t lower = through(a.lower);
            const uint64_t upper = through(a.upper);
            if (lower == a.lower && upper == a.upper) return Reaction::kept;
            a.lower = lower;
            a.upper = upper;
            a.lineStart = std::min(a.lineStart, a.lower);
            return Reaction::moved;
        }
    }
    return Reaction::kept;
}

// True when no range is reversed and each ends at or before the start of the next, so both bounds
// ascend and allow a binary search. 10..20 followed by 20..30 passes, followed by 19..30 it does
// not; an empty list passes.
bool inOrder(const std::vector<Anchor>& anchors) {
    for (size_t i = 0; i < anchors.size(); ++i) {
        if (anchors[i].upper < anchors[i].lower) return false;
        if (i + 1 < anchors.size() && anchors[i].upper > anchors[i + 1].lower) return false;
    }
    return true;
}

}  // namespace

// ---- PreparedAnchors ----

PreparedAnchors::PreparedAnchors(std::vector<Anchor> anchors)
    : anchors_(std::move(anchors)), ordered_(inOrder(anchors_)) {}

// ---- AnchorSet ----

AnchorSet::AnchorSet(AnchorRegistry& registry, PreparedAnchors anchors, AnchorRules rules)
    : anchors_(anchors.takeAnchors()),
      rules_(rules),
      ordered_(anchors.ordered()),
      registration_(registry.registerRanges(*this)) {}

// Leaves an empty set behind that is still registered but ignores later edits. An empty list
// counts as ordered, hence the reset.
std::vector<Anchor> AnchorSet::takeAnchors() {
    ordered_ = true;
    return std::exchange(anchors_, {});
}

// The registration token goes with the set, and with it the registry's pointer to the set.
AnchorSet::~AnchorSet() = default;

// Tells whether this set needs the single sites of a many-site edit. An empty set has nothing to
// move, and one with the drop rule is cleared without a look at the sites.
bool AnchorSet::movesThroughSites() const {
    return !anchors_.empty() && rules_.manySites == ManySiteRule::move;
}

// Splits the ranges in three: those before the edit are skipped, those near it go through react,
// and those past it shift in one loop. The split needs an ordered set; in an unordered one every
// range goes through react.
bool AnchorSet::edit(const AnchorEdit& edit, int64_t lineDelta) {
    if (anchors_.empty()) return false;
    // Ranges that end before the edit starts stay under every rule.
    size_t first = 0;
    // The test is upper < offset and not <=, because a range that ends exactly at an insertion
    // must still reach react, where dropSetWhenTouched clears the set for it.
    if (ordered_) {
        first = static_cast<size_t>(
            std::ranges::partition_point(anchors_,
                                         [&](const Anchor& a) { return a.upper < edit.offset; }) -
            anchors_.begin());
    }
    // Ranges that start after the edit's end only move (an ordered set's
    // tail): by delta, without the rule's case analysis.
    const uint64_t editEnd = edit.offset + edit.removed;
    const size_t tail =
        ordered_ ? static_cast<size_t>(
                       std::ranges::partition_point(
                           anchors_, [&](const Anchor& a) { return a.lower <= editEnd; }) -
                       anchors_.begin())
                 : anchors_.size();
    bool changed = false;
    // Survivors are packed towards the front in place. kept never passes i, so no range is
    // overwritten before it is read.
    size_t kept = first;
    for (size_t i = first; i < tail; ++i) {
        Anchor a = anchors_[i];
        switch (react(a, edit, lineDelta, rules_.range)) {
            case Reaction::dropSet:
                anchors_.clear();
                return true;
            case Reaction::dropped:
                changed = true;
                continue;
            case Reaction::moved:
                changed = true;
                break;
            case Reaction::kept:
                break;
        }
        anchors_[kept++] = a;
    }
    const int64_t delta = signedOf(edit.inserted) - signedOf(edit.removed);
    // Of the rules, dropTouched alone keeps a.line current, so only there does a change in the
    // line count give the tail work when the byte count is unchanged.
    const bool moves = delta != 0 || (lineDelta != 0 && rules_.range == RangeRule::dropTouched);
    // Some ranges were dropped, so the tail closes the gap. It moves to lower indices, which a
    // forward copy handles even when source and target overlap.
    if (kept != tail)
        std::copy(anchors_.begin() + static_cast<ptrdiff_t>(tail), anchors_.end(),
                  anchors_.begin() + static_cast<ptrdiff_t>(kept));
    const size_t end = kept + (anchors_.size() - tail);
    changed = changed || (moves && kept < end);
    if (moves) {
        // This needs no clamp: a tail range starts past editEnd, hence beyond the removed length,
        // and the sum stays above zero.
        const auto by = [&](uint64_t at) { return static_cast<uint64_t>(signedOf(at) + delta); };
        switch (rules_.range) {
            case RangeRule::dropTouched:
                for (size_t i = kept; i < end; ++i) {
                    Anchor& a = anchors_[i];
                    a.lower = by(a.lower);
                    a.upper = by(a.upper);
                    a.lineStart =
                        a.lineStart >= editEnd ? by(a.lineStart) : std::min(a.lineStart, a.lower);
                    a.line = std::max<int64_t>(a.line + lineDelta, 0);
                }
                break;
            case RangeRule::dropSetWhenTouched:
            case RangeRule::stretchEnd:
            case RangeRule::follow:
                for (size_t i = kept; i < end; ++i) {
                    Anchor& a = anchors_[i];
                    // An empty scope stays where it is.
                    if (rules_.range == RangeRule::stretchEnd && a.lower == a.upper) continue;
                    a.lower = by(a.lower);
                    a.upper = by(a.upper);
                    a.lineStart = std::min(a.lineStart, a.lower);
                }
                break;
        }
    }
    anchors_.resize(end);
    // Under dropTouched the survivors keep their order, as they either stay before the edit or
    // shift together. Other rules can break it: with stretchEnd, inserting 5 bytes at 25 turns
    // 20..30 into 20..35 while an empty 30..30 stays, and the two now overlap.
    if (changed && rules_.range != RangeRule::dropTouched) ordered_ = inOrder(anchors_);
    return changed;
}

// Applies several edits made at once. The sites must be ascending and apart, with offsets in the
// text as it was before any of them, and shiftBefore needs one entry more than sites because
// before can equal their number.
bool AnchorSet::editSites(std::span<const AnchorEdit> sites, std::span<const int64_t> shiftBefore) {
    if (anchors_.empty()) return false;
    if (rules_.manySites == ManySiteRule::drop) {
        anchors_.clear();
        return true;
    }
    if (sites.empty()) return false;
    bool changed = false;
    size_t kept = 0;
    for (size_t i = 0; i < anchors_.size(); ++i) {
        Anchor a = anchors_[i];
        // Sites that end before the range only move it; sites that start
        // after it leave it; the ones between touch it and go through the
        // rule, from the last back, each in the offsets it was taken in.
        const auto before = static_cast<size_t>(
            std::ranges::partition_point(
                sites, [&](const AnchorEdit& s) { return s.offset + s.removed < a.lower; }) -
            sites.begin());
        const auto upTo = static_cast<size_t>(
            std::ranges::partition_point(sites,
                                         [&](const AnchorEdit& s) { return s.offset <= a.upper; }) -
            sites.begin());
        bool dropped = false;
        for (size_t s = upTo; s > before; --s) {
            const Reaction reaction = react(a, sites[s - 1], 0, rules_.range);
            if (reaction == Reaction::dropSet) {
                anchors_.clear();
                return true;
            }
            if (reaction == Reaction::dropped) {
                dropped = true;
                break;
            }
            if (reaction == Reaction::moved) changed = true;
        }
        if (dropped) {
            changed = true;
            continue;
        }
        // With 2 bytes inserted at 5 and 3 bytes at 12 replaced by 1, a range 10..20 under follow
        // has before at 1. The second site makes it 10..18, then the shift of 2 gives 12..20.
        const int64_t shift = shiftBefore[before];
        // An empty scope does not move (it would become nothing).
        const bool stays = rules_.range == RangeRule::stretchEnd && a.lower == a.upper;
        if (shift != 0 && !stays) {
            a.lower = atLeastZero(signedOf(a.lower) + shift);
            a.upper = atLeastZero(signedOf(a.upper) + shift);
            a.lineStart = std::min(atLeastZero(signedOf(a.lineStart) + shift), a.lower);
            changed = true;
        }
        anchors_[kept++] = a;
    }
    anchors_.resize(kept);
    if (changed) ordered_ = inOrder(anchors_);
    return changed;
}

// Old offsets say nothing about where their text went, so a set that survives is only cut to the
// new length. With 15 bytes, 10..20 becomes 10..15 and 18..25 becomes an empty 15..15.
bool AnchorSet::replaceWholeText(uint64_t length) {
    if (anchors_.empty()) return false;
    if (rules_.wholeText == WholeTextRule::drop) {
        anchors_.clear();
        return true;
    }
    bool changed = false;
    for (Anchor& a : anchors_) {
        const Anchor before = a;
        a.lower = std::min(a.lower, length);
        a.upper = std::min(a.upper, length);
        a.lineStart = std::min(a.lineStart, a.lower);
        changed = changed || !(a == before);
    }
    if (changed) ordered_ = inOrder(anchors_);
    return changed;
}

// ---- LineAnchorSet ----

LineAnchorSet::LineAnchorSet(AnchorRegistry& registry, std::vector<int64_t> lines, LineRule rule,
                             ManySiteRule manySites)
    : lines_(std::move(lines)), ids_(lines_.size()), rule_(rule), manySites_(manySites) {
    // Each id is the line's index in the list as it was passed in. Ids are packed together with
    // the lines, so they still name the right entry after others were dropped.
    for (size_t i = 0; i < ids_.size(); ++i) ids_[i] = i;
    registration_ = registry.registerLines(*this);
}

LineAnchorSet::~LineAnchorSet() = default;

bool LineAnchorSet::linesLoadedAhead(int64_t count) {
    if (count <= 0 || lines_.empty()) return false;
    for (int64_t& line : lines_) line += count;
    return true;
}

// Sets that follow reports move by the report alone and stay put without one. The other rules use
// the plain counts, where zero for both means that no line moved.
bool LineAnchorSet::linesEdited(int64_t line, int64_t removed, int64_t inserted,
                                const std::optional<lognav::LineEdit>& report) {
    if (rule_ == LineRule::followReports) return report && linesReported(std::span(&*report, 1));
    return (removed != 0 || inserted != 0) && linesReplaced(line, removed, inserted);
}

bool LineAnchorSet::manyLinesEdited(std::span<const lognav::LineEdit> edits) {
    if (manySites_ == ManySiteRule::move) return linesReported(edits);
    if (lines_.empty()) return false;
    lines_.clear();
    // Cleared along with the lines, since the two lists are parallel and must keep the same
    // length.
    ids_.clear();
    return true;
}

bool LineAnchorSet::linesReplaced(int64_t line, int64_t removed, int64_t inserted) {
    const int64_t lineEnd = line + std::max<int64_t>(removed, 0);
    const int64_t delta = inserted - removed;
    bool changed = false;
    size_t kept = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        int64_t at = lines_[i];
        if (at > lineEnd) {
            at += delta;
        } else if (at > line) {
            if (rule_ == LineRule::dropReplaced) {
                changed = true;
                continue;
            }
            at = line + 1;
        }
        // Compared before the write below, which lands on this same slot as long as nothing was
        // dropped.
        changed = changed || at != lines_[i];
        ids_[kept] = ids_[i];
        lines_[kept++] = at;
    }
    lines_.resize(kept);
    ids_.resize(kept);
    return changed;
}

// Walks lines and edits side by side in a single pass, so both must ascend, and edits carry line
// numbers from before any of them. shift sums what the edits already passed have added or removed.
bool LineAnchorSet::linesReported(std::span<const lognav::LineEdit> edits) {
    if (rule_ != LineRule::followReports || edits.empty() || lines_.empty()) return false;
    bool changed = false;
    size_t kept = 0;
    size_t next = 0;
    int64_t shift = 0;
    // The first line past an edit: one that began inside its lines ends
    // after the last of them and the lines joined into it.
    const auto editEnd = [](const lognav::LineEdit& e) {
        return e.wholeLines ? e.line + e.removed : e.lastLine() + e.removed + 1;
    };
    for (size_t i = 0; i < lines_.size(); ++i) {
        const int64_t line = lines_[i];
        while (next < edits.size() && editEnd(edits[next]) <= line) {
            shift += edits[next].inserted - edits[next].removed;
            ++next;
        }
        std::optional<int64_t> target;
        if (next == edits.size()) {
            target = line + shift;
        } else {
            const lognav::LineEdit& e = edits[next];
            const bool before = e.wholeLines ? line < e.line : line <= e.lastLine();
            // When at least as many whole lines come in as go out, each line keeps its place
            // within the block and takes only the shift of earlier edits.
            if (before || (e.wholeLines && e.inserted >= e.removed)) {
                target = line + shift;
            } else if (!e.wholeLines || e.inserted == 0) {
                // Joined into the edited line, or replaced by nothing.
            } else if (line == e.line) {
                // Fewer whole lines came in than went out: the first keeps its place, the last
                // ones are matched from the end, and those between are dropped. When 5 lines at 10
                // become 3, 10 stays, 11 and 12 go, 13 becomes 11 and 14 becomes 12.
                target = line + shift;
            } else if (line >= e.line + 1 + (e.removed - e.inserted)) {
                target = line + shift + e.inserted - e.removed;
            }
        }
        if (!target) {
            changed = true;
            continue;
        }
        changed = changed || *target != line;
        ids_[kept] = ids_[i];
        lines_[kept++] = *target;
    }
    lines_.resize(kept);
    ids_.resize(kept);
    return changed;
}

// ---- LineSpanSet ----

LineSpanSet::LineSpanSet(AnchorRegistry& registry, std::vector<LineSpan> spans)
    : spans_(std::move(spans)), registration_(registry.registerSpans(*this)) {}

LineSpanSet::~LineSpanSet() = default;

bool LineSpanSet::linesLoadedAhead(int64_t count) {
    if (count <= 0 || spans_.empty()) return false;
    for (LineSpan& span : spans_) {
        span.first += count;
        span.last += count;
    }
    return true;
}

bool LineSpanSet::linesEdited(int64_t line, int64_t removed, int64_t inserted,
                              const std::optional<lognav::LineEdit>&) {
    const int64_t editEnd = line + std::max<int64_t>(removed, 0);
    const int64_t delta = inserted - removed;
    const bool withinLine = removed == 0 && inserted == 0;
    bool changed = false;
    size_t kept = 0;
    for (LineSpan span : spans_) {
        if (span.first <= editEnd && span.last >= line) {
            // Touched: only an edit within the first line alone leaves it.
            if (!(span.first == line && withinLine)) {
                changed = true;
                continue;
            }
        } else if (span.first > editEnd && delta != 0) {
            span.first += delta;
            span.last += delta;
            changed = true;
        }
        spans_[kept++] = span;
    }
    spans_.resize(kept);
    return changed;
}

// Spans and edits must both ascend, because next and delta carry over from one span to the
// following one and never go back.
bool LineSpanSet::manyLinesEdited(std::span<const lognav::LineEdit> edits) {
    if (spans_.empty() || edits.empty()) return false;
    bool changed = false;
    size_t kept = 0;
    int64_t delta = 0;
    size_t next = 0;
    for (LineSpan span : spans_) {
        // Edits wholly before the first line move the span.
        while (next < edits.size() && edits[next].lastLine() + edits[next].removed < span.first) {
            delta += edits[next].inserted - edits[next].removed;
            ++next;
        }
        // The remaining edits reach the first line or start after it (or
        // join lines into it). Edits within lines that end at the first
        // line leave the span; any other edit that reaches a line after it
        // up to the span's last drops it, as one edit at a time would.
        size_t k = next;
        // k runs ahead while next stays: the edits skipped here do not move this span, but they
        // must still enter delta for the spans after it.
        while (k < edits.size() && edits[k].isWithinLines() && edits[k].lastLine() == span.first)
            ++k;
        // The first edit left decides alone, as the ones after it start no earlier.
        if (k < edits.size()) {
            const auto& e = edits[k];
            const int64_t firstInside =
                e.isWithinLines() ? std::max(e.line, span.first + 1) : e.line;
            if (firstInside <= span.last) {
                changed = true;
                continue;
            }
        }
        if (delta != 0) {
            span.first += delta;
            span.last += delta;
            changed = true;
        }
        spans_[kept++] = span;
    }
    spans_.resize(kept);
    return changed;
}

// ---- AnchorRegistry ----

template <typename Registered>
platform::ObserverToken AnchorRegistry::add(std::map<uint64_t, Registered*>& registered,
                                            Registered& entry) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The maps share this counter, so a key alone is enough to remove an entry, and walking a map
    // visits its entries in the order they were registered.
    const uint64_t key = nextKey_++;
    // Only the address is kept. A registered object must not move in memory, and its token must be
    // released before it is destroyed.
    registered.emplace(key, &entry);
    // The token holds the registry weakly, through its base that drops
    // registrations (a private one: only tokens call it).
    return platform::ObserverToken(
        platform::weakPart(weak_from_this(), static_cast<platform::ObserverRegistry*>(this)), key);
}

void AnchorRegistry::remove(uint64_t key) {
    // Keys are unique across kinds: the registration is in one of them.
    sets_.erase(key);
    lineSets_.erase(key);
    spanSets_.erase(key);
    lineTables_.erase(key);
    byteTables_.erase(key);
}

platform::ObserverToken AnchorRegistry::registerRanges(RegisteredRanges& ranges) {
    return add(sets_, ranges);
}

platform::ObserverToken AnchorRegistry::registerLines(RegisteredLines& lines) {
    return add(lineSets_, lines);
}

// Spans use the same interface as lines but have a map of their own, so their changes are
// collected and announced after those of the lines.
platform::ObserverToken AnchorRegistry::registerSpans(RegisteredLines& spans) {
    return add(spanSets_, spans);
}

// The order of the ranges is checked here, in one pass over the list. A caller that already holds
// PreparedAnchors uses the other overload and skips that pass.
std::unique_ptr<AnchorSet> AnchorRegistry::track(std::vector<Anchor> anchors, AnchorRules rules) {
    return track(PreparedAnchors(std::move(anchors)), rules);
}

// The caller owns the set, and tracking lasts for as long as the caller keeps it.
std::unique_ptr<AnchorSet> AnchorRegistry::track(PreparedAnchors anchors, AnchorRules rules) {
    return std::make_unique<AnchorSet>(*this, std::move(anchors), rules);
}

std::unique_ptr<AnchorSet> AnchorRegistry::trackRanges(
    std::span<const std::pair<uint64_t, uint64_t>> ranges, AnchorRules rules) {
    std::vector<Anchor> anchors;
    anchors.reserve(ranges.size());
    // The last field is the range's index in the list, which still identifies it after other
    // ranges have been dropped.
    for (size_t i = 0; i < ranges.size(); ++i)
        anchors.push_back({ranges[i].first, ranges[i].second, 0, ranges[i].first, i});
    return track(std::move(anchors), rules);
}

std::unique_ptr<LineAnchorSet> AnchorRegistry::trackLines(std::vector<int64_t> lines, LineRule rule,
                                                          ManySiteRule manySites) {
    return std::make_unique<LineAnchorSet>(*this, std::move(lines), rule, manySites);
}

std::unique_ptr<LineSpanSet> AnchorRegistry::trackLineSpans(std::vector<LineSpan> spans) {
    return std::make_unique<LineSpanSet>(*this, std::move(spans));
}

// The follower is not owned: it must outlive the registration returned here.
std::unique_ptr<TableRegistration> AnchorRegistry::trackLineTable(LineTableFollower& follower) {
    return std::make_unique<TableRegistration>(add(lineTables_, follower));
}

std::unique_ptr<TableRegistration> AnchorRegistry::trackByteTable(ByteTableFollower& follower) {
    return std::make_unique<TableRegistration>(add(byteTables_, follower));
}

namespace {

// Calls the followers of `tables` registered when it starts and still
// registered when their turn comes (a follower may drop any).
template <typename Follower>
void tellTables(const std::map<uint64_t, Follower*>& tables,
                const std::function<void(Follower&)>& tell) {
    if (tables.empty()) return;
    // Keys are collected first because erasing an entry invalidates its std::map iterator, so a
    // follower that unregisters itself would break a direct loop.
    std::vector<uint64_t> keys;
    keys.reserve(tables.size());
    for (const auto& entry : tables) keys.push_back(entry.first);
    for (const uint64_t key : keys) {
        const auto it = tables.find(key);
        if (it != tables.end()) tell(*it->second);
    }
}

}  // namespace

void AnchorRegistry::tellLineTables(const std::function<void(LineTableFollower&)>& tell) {
    tellTables(lineTables_, tell);
}

void AnchorRegistry::tellByteTables(const std::function<void(ByteTableFollower&)>& tell) {
    tellTables(byteTables_, tell);
}

// Ranges hear first, then lines, then spans. A set registered by one of these callbacks is in none
// of the lists and hears nothing of this edit.
void AnchorRegistry::notifyChanged(const std::vector<uint64_t>& keys,
                                   const std::vector<uint64_t>& lineKeys,
                                   const std::vector<uint64_t>& spanKeys) {
    // A callback may drop or register sets: each is looked up again, and
    // its callback is copied before it runs.
    for (const uint64_t key : keys) {
        const auto it = sets_.find(key);
        if (it == sets_.end()) continue;
        it->second->changed();
    }
    for (const uint64_t key : lineKeys) {
        const auto it = lineSets_.find(key);
        if (it == lineSets_.end()) continue;
        it->second->changed();
    }
    for (const uint64_t key : spanKeys) {
        const auto it = spanSets_.find(key);
        if (it == spanSets_.end()) continue;
        it->second->changed();
    }
}

void AnchorRegistry::edit(const AnchorEdit& edit, int64_t lineDelta) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (edit.removed == 0 && edit.inserted == 0) return;
    // Changed keys are only noted during the loop. Callbacks wait until each set has taken the
    // edit, so they see no half-updated state and cannot alter sets_ while it is being walked.
    std::vector<uint64_t> changed;
    for (auto& [key, set] : sets_) {
        if (set->edit(edit, lineDelta)) changed.push_back(key);
    }
    if (!changed.empty()) notifyChanged(changed, {});
    tellByteTables([&edit](ByteTableFollower& table) { table.bytesEdited(edit); });
}

void AnchorRegistry::linesEdited(int64_t line, int64_t removed, int64_t inserted,
                                 std::optional<lognav::LineEdit> report) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // A report of an edit within its line moves no line.
    if (report && report->removed == 0 && report->inserted == 0) report.reset();
    std::vector<uint64_t> changed;
    for (auto& [key, set] : lineSets_) {
        if (set->linesEdited(line, removed, inserted, report)) changed.push_back(key);
    }
    // Spans also go with an edit within one of their lines.
    std::vector<uint64_t> changedSpans;
    for (auto& [key, set] : spanSets_) {
        if (set->linesEdited(line, removed, inserted, report)) changedSpans.push_back(key);
    }
    if (!changed.empty() || !changedSpans.empty()) notifyChanged({}, changed, changedSpans);
    // Line tables are told even when both counts are zero, whether or not a set has changed.
    tellLineTables([&](LineTableFollower& table) { table.linesEdited(line, removed, inserted); });
}

// Lets a caller find out before a many-site edit whether the list of sites matters to some range
// set.
bool AnchorRegistry::wantsSites() const {
    return std::ranges::any_of(sets_,
                               [](const auto& entry) { return entry.second->movesThroughSites(); });
}

void AnchorRegistry::manySiteEdit(std::span<const AnchorEdit> sites) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Byte tables get no sites, only word that their bytes are no longer followed. This comes
    // before the early return, since tables can be registered when no range set is.
    tellByteTables([](ByteTableFollower& table) { table.bytesUnfollowed(); });
    if (sets_.empty()) return;
    // shiftBefore[k]: what the first k sites moved later offsets by.
    std::vector<int64_t> shiftBefore(sites.size() + 1, 0);
    // A running sum of the size changes: sites that add 2 bytes and then take 3 give 0, 2, -1. The
    // last entry serves ranges that lie past every site.
    for (size_t k = 0; k < sites.size(); ++k)
        shiftBefore[k + 1] =
            shiftBefore[k] + signedOf(sites[k].inserted) - signedOf(sites[k].removed);
    std::vector<uint64_t> changed;
    for (auto& [key, set] : sets_) {
        if (set->editSites(sites, shiftBefore)) changed.push_back(key);
    }
    if (!changed.empty()) notifyChanged(changed, {});
}

void AnchorRegistry::manyLinesEdited(std::span<const lognav::LineEdit> edits) {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<uint64_t> changed;
    for (auto& [key, set] : lineSets_) {
        if (set->manyLinesEdited(edits)) changed.push_back(key);
    }
    std::vector<uint64_t> changedSpans;
    for (auto& [key, set] : spanSets_) {
        if (set->manyLinesEdited(edits)) changedSpans.push_back(key);
    }
    if (!changed.empty() || !changedSpans.empty()) notifyChanged({}, changed, changedSpans);
    // An empty list still goes to the line sets above, where the drop rule clears a set whatever
    // the edits are, but it gives a table nothing to apply.
    if (!edits.empty())
        tellLineTables([&](LineTableFollower& table) { table.linesReported(edits); });
}

// Reaches the holders of line numbers alone; byte ranges and byte tables are not told from here.
void AnchorRegistry::linesLoadedAhead(int64_t count) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (count <= 0) return;
    std::vector<uint64_t> changed;
    for (auto& [key, set] : lineSets_) {
        if (set->linesLoadedAhead(count)) changed.push_back(key);
    }
    std::vector<uint64_t> changedSpans;
    for (auto& [key, set] : spanSets_) {
        if (set->linesLoadedAhead(count)) changedSpans.push_back(key);
    }
    if (!changed.empty() || !changedSpans.empty()) notifyChanged({}, changed, changedSpans);
    tellLineTables([count](LineTableFollower& table) { table.linesLoadedAhead(count); });
}

// The new length goes only to the range sets, which need it to cut their offsets. Both kinds of
// table are told of the replacement without it, after the sets' callbacks have run.
void AnchorRegistry::wholeTextReplaced(uint64_t length) {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<uint64_t> changed;
    for (auto& [key, set] : sets_) {
        if (set->replaceWholeText(length)) changed.push_back(key);
    }
    if (!changed.empty()) notifyChanged(changed, {});
    tellLineTables([](LineTableFollower& table) { table.wholeTextReplaced(); });
    tellByteTables([](ByteTableFollower& table) { table.bytesUnfollowed(); });
}

}  // namespace tavrin::document
