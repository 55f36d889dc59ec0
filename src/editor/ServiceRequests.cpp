/*
 * Decides whether the primary selection can be offered as plain text and extracts that text, with
 * no state between the two calls, so the extraction tests for an empty selection again.
 */
#include "editor/ServiceRequests.h"

#include <algorithm>

namespace tavrin::editor {

bool isServiceRequestor(const std::optional<std::string>& sendType,
                        const std::optional<std::string>& returnType,
                        const storage::Selection& primary) {
    return sendType && *sendType == kPlainTextType && !returnType && !primary.isCaret();
}

std::optional<std::string> serviceSelectionText(const std::vector<std::string>& acceptedTypes,
                                                const storage::Selection& primary,
                                                const storage::PieceTableSnapshot& snapshot) {
    if (std::find(acceptedTypes.begin(), acceptedTypes.end(), kPlainTextType) ==
        acceptedTypes.end())
        return std::nullopt;
    const uint64_t lo = std::min(primary.anchor, primary.head);
    const uint64_t hi = std::max(primary.anchor, primary.head);
    // The size is tested before any text is fetched; exactly the limit still passes.
    if (lo == hi || hi - lo > kServiceSelectionLimit) return std::nullopt;
    return snapshot.string({lo, hi});
}

}  // namespace tavrin::editor
