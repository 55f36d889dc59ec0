#include "platform/RecentDocuments.h"

#include <algorithm>
#include <string>

namespace tavrin::platform {

void RecentDocuments::note(const std::filesystem::path& path) {
    if (path.empty()) return;
    auto list = defaults_.stringArrayValue(kDefaultsKey).value_or(std::vector<std::string>{});
    std::erase(list, path.string());
    list.insert(list.begin(), path.string());
    if (list.size() > kMaximumCount) list.resize(kMaximumCount);
    defaults_.setStringArray(kDefaultsKey, list);
}

std::vector<std::filesystem::path> RecentDocuments::paths() const {
    std::vector<std::filesystem::path> result;
    for (const auto& text :
         defaults_.stringArrayValue(kDefaultsKey).value_or(std::vector<std::string>{})) {
        if (!text.empty()) result.emplace_back(text);
    }
    return result;
}

void RecentDocuments::clear() {
    defaults_.remove(kDefaultsKey);
}

}  // namespace tavrin::platform
