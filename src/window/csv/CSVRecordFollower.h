#pragma once
// The record index's side of the document's anchor registry. CSV mode arms
// it before an edit it verified to stay inside one record (a cell's value
// replaced, a step of undo or redo) or to add one record at the end; when
// the document reports that very edit, the records after the edited one
// move by the edit's own delta (an append also adds its record), and the
// mode learns that the index follows the text. Any other edit, or any other
// change of the text, only disarms it: the index is then stale and the mode
// scans again. Only a complete index is patched (a running scan owns the
// table). Owned by the mode; main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "document/Anchors.h"

namespace tavrin::csv {
class CSVRecordIndex;
}

namespace tavrin::window {

class CSVRecordFollower final : public document::ByteTableFollower {
public:
    // A record of `fieldCount` fields added after the last one; the last
    // record gains a terminator of `gainedTerminator` bytes first when it
    // had none (0 when it had one).
    struct Append {
        int64_t fieldCount = 0;
        int64_t gainedTerminator = 0;
    };
    // The edit the mode verified, exactly as the document will report it,
    // and the record it stays inside (for an append the last record, or -1
    // without one).
    struct Plan {
        document::AnchorEdit edit;
        int64_t row = 0;
        std::optional<Append> append;
    };

    explicit CSVRecordFollower(document::AnchorRegistry& registry);

    // The next edit the document reports is expected to be `plan.edit`.
    void arm(std::shared_ptr<csv::CSVRecordIndex> index, const Plan& plan);
    // Forgets the plan and the outcome of the last edit.
    void disarm();
    // The last edit reported was the armed one and the index followed it.
    bool patched() const { return patched_; }

    void bytesEdited(const document::AnchorEdit& edit) override;
    void bytesUnfollowed() override;

private:
    std::shared_ptr<csv::CSVRecordIndex> index_;
    std::optional<Plan> plan_;
    bool patched_ = false;
    std::unique_ptr<document::TableRegistration> registration_;
};

}  // namespace tavrin::window
