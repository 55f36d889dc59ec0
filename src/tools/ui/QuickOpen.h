#pragma once
// Quick Open: a picker that opens a file by a few letters of its name. It
// lists the files of the open tabs, the recent documents and the files of
// the saved workspaces, each file once (the first source naming it wins),
// collected afresh at every showing; a chosen open tab comes to the front,
// any other file opens through the application's open road.

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/OwnerToken.h"
#include "tools/ui/PalettePanel.h"

namespace tavrin::tools::ui {

struct QuickOpenItem {
    // The order of an empty query's list.
    enum class Source { openTab = 0, recent = 1, workspace = 2 };
    std::filesystem::path url;
    Source source = Source::recent;
    std::optional<std::string> workspaceName;
    std::optional<uint64_t> size;
    std::optional<std::chrono::system_clock::time_point> modified;
};

class QuickOpenController final {
public:
    static constexpr size_t kMaximumRows = 50;

    struct Services {
        // The files of the open tabs, the key window's group first.
        std::function<std::vector<std::filesystem::path>()> openTabs;
        std::function<std::vector<std::filesystem::path>()> recentDocuments;
        // The files of the saved workspaces with the workspace's name.
        std::function<std::vector<std::pair<std::filesystem::path, std::string>>()> workspaceFiles;
        // Brings the open tab of the file forward; false when none shows it.
        std::function<bool(const std::filesystem::path&)> bringOpenTabForward;
        std::function<void(const std::filesystem::path&)> openDocument;
        // The clock of the relative dates (the system clock when absent).
        std::function<std::chrono::system_clock::time_point()> now;
    };

    explicit QuickOpenController(Services services);
    ~QuickOpenController();
    QuickOpenController(const QuickOpenController&) = delete;
    QuickOpenController& operator=(const QuickOpenController&) = delete;

    // The items of the three sources, each file once: a file that cannot be
    // examined is left out unless it is an open tab.
    static std::vector<QuickOpenItem> collect(const Services& services);
    // The row's detail: "  open" or "  <workspace>", the size, " · " and the
    // age, then the folder.
    static QString detailText(const QuickOpenItem& item, std::chrono::system_clock::time_point now);
    // "3 hr. ago", "2 days ago", "in 5 min." …
    static std::string relativeAge(std::chrono::system_clock::duration age);

    void toggle();
    void show();
    PickerController& picker() { return *picker_; }
    const std::vector<QuickOpenItem>& allItems() const { return allItems_; }

private:
    std::vector<PickerItem> candidates();
    std::vector<PickerItem> filter(const std::vector<PickerItem>& all, const QString& query) const;
    void open(const QuickOpenItem& item);

    Services services_;
    std::unique_ptr<PickerController> picker_;
    std::vector<QuickOpenItem> allItems_;
    // Rows chosen after the panel has gone do nothing.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::tools::ui
