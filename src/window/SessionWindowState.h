#pragma once
// A window's record in the session, apart from the window itself so that the
// session store and the quit flow need not see the window's controller.

#include <cstdint>
#include <optional>
#include <string>

#include "lognav/LogTimestampSettings.h"

namespace tavrin::window {

// A window's record in the session (its half of the session file).
struct SessionWindowState {
    std::string path;
    std::string modeCode;
    std::optional<uint64_t> modeByteStart;
    std::optional<uint64_t> modeByteEnd;
    std::optional<uint64_t> modeLastBytes;
    uint64_t cursorByteOffset = 0;
    double scrollOffsetY = 0;
    bool isCSVMode = false;
    std::optional<bool> isWordWrap;
    std::string windowFrame;
    uint64_t fileSize = 0;
    std::optional<double> fileModificationTime;
    std::optional<int> groupIndex;
    std::optional<bool> isPinned;
    // The tab its group showed (the others were behind it); present, and
    // true, only for that tab.
    std::optional<bool> isFrontTab;
    std::optional<std::string> relativePath;
    std::optional<std::string> sourceEncoding;
    std::optional<lognav::LogTimestampSettings> logTimestampSettings;
    bool operator==(const SessionWindowState&) const = default;
};

}  // namespace tavrin::window
