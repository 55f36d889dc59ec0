#pragma once
// The two checks by which a text view offers its selection to other
// programs as plain text: which requests it takes part in, and the text it
// writes for one. Only the primary selection, only plain text, never more
// than 100 MiB, and nothing is ever taken back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/PieceTableSnapshot.h"
#include "storage/Selection.h"

namespace tavrin::editor {

inline constexpr const char* kPlainTextType = "text/plain";
inline constexpr uint64_t kServiceSelectionLimit = 104'857'600;

// The view answers a request that sends plain text, returns nothing, while
// the primary selection is not empty.
bool isServiceRequestor(const std::optional<std::string>& sendType,
                        const std::optional<std::string>& returnType,
                        const storage::Selection& primary);

// The text to write for a request that accepts these types: the primary
// selection decoded, when plain text is accepted and the selection holds 1
// to 100 MiB bytes; none otherwise.
std::optional<std::string> serviceSelectionText(const std::vector<std::string>& acceptedTypes,
                                                const storage::Selection& primary,
                                                const storage::PieceTableSnapshot& snapshot);

}  // namespace tavrin::editor
