/*
 * Gathers files from three optional sources into one list without duplicates and offers them as
 * picker rows with size, age and folder. Each showing makes the picker call candidates(), which
 * refills allItems_ and gives each row its position there as index. filter() uses that index to
 * get back from a row to its path, so rows and allItems_ must come from the same collection. A
 * chosen row carries its own copy of the item to open().
 */
#include "tools/ui/QuickOpen.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "render/ui/QtConversions.h"
#include "tools/FuzzyScore.h"

namespace tavrin::tools::ui {
namespace {

namespace fs = std::filesystem;

// Two spellings of one file (with "." or ".." components, a trailing
// separator) share a key.
std::string keyOf(const fs::path& url) {
    // Normalised as text, without touching the disk, so a symbolic link and its target keep
    // separate keys. "/a/./b/../c/" becomes "/a/c/" and then "/a/c"; the size test below keeps the
    // root "/" from becoming empty.
    std::string key = url.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

QuickOpenController::QuickOpenController(Services services) : services_(std::move(services)) {
    picker_ = std::make_unique<PickerController>(
        PickerLayout::standard(), [this] { return candidates(); },
        [this](const std::vector<PickerItem>& all, const QString& query) {
            return filter(all, query);
        });
    picker_->panel()->queryField()->setPlaceholderText(QStringLiteral("Open by file name\u2026"));
}

QuickOpenController::~QuickOpenController() = default;

std::vector<QuickOpenItem> QuickOpenController::collect(const Services& services) {
    std::vector<QuickOpenItem> items;
    std::set<std::string> seen;
    auto append = [&](const fs::path& url, QuickOpenItem::Source source,
                      std::optional<std::string> workspace) {
        const std::string key = keyOf(url);
        // Sources are appended in order of priority, so a file that is both open and recent stays
        // listed as an open tab.
        if (seen.contains(key)) return;
        QuickOpenItem item{url, source, std::move(workspace), std::nullopt, std::nullopt};
        struct stat st {};
        // An open tab whose file cannot be examined stays in the list with size and date unset,
        // and detailText() leaves those parts out.
        if (::stat(url.c_str(), &st) == 0) {
            item.size = static_cast<uint64_t>(st.st_size);
            item.modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        } else if (source != QuickOpenItem::Source::openTab) {
            return;
        }
        seen.insert(key);
        items.push_back(std::move(item));
    };
    if (services.openTabs) {
        for (const auto& url : services.openTabs())
            append(url, QuickOpenItem::Source::openTab, std::nullopt);
    }
    if (services.recentDocuments) {
        for (const auto& url : services.recentDocuments())
            append(url, QuickOpenItem::Source::recent, std::nullopt);
    }
    if (services.workspaceFiles) {
        for (const auto& [url, name] : services.workspaceFiles())
            append(url, QuickOpenItem::Source::workspace, name);
    }
    return items;
}

std::string QuickOpenController::relativeAge(std::chrono::system_clock::duration age) {
    using namespace std::chrono;
    const bool future = age < system_clock::duration::zero();
    // The sign is taken off here and returns only in the wording, so the unit search deals with
    // non-negative seconds.
    const int64_t s = duration_cast<seconds>(future ? -age : age).count();
    struct Unit {
        int64_t seconds;
        const char* one;
        const char* many;
    };
    static constexpr Unit units[] = {
        {31'536'000, "yr.", "yr."}, {2'592'000, "mo.", "mo."}, {604'800, "wk.", "wk."},
        {86'400, "day", "days"},    {3'600, "hr.", "hr."},     {60, "min.", "min."},
        {1, "sec.", "sec."},
    };
    int64_t count = s;
    const char* name = "sec.";
    // Units run from largest to smallest and the first that fits wins, with the remainder cut off:
    // 129,600 seconds (36 hours) gives "1 day ago" and 7,300 gives "2 hr. ago". Zero seconds fits
    // no unit and keeps the defaults, "0 sec. ago".
    for (const Unit& unit : units) {
        if (s >= unit.seconds) {
            count = s / unit.seconds;
            name = count == 1 ? unit.one : unit.many;
            break;
        }
    }
    const std::string amount = std::to_string(count) + " " + name;
    return future ? "in " + amount : amount + " ago";
}

QString QuickOpenController::detailText(const QuickOpenItem& item,
                                        std::chrono::system_clock::time_point now) {
    std::string text;
    if (item.source == QuickOpenItem::Source::openTab) text += "  open";
    if (item.source == QuickOpenItem::Source::workspace && item.workspaceName)
        text += "  " + *item.workspaceName;
    // Size and date are each added only when known; the folder always ends the text.
    if (item.size) text += "  " + platform::formatByteCount(*item.size);
    if (item.modified) text += " \u00B7 " + relativeAge(now - *item.modified);
    text += "  " + platform::displayPath(item.url.parent_path());
    return render::toQString(text);
}

void QuickOpenController::toggle() {
    picker_->toggle();
}

void QuickOpenController::show() {
    picker_->show();
}

std::vector<PickerItem> QuickOpenController::candidates() {
    allItems_ = collect(services_);
    // Read once, so all rows of a showing measure their age from the same moment.
    const auto now = services_.now ? services_.now() : std::chrono::system_clock::now();
    std::vector<PickerItem> rows;
    rows.reserve(allItems_.size());
    for (size_t i = 0; i < allItems_.size(); ++i) {
        const QuickOpenItem& item = allItems_[i];
        PickerItem row;
        row.primary = render::toQString(platform::displayPath(item.url.filename()));
        row.secondary = detailText(item, now);
        row.index = static_cast<int64_t>(i);
        // The lambda copies the item instead of referring to allItems_, because the row runs after
        // the picker has closed and a new collection may have replaced the list by then.
        row.perform = alive_.guard([this, item] { open(item); });
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<PickerItem> QuickOpenController::filter(const std::vector<PickerItem>& all,
                                                    const QString& query) const {
    // Collected source by source, so the empty query's order is the
    // collection order.
    if (query.isEmpty()) return all;
    const FuzzyQuery fuzzy(query.toStdString());
    std::vector<std::pair<int64_t, size_t>> scored;
    for (size_t i = 0; i < all.size(); ++i) {
        // An item's default index of -1 becomes a huge unsigned value here, so the bounds check
        // skips it as well.
        const auto index = static_cast<size_t>(all[i].index);
        if (index >= allItems_.size()) continue;
        const fs::path& url = allItems_[index].url;
        // Matches against the name and then the folder, not the displayed text, so letters of a
        // directory can narrow the list too.
        const std::string text = url.filename().string() + " " + url.parent_path().string();
        if (auto score = fuzzy.score(text)) scored.emplace_back(*score, i);
    }
    std::ranges::stable_sort(scored,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    // Cut only after sorting, so the 50 best matches remain. The empty query returned above is not
    // limited.
    if (scored.size() > kMaximumRows) scored.resize(kMaximumRows);
    std::vector<PickerItem> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored) out.push_back(all[i]);
    return out;
}

void QuickOpenController::open(const QuickOpenItem& item) {
    // If the tab has been closed since the list was made, bringOpenTabForward returns false and
    // the file is opened like any other.
    if (item.source == QuickOpenItem::Source::openTab && services_.bringOpenTabForward &&
        services_.bringOpenTabForward(item.url)) {
        return;
    }
    if (services_.openDocument) services_.openDocument(item.url);
}

}  // namespace tavrin::tools::ui
