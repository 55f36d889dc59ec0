#pragma once
// The application's recent-documents list, kept in user defaults: canonical
// paths, newest first, each path once, at most kMaximumCount of them. Paths
// keep their bytes (a name that is not UTF-8 is stored as storedPathText
// writes it).

#include <cstddef>
#include <filesystem>
#include <vector>

#include "platform/UserDefaults.h"

namespace tavrin::platform {

class RecentDocuments {
public:
    static constexpr std::size_t kMaximumCount = 20;
    static constexpr const char* kDefaultsKey = "TavrinRecentDocuments";

    explicit RecentDocuments(UserDefaults& defaults) : defaults_(defaults) {}

    // Puts the path first (an earlier entry of it goes).
    void note(const std::filesystem::path& path);
    // Newest first.
    std::vector<std::filesystem::path> paths() const;
    void clear();

private:
    UserDefaults& defaults_;
};

}  // namespace tavrin::platform
