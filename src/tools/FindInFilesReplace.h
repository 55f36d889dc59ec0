#pragma once
// Replace in the files a folder search listed: the confirmation's list and
// texts, and the run that rewrites each file on disk line by line. A file
// that is open in the application, changed since the search, not a regular
// file the user may write, or not UTF-8 is left alone and noted. Every
// rewrite goes through an exclusive temporary file beside the original,
// given the original's metadata and synced, then renamed over it; each
// folder is synced once after the renames into it; an optional "<name>.bak" backup of the original
// bytes is made and synced first (the original under a second name where it can be). A failure at
// any step leaves the original's bytes as they were and no temporary file behind.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/Regex.h"
#include "tools/FindInFilesTypes.h"

namespace tavrin::tools {

// Device and inode of a file.
using FileIdentityKey = std::pair<uint64_t, uint64_t>;

// One listed file and its number of result rows (matching lines).
struct ReplacementTarget {
    fs::path url;
    int64_t lines = 0;
    bool operator==(const ReplacementTarget&) const = default;
};

// The files of the result rows: most rows first, then by path.
std::vector<ReplacementTarget> replacementTargets(const std::vector<FileMatch>& matches);
// "Replace in <n> file(s)?"
std::string replacementMessage(const std::vector<ReplacementTarget>& targets);
// The first eight files with their counts, "… and <n> more files", and the
// fixed explanation.
std::string replacementInformative(const std::vector<ReplacementTarget>& targets);

// The text a regular-expression replacement inserts: the replacement as
// typed, except that a backslash directly before a dollar sign is dropped
// (group references are not expanded).
std::string regexInsertion(std::string_view replacement);

struct ReplacementRun {
    std::vector<fs::path> files;          // in confirmation order
    std::set<FileIdentityKey> openFiles;  // the documents open when the run starts
    std::map<fs::path, FileStamp> scannedStamps;
    std::shared_ptr<const text::Regex> regex;  // the search's expression; none for a literal
    std::string query;                         // the search's query
    std::string replacement;                   // may be empty
    bool caseSensitive = false;
    bool keepBackups = true;
};

struct ReplacementReport {
    std::vector<SkipNote> notes;  // in file order
    int64_t replacements = 0;     // occurrences replaced
    int64_t files = 0;            // files rewritten
};

// Rewrites the files, several at once; any thread. The report lists the
// notes in file order.
ReplacementReport performReplacement(const ReplacementRun& run);

// Replaces every occurrence in each line of `text` (line feeds and the CR of
// a CR LF are never part of a line); returns the new text and the count.
std::pair<std::string, int64_t> replaceLineWise(std::string_view text, const ReplacementRun& run);

// "<n> replacement(s) in <m> file(s)[ · <k> skipped]".
std::string replacementSummary(const ReplacementReport& report);

// The skip report's text: the first 50 notes as "<name> — <reason>" and
// "… and <n> more".
std::string skipReportText(const std::vector<SkipNote>& notes);

// The device and inode of each path that can be reached (links followed:
// an open document is the file its path leads to).
std::set<FileIdentityKey> fileIdentities(const std::vector<fs::path>& paths);

}  // namespace tavrin::tools
