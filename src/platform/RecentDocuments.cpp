/*
 * Each change reads the whole string array from the defaults, edits that copy and stores it back,
 * so no list is cached here.
 */
#include "platform/RecentDocuments.h"

#include <algorithm>
#include <string>

#include "platform/Paths.h"

namespace tavrin::platform {

void RecentDocuments::note(const std::filesystem::path& path) {
    if (path.empty()) return;
    auto list = defaults_.stringArrayValue(kDefaultsKey).value_or(std::vector<std::string>{});
    // Compares decoded paths rather than stored texts; erasing before the insert moves a path
    // noted again to the front without duplicating it.
    std::erase_if(list, [&](const std::string& text) { return pathFromStoredText(text) == path; });
    list.insert(list.begin(), storedPathText(path));
    // Noting a 21st path drops the oldest.
    if (list.size() > kMaximumCount) list.resize(kMaximumCount);
    defaults_.setStringArray(kDefaultsKey, list);
}

std::vector<std::filesystem::path> RecentDocuments::paths() const {
    std::vector<std::filesystem::path> result;
    for (const auto& text :
         defaults_.stringArrayValue(kDefaultsKey).value_or(std::vector<std::string>{})) {
        if (!text.empty()) result.push_back(pathFromStoredText(text));
    }
    return result;
}

void RecentDocuments::clear() {
    defaults_.remove(kDefaultsKey);
}

}  // namespace tavrin::platform
