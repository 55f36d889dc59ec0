#pragma once
// The plain-text report of a comparison: a header naming both sides, their
// line counts and the options, then every difference as a hunk header with
// its removed and added lines, row by row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "compare/CompareInputs.h"
#include "compare/Diff.h"
#include "compare/LineHash.h"
#include "platform/SystemError.h"

namespace tavrin::compare {

// At most this many changed rows are written.
inline constexpr int64_t kReportRowLimit = 20'000;
inline constexpr std::string_view kReportFileName = "compare-report.txt";

struct ReportContext {
    const DiffAlignment* alignment = nullptr;
    DiffPaneSource* leftSource = nullptr;
    DiffPaneSource* rightSource = nullptr;
    std::string leftTitle;
    std::string rightTitle;
    HashOptions options;
};

// The report, or absent without an alignment or either source. Reading line
// texts fills the sources' caches.
std::optional<std::string> reportText(const ReportContext& context);

// Writes the report through a temporary beside the target that is synced and
// renamed over it; a replaced file keeps its permission bits. The error
// describes the step that failed.
std::optional<platform::SystemError> writeReport(const std::filesystem::path& target,
                                                 std::string_view text);

}  // namespace tavrin::compare
