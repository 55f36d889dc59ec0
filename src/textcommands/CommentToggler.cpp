/*
 * Plans the toggling of line and block comments as lists of byte edits, leaving the document
 * itself untouched. Both planners read a snapshot, decide between adding and removing tokens, and
 * return sites whose offsets refer to the text before any edit, together with their summed weight.
 * Offsets held from before the edit, such as a caret, can be mapped through the same sites by
 * `carry`, which needs them in ascending order.
 */
#include "textcommands/CommentToggler.h"

#include <algorithm>

namespace tavrin::textcommands::CommentToggler {

namespace {

Site insertion(uint64_t at, const std::string& bytes) {
    return {{at, at}, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

Site removal(uint64_t from, uint64_t to) {
    return {{from, to}, {}};
}

}  // namespace

// Each site costs the bytes it removes plus the bytes it inserts plus a fixed kSiteWeight, so even
// a tiny edit has a noticeable weight.
int64_t weightOf(const std::vector<Site>& sites) {
    int64_t w = 0;
    for (const auto& s : sites)
        w += static_cast<int64_t>(s.range.count() + s.bytes.size()) + kSiteWeight;
    return w;
}

// Maps an offset in the old text to the new text. With 3 bytes inserted at 10 and 20..<23 removed,
// offset 30 stays 30 (+3 - 3), and offset 22 becomes 23, the place where the removed range now
// collapses. Stopping early relies on sites that ascend and do not overlap.
uint64_t carry(uint64_t offset, const std::vector<Site>& sites) {
    int64_t shift = 0;
    std::optional<uint64_t> inside;
    for (const auto& s : sites) {
        const int64_t change =
            static_cast<int64_t>(s.bytes.size()) - static_cast<int64_t>(s.range.count());
        // An insertion exactly at the offset also counts as before it, so the offset ends up
        // behind the inserted text.
        if (s.range.upper <= offset) {
            shift += change;
        } else if (s.range.lower < offset) {
            // The old position no longer exists inside an edited range, so it moves to the end of
            // the replacement bytes.
            inside = static_cast<uint64_t>(
                std::max<int64_t>(0, static_cast<int64_t>(s.range.lower) + shift +
                                         static_cast<int64_t>(s.bytes.size())));
            break;
        } else {
            break;
        }
    }
    if (inside) return *inside;
    return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(offset) + shift));
}

// Gathers all non-blank lines first, because the direction depends on the whole set. Sites come
// out in the order of `lines`, so these should be ascending and distinct for `carry` to work on
// the plan. Nothing is returned without prefixes or when no line has content.
std::optional<LinePlan> toggleLineComments(const std::vector<int64_t>& lines,
                                           const std::vector<std::string>& prefixes,
                                           const storage::LineIndexSnapshot& index,
                                           const storage::PieceTableSnapshot& snapshot) {
    if (prefixes.empty()) return std::nullopt;
    std::vector<LineInfo> infos;
    for (int64_t line : lines) {
        const auto start = index.lineStart(line);
        if (!start) continue;
        uint64_t end = 0;
        if (auto next = index.lineStart(line + 1); next && line + 1 < index.lineCount())
            end = *next;
        else
            end = index.isComplete ? index.bufferLength() : snapshot.totalLength;
        // Only the head of a line matters here, so the cap keeps very long lines cheap. A line
        // that is blank within this probe counts as blank.
        end = std::min(end, *start + kLineProbeBytes);
        if (end <= *start) continue;
        auto raw = snapshot.bytes({*start, end});
        std::string bytes(raw.begin(), raw.end());
        while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.pop_back();
        // Blank lines get no token, and they neither block uncommenting nor pull the common indent
        // to zero.
        if (bytes.find_first_not_of(" \t") == std::string::npos) continue;
        LineInfo info;
        info.start = *start;
        info.indentEnd = bytes.find_first_not_of(" \t");
        for (const auto& p : prefixes) {
            // An empty prefix would match every line and force uncommenting. The first match wins,
            // so a prefix that begins another one hides it if listed earlier.
            if (!p.empty() && bytes.compare(info.indentEnd, p.size(), p) == 0) {
                info.matchedPrefixLength = p.size();
                break;
            }
        }
        info.bytes = std::move(bytes);
        infos.push_back(std::move(info));
    }
    if (infos.empty()) return std::nullopt;
    LinePlan plan;
    // One uncommented line is enough to comment them all. With "//", the lines "// a" and "b"
    // become "// // a" and "// b", and the next toggle strips just the outer token.
    const bool uncomment = std::all_of(infos.begin(), infos.end(), [](const LineInfo& i) {
        return i.matchedPrefixLength.has_value();
    });
    plan.commenting = !uncomment;
    if (uncomment) {
        for (const auto& i : infos) {
            const uint64_t from = i.start + i.indentEnd;
            uint64_t to = from + *i.matchedPrefixLength;
            const size_t after = i.indentEnd + *i.matchedPrefixLength;
            // Takes back the single space that commenting adds; further spaces belong to the text
            // and stay.
            if (after < i.bytes.size() && i.bytes[after] == ' ') ++to;
            plan.sites.push_back(removal(from, to));
        }
    } else {
        // The smallest indent, in bytes, is used for every line, so tokens line up and deeper
        // lines keep their relative indent: with 4 and 8 spaces both tokens go in after the
        // fourth.
        uint64_t m = infos.front().indentEnd;
        for (const auto& i : infos) m = std::min(m, i.indentEnd);
        const std::string token = prefixes.front() + " ";
        for (const auto& i : infos) plan.sites.push_back(insertion(i.start + m, token));
    }
    plan.linesEdited = static_cast<int64_t>(plan.sites.size());
    plan.weight = weightOf(plan.sites);
    return plan;
}

std::optional<BlockPlan> toggleBlockComment(uint64_t lower, uint64_t upper, const std::string& open,
                                            const std::string& close,
                                            const storage::PieceTableSnapshot& snapshot) {
    const uint64_t length = snapshot.totalLength;
    if (lower > length || open.empty() || close.empty()) return std::nullopt;
    // An upper bound below `lower` collapses to a plain caret, and one past the end is cut to the
    // text length.
    upper = std::clamp(upper, lower, length);
    BlockPlan plan;
    if (lower == upper) {
        plan.sites.push_back(insertion(lower, open + "  " + close));
        plan.caretOffset = open.size() + 1;
        plan.commenting = true;
        plan.weight = weightOf(plan.sites);
        return plan;
    }
    const auto raw = snapshot.bytes({lower, upper});
    const std::string_view selected(reinterpret_cast<const char*>(raw.data()), raw.size());
    const auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t b = 0;
    size_t e = selected.size();
    while (b < e && isWhite(selected[b])) ++b;
    while (e > b && isWhite(selected[e - 1])) --e;
    const auto trimmed = selected.substr(b, e - b);
    if (trimmed.size() >= open.size() + close.size() && trimmed.starts_with(open) &&
        trimmed.ends_with(close)) {
        // Unwrap, with one space inside each token when there is one.
        uint64_t openEnd = lower + b + open.size();
        if (b + open.size() < e && selected[b + open.size()] == ' ') ++openEnd;
        uint64_t closeStart = lower + e - close.size();
        const uint64_t closeEnd = lower + e;
        if (closeStart > lower && closeStart - 1 >= openEnd &&
            selected[e - close.size() - 1] == ' ')
            --closeStart;
        plan.sites.push_back(removal(lower + b, openEnd));
        plan.sites.push_back(removal(closeStart, closeEnd));
        plan.commenting = false;
    } else {
        plan.sites.push_back(insertion(lower, open + " "));
        plan.sites.push_back(insertion(upper, " " + close));
        plan.commenting = true;
    }
    plan.weight = weightOf(plan.sites);
    return plan;
}

std::string lineMessage(const LinePlan& plan) {
    const auto n = plan.sites.size();
    return std::string(plan.commenting ? "Commented " : "Uncommented ") + std::to_string(n) +
           (n == 1 ? " line" : " lines");
}

}  // namespace tavrin::textcommands::CommentToggler
