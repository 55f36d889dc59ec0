#pragma once
// How the CSV commands that compute a new table hand it over: a new row
// order replaces the document as one edit up to the in-place limit, past it
// the user is asked whether to stream the rows to a new document, written
// into the folder of derived documents under a stamped name. Owned by the
// window's CSV mode; main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csvcommands/CSVCommandFrame.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::csv {
class CSVRecordIndex;
}
namespace tavrin::document {
struct UndoPreflight;
}
namespace tavrin::storage {
class DocumentSnapshot;
}

namespace tavrin::window {

class CSVWindowMode;

class CSVTableWriter {
public:
    CSVTableWriter(CSVWindowMode& mode, WindowText& text, WindowMessages& messages,
                   WindowJobs& jobs, WindowShell& shell);
    ~CSVTableWriter();
    CSVTableWriter(const CSVTableWriter&) = delete;
    CSVTableWriter& operator=(const CSVTableWriter&) = delete;

    // The new row order in place (one undo step) or streamed to a new document.
    void applyRowOrder(std::vector<int64_t> order,
                       std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                       std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                       std::string description, std::string summary,
                       std::optional<document::UndoPreflight> preflight,
                       std::function<void()> completion = {});
    void streamRowOrder(std::vector<int64_t> order,
                        std::shared_ptr<const csv::CSVRecordIndex> frozenIndex,
                        std::shared_ptr<const storage::DocumentSnapshot> snapshot,
                        std::string description, std::string summary);
    // Asks whether to stream an over-limit result; runs `stream` when the
    // user chooses the stream.
    void offerStream(const std::string& operation, std::function<void()> stream);

    // Where derived documents are written and how they are stamped (tests
    // replace both).
    static std::function<std::optional<std::filesystem::path>()>& derivedFolder();
    static std::function<std::string()>& derivedStamp();
    // The folder in force (none when the private temporary folder is
    // refused) and the stamp of now in `pattern` (a QDateTime format).
    static std::optional<std::filesystem::path> derivedFolderNow();
    static std::string derivedStampNow(const char* pattern = "yyyyMMdd-HHmmss");

    // Whether a table of `bytes` is rewritten in place (one edit), at most
    // the in-place limit; past it the result streams to a new document.
    bool fitsInPlace(uint64_t bytes) const {
        return static_cast<int64_t>(bytes) <= inPlaceLimitBytes_;
    }
    void setInPlaceLimitForTesting(int64_t bytes) { inPlaceLimitBytes_ = bytes; }

private:
    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    int64_t inPlaceLimitBytes_ = csvcommands::kInPlaceLimitBytes;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
