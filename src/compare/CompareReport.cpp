#include "compare/CompareReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "persistence/DurableFile.h"

namespace tavrin::compare {

namespace {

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
    lines.push_back("Differences: " + std::to_string(alignment.blocks().size()));
    lines.emplace_back();

    int64_t written = 0;
    for (const RowRange& block : alignment.blocks()) {
        if (written >= kReportRowLimit) break;
        const BlockSpans spans = alignment.lineSpans(block);
        lines.push_back("@@ " + spanText('L', spans.left) + " " + spanText('R', spans.right) +
                        " @@");
        for (int64_t row = block.lower; row < block.upper; ++row) {
            const int64_t l = alignment.leftLine(row);
            const int64_t r = alignment.rightLine(row);
            if (l >= 0 && l < left.lineCount) lines.push_back("- " + left.line(l));
            if (r >= 0 && r < right.lineCount) lines.push_back("+ " + right.line(r));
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
    namespace fs = std::filesystem;
    static std::atomic<uint64_t> counter{0};
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::path temporary =
        folder / ("." + target.filename().string() + ".tavrin-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));

    // A replaced file keeps its permission bits; a new one gets the usual
    // ones for the user's umask.
    mode_t mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    const auto fail = [&](int error, std::string context) {
        persistence::removeFileAndSyncParent(temporary);
        return platform::SystemError{error, std::move(context)};
    };
    const int fd = persistence::createTruncatedFile(temporary.string());
    if (fd < 0) return platform::SystemError::fromErrno("open(" + temporary.string() + ") failed");
    int error = persistence::writeAll(fd, text);
    if (error != 0) {
        ::close(fd);
        return fail(error, "write(" + temporary.string() + ") failed");
    }
    if (::fchmod(fd, mode) != 0) {
        error = errno;
        ::close(fd);
        return fail(error, "fchmod(" + temporary.string() + ") failed");
    }
    error = persistence::fullSync(fd);
    ::close(fd);
    if (error != 0) return fail(error, "fsync(" + temporary.string() + ") failed");
    error = persistence::renameFile(temporary, target);
    if (error != 0) return fail(error, "rename(" + target.string() + ") failed");
    // The report is in place; a folder that cannot be synced is reported
    // like any other failed step (the rename may not have reached the disk).
    error = persistence::syncFolder(folder);
    if (error != 0) return platform::SystemError{error, "fsync(" + folder.string() + ") failed"};
    return std::nullopt;
}

}  // namespace tavrin::compare
