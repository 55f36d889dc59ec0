/*
 * Holds a text in memory behind the reader interface the filter engine takes, with line starts
 * worked out once at construction, and builds filter options for tests from short calls. The row
 * helpers each give one condition, joined() puts rows under a combinator, and the reference
 * evaluation takes the same document and options and gives one bool per line to hold against the
 * engine's answer. Positions are byte offsets, and a line runs up to the next line's start, so its
 * break belongs to it.
 */
#pragma once
// An in-memory document for filter tests and a line-by-line reference
// evaluation that the engine's fast paths must agree with.

#include <string>
#include <vector>

#include "search/FilterEngine.h"

namespace tavrin::search::filtertest {

class MemoryDocument final : public FilterDocument {
public:
    explicit MemoryDocument(std::string text, uint64_t version = 1)
        : text_(std::move(text)), version_(version) {
        // Offset 0 starts a line even in an empty text, so there is at least one line. "a\n" gives
        // starts 0 and 2: the closing break opens an empty second line.
        starts_.push_back(0);
        for (size_t i = 0; i < text_.size(); ++i)
            if (text_[i] == '\n') starts_.push_back(i + 1);
    }
    uint64_t version() const override { return version_; }
    uint64_t totalLength() const override { return text_.size(); }
    int64_t lineCount() const override { return static_cast<int64_t>(starts_.size()); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        // Must come before the subtraction below, which would wrap for an offset past the end.
        if (offset >= text_.size()) return 0;
        const size_t count = std::min<uint64_t>(out.size(), text_.size() - offset);
        std::copy_n(text_.data() + offset, count, out.data());
        return count;
    }
    using SnapshotReader::read;
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        // The end is exclusive; equal bounds give an empty list, not nullopt.
        if (from < 0 || to > lineCount() || from > to) return std::nullopt;
        return std::vector<uint64_t>(starts_.begin() + from, starts_.begin() + to);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return line + 1 < lineCount() ? starts_[static_cast<size_t>(line + 1)] : text_.size();
    }
    bool isCurrent() const override { return !stale; }

    const std::string& text() const { return text_; }
    std::string lineText(int64_t line) const {
        const uint64_t s = starts_[static_cast<size_t>(line)];
        // The line must be in range: neither the index nor the optional is checked.
        return text_.substr(s, *lineEnd(line) - s);
    }
    // A test sets this to make isCurrent() answer false.
    bool stale = false;

private:
    std::string text_;
    std::vector<uint64_t> starts_;
    uint64_t version_;
};

inline FilterCondition text(std::string query, bool caseSensitive = true, bool wholeWord = false,
                            bool negate = false) {
    FilterCondition c;
    c.query = std::move(query);
    c.caseSensitive = caseSensitive;
    c.wholeWord = wholeWord;
    c.negate = negate;
    return c;
}

inline FilterCondition regexRow(std::string pattern, bool caseSensitive = true,
                                bool negate = false) {
    FilterCondition c = text(std::move(pattern), caseSensitive, false, negate);
    c.regex = true;
    return c;
}

inline FilterCondition severityRow(LogSeverity minimum, LogSeverity maximum, bool negate = false) {
    FilterCondition c;
    c.severity = LogSeverityRange{minimum, maximum};
    c.negate = negate;
    return c;
}

inline FilterOptions joined(std::vector<FilterCondition> rows, FilterCombinator combinator) {
    FilterOptions o;
    o.conditions = std::move(rows);
    o.combinator = combinator;
    return o;
}

inline LogFilterContext isoContext() {
    LogFilterContext context;
    context.timestamp = LogTimestampSettings{};
    // The settings must exist before these writes through them.
    context.timestamp->format = LogTimestampFormat::iso8601;
    context.timestamp->timeZoneIdentifier = "UTC";
    return context;
}

// Plain evaluation of every line, written without the engine's strategies:
// each row on the line's own bytes, "and" groups split at "or" joiners, the
// gate, then exclude. Severity inheritance follows the record rule directly.
std::vector<bool> referenceVisibility(const MemoryDocument& document, const FilterOptions& options);

}  // namespace tavrin::search::filtertest
