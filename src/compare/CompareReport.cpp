/*
 * Renders a finished alignment as a plain-text report and writes such text to a file. reportText
 * emits a header with titles, line counts and options, then each block's line spans and its rows,
 * fetching texts through the pane sources and so filling their caches. A row limit across all
 * blocks bounds the size.
 */
#include "compare/CompareReport.h"

#include <vector>

#include "persistence/TextFileWrite.h"

namespace tavrin::compare {

namespace {

// Adds one to both bounds for display: 4 and 6 on side L print as "L5-7", and an absent span as
// "L-".
std::string spanText(char side, const std::optional<LineSpan>& span) {
    std::string text(1, side);
    if (!span) return text + "-";
    return text + std::to_string(span->lo + 1) + "-" + std::to_string(span->hi + 1);
}

}  // namespace

std::optional<std::string> reportText(const ReportContext& context) {
    if (!context.alignment || !context.leftSource || !context.rightSource) return std::nullopt;
    const DiffAlignment& alignment = *context.alignment;
    DiffPaneSource& left = *context.leftSource;
    DiffPaneSource& right = *context.rightSource;
    const auto onOff = [](bool on) { return on ? "on" : "off"; };

    std::vector<std::string> lines;
    lines.emplace_back("Tavrin compare report");
    lines.push_back("Left:  " + context.leftTitle + " (" + std::to_string(left.lineCount) +
                    " lines)");
    lines.push_back("Right: " + context.rightTitle + " (" + std::to_string(right.lineCount) +
                    " lines)");
    lines.push_back(std::string("Options: ignore whitespace ") +
                    onOff(context.options.ignoreWhitespace) + ", ignore case " +
                    onOff(context.options.ignoreCase));
    // Counts all blocks, even those the row limit later leaves out.
    lines.push_back("Differences: " + std::to_string(alignment.blocks().size()));
    lines.emplace_back();

    // Counts rows, not text lines: a row with both sides writes two lines but adds one.
    int64_t written = 0;
    for (const RowRange& block : alignment.blocks()) {
        if (written >= kReportRowLimit) break;
        const BlockSpans spans = alignment.lineSpans(block);
        lines.push_back("@@ " + spanText('L', spans.left) + " " + spanText('R', spans.right) +
                        " @@");
        for (int64_t row = block.lower; row < block.upper; ++row) {
            const int64_t l = alignment.leftLine(row);
            const int64_t r = alignment.rightLine(row);
            // The bounds test upholds the precondition of line() and skips a side with no line in
            // this row.
            if (l >= 0 && l < left.lineCount) lines.push_back("- " + left.line(l));
            if (r >= 0 && r < right.lineCount) lines.push_back("+ " + right.line(r));
            // Leaves only the row loop; the test at the top of the block loop then ends the
            // report's blocks.
            if (++written >= kReportRowLimit) break;
        }
        lines.emplace_back();
    }
    if (written >= kReportRowLimit)
        lines.push_back("[report truncated at " + std::to_string(kReportRowLimit) +
                        " changed rows]");

    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::optional<platform::SystemError> writeReport(const std::filesystem::path& target,
                                                 std::string_view text) {
    return persistence::replaceTextFile(target, text);
}

}  // namespace tavrin::compare
