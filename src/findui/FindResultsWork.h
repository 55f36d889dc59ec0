#pragma once
// The work behind the find results panel's grouping and export, without
// Qt: grouping matches by the text of the first capture group, and writing
// the matched lines to a new file in the private temporary folder. Both run
// on any thread over value snapshots and a copied match list, and stop
// early (with an empty answer, and no file) once `cancel` is set.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancellationToken.h"
#include "search/SearchOptions.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::findui {

namespace fs = std::filesystem;

// A group of the results panel: its title and the positions of its member
// matches in the list that was grouped, in list order.
struct ResultGroup {
    std::string title;
    std::vector<int64_t> members;
    bool operator==(const ResultGroup&) const = default;
};

inline constexpr const char* kNoCapture = "(no capture)";

// Groups by the first capture group (the whole match for a pattern without
// groups), largest group first, equal sizes by title. Empty for a search
// that is not a regular expression or a pattern that does not compile.
std::vector<ResultGroup> groupMatchesByCapture(const search::SearchOptions& options,
                                               const std::vector<search::SearchMatch>& matches,
                                               const storage::PieceTableSnapshot& pieces,
                                               const storage::LineIndexSnapshot& lines,
                                               const platform::CancellationToken* cancel = nullptr);

// "<base> (matches) <stamp>.txt": one line per matched line, in match order,
// "<line number>: " and the line's bytes without their trailing line feeds
// and carriage returns. Written to a new file in `folder` (never replacing
// one); none, and no file left, when it cannot be written.
std::optional<fs::path> exportMatches(const fs::path& folder, const std::string& fileName,
                                      const std::vector<search::SearchMatch>& matches,
                                      const storage::PieceTableSnapshot& pieces,
                                      const storage::LineIndexSnapshot& lines,
                                      const platform::CancellationToken* cancel = nullptr);

// The text a result row shows for a match's line: at most the first 4,096
// bytes, invalid UTF-8 as U+FFFD, without one trailing line feed and then
// one trailing carriage return; empty for a line the snapshots lack.
inline constexpr uint64_t kResultLineBytes = 4'096;
std::string resultLineText(int64_t line, const storage::PieceTableSnapshot& pieces,
                           const storage::LineIndexSnapshot& lines);

// Match positions ordered by matched text (canonically composed, compared
// by code point, no case folding); equal texts keep document order. A
// match beyond the first 4,096 bytes of its line has an empty key.
std::vector<int64_t> orderByMatchText(const std::vector<search::SearchMatch>& matches,
                                      const storage::PieceTableSnapshot& pieces,
                                      const storage::LineIndexSnapshot& lines,
                                      const platform::CancellationToken* cancel = nullptr);

// The export file's name for a document and a stamp ("yyyy-MM-dd HH.mm.ss").
std::string exportFileName(const fs::path& documentURL, const std::string& stamp);
// The export's display title, "<base> (matches)".
std::string exportTitle(const fs::path& documentURL);

}  // namespace tavrin::findui
