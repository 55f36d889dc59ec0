/*
 * Turns sessions and named workspaces into JSON and back, and keeps them, with a small restore
 * counter, in files of the application support folder. Reading is strict and all or nothing: text
 * is parsed, Members checks each field, and one bad record refuses the list that holds it. Loading
 * then yields none or an empty list, and the reason is not passed on. The stores build on these
 * conversions, and the workspace list is changed by reading it whole, editing it and writing it
 * whole. Without a support folder, writes do nothing and reads give their empty result.
 */
#include "app/SessionRecords.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "lognav/LogTimestampSettings.h"
#include "persistence/TextFileWrite.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/OwnFiles.h"
#include "platform/OwnJsonFiles.h"
#include "platform/Paths.h"

namespace tavrin::app {

namespace {

using nlohmann::json;

// One object's members, read strictly. A failed read marks the reader bad
// and the record is dropped.
class Members {
public:
    // Only a reference is kept, so the JSON value must outlive the reader.
    explicit Members(const json& object) : object_(object) {
        if (!object.is_object()) ok = false;
    }
    // Present and not null.
    const json* find(const char* key) const {
        // After a failure every further lookup finds nothing, so callers can read all their fields
        // in a row and test ok once at the end.
        if (!ok) return nullptr;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // A member that is null fails here just like one that is absent.
    const json* require(const char* key) {
        const json* value = find(key);
        if (!value) ok = false;
        return value;
    }
    std::optional<std::string> string(const char* key, bool required) {
        const json* value = required ? require(key) : find(key);
        if (!value) return std::nullopt;
        // A wrong type spoils the record even for an optional member; only absence or null is
        // accepted quietly.
        if (!value->is_string()) return fail<std::string>();
        return value->get<std::string>();
    }
    std::optional<bool> boolean(const char* key, bool required) {
        const json* value = required ? require(key) : find(key);
        if (!value) return std::nullopt;
        if (!value->is_boolean()) return fail<bool>();
        return value->get<bool>();
    }
    std::optional<double> number(const char* key, bool required) {
        const json* value = required ? require(key) : find(key);
        if (!value) return std::nullopt;
        // Integers pass as well, so both 12 and 12.5 are read as doubles.
        if (!value->is_number()) return fail<double>();
        return value->get<double>();
    }
    // A whole number: a JSON integer, or a number without fraction that
    // fits (nlohmann would otherwise convert silently, cutting fractions and
    // wrapping negative values).
    std::optional<uint64_t> unsignedInteger(const char* key, bool required) {
        const json* value = required ? require(key) : find(key);
        if (!value) return std::nullopt;
        if (value->is_number_unsigned()) return value->get<uint64_t>();
        if (value->is_number_float()) {
            const double d = value->get<double>();
            // 3.0 is read as 3, while 3.5 is refused; a negative integer such as -1 is neither
            // unsigned nor a float and fails below. The bound is 2^64, one more than the largest
            // uint64_t, hence the strict comparison: converting a double that large would be
            // undefined.
            if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 18446744073709551616.0) {
                return static_cast<uint64_t>(d);
            }
        }
        return fail<uint64_t>();
    }
    std::optional<int> signedInteger(const char* key, bool required) {
        const json* value = required ? require(key) : find(key);
        if (!value) return std::nullopt;
        double d = 0;
        if (value->is_number_integer()) {
            // Unsigned values are compared in their own type first, because one above the int64_t
            // range would turn negative in the signed read below. 2147483648 is already refused as
            // one too large for a 32-bit int.
            if (value->is_number_unsigned()) {
                const auto u = value->get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return fail<int>();
                return static_cast<int>(u);
            }
            const auto i = value->get<int64_t>();
            if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
                return fail<int>();
            }
            return static_cast<int>(i);
        }
        if (!value->is_number_float()) return fail<int>();
        d = value->get<double>();
        // The range is tested before the cast, since converting a double outside it to int is
        // undefined. -2.0 is read as -2, and 1.5 is refused.
        if (!std::isfinite(d) || std::floor(d) != d || d < std::numeric_limits<int>::min() ||
            d > std::numeric_limits<int>::max()) {
            return fail<int>();
        }
        return static_cast<int>(d);
    }
    // The type has to be named by the caller, as there is no argument to deduce it from.
    template <typename T>
    std::optional<T> fail() {
        ok = false;
        return std::nullopt;
    }

    bool ok = true;

private:
    const json& object_;
};

// In memory times count seconds from 1970, in the files from 2001. Each writer must use this and
// each reader its inverse below, or a time shifts by the offset on every round trip.
double toReferenceDate(double secondsSince1970) {
    return secondsSince1970 - platform::kReferenceDateOffset;
}
double fromReferenceDate(double secondsSince2001) {
    return secondsSince2001 + platform::kReferenceDateOffset;
}

std::optional<json> parseJson(std::string_view text) {
    auto parsed = platform::parseJsonText(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A JSON file of the application's folder: none when it is missing or
// unreadable (see platform::settleUnreadableFile: a file over a limit is set
// aside, one that is not JSON is left for the next write to replace).
std::optional<json> readOwnJson(const fs::path& file, const char* what) {
    // The size limit applies to the session and the workspace list alike, since both are read
    // through here.
    auto parsed = platform::readOwnJsonFile(file, SessionRecords::kMaxSessionFileBytes);
    if (!parsed) {
        platform::settleUnreadableFile(parsed.error(), what, platform::MalformedFile::leave);
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::optional<std::vector<SessionWindowState>> windowList(const json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<SessionWindowState> windows;
    windows.reserve(array.size());
    for (const auto& element : array) {
        auto state = SessionRecords::windowFromJson(element);
        // One bad window refuses the whole list rather than giving back a shorter one that looks
        // complete.
        if (!state) return std::nullopt;
        windows.push_back(std::move(*state));
    }
    return windows;
}

json windowArray(const std::vector<SessionWindowState>& windows) {
    json array = json::array();
    for (const auto& state : windows) array.push_back(SessionRecords::toJson(state));
    return array;
}

}  // namespace

namespace SessionRecords {

// Optional members are written only when they hold a value, so that reading the object back leaves
// them unset again. The member names must match those in windowFromJson().
json toJson(const SessionWindowState& state) {
    json object = json::object();
    object["path"] = platform::storedPathText(state.path);
    object["modeCode"] = state.modeCode;
    if (state.modeByteStart) object["modeByteStart"] = *state.modeByteStart;
    if (state.modeByteEnd) object["modeByteEnd"] = *state.modeByteEnd;
    if (state.modeLastBytes) object["modeLastBytes"] = *state.modeLastBytes;
    object["cursorByteOffset"] = state.cursorByteOffset;
    object["scrollOffsetY"] = state.scrollOffsetY;
    object["isCSVMode"] = state.isCSVMode;
    if (state.isWordWrap) object["isWordWrap"] = *state.isWordWrap;
    object["windowFrame"] = state.windowFrame;
    object["fileSize"] = state.fileSize;
    if (state.fileModificationTime) {
        object["fileModificationTime"] = toReferenceDate(*state.fileModificationTime);
    }
    if (state.groupIndex) object["groupIndex"] = *state.groupIndex;
    // Only a pinned tab says so.
    if (state.isPinned.value_or(false)) object["isPinned"] = true;
    if (state.isFrontTab.value_or(false)) object["isFrontTab"] = true;
    if (state.relativePath) object["relativePath"] = platform::storedPathText(*state.relativePath);
    if (state.sourceEncoding) object["sourceEncoding"] = *state.sourceEncoding;
    if (state.logTimestampSettings) {
        // The settings pass through text, which gives a value of the JSON type used here whatever
        // type their own toJson() returns.
        object["logTimestampSettings"] = json::parse(state.logTimestampSettings->toJson().dump());
    }
    return object;
}

std::optional<SessionWindowState> windowFromJson(const json& object) {
    Members m(object);
    SessionWindowState state;
    // The fallbacks given to value_or on required members only let the reading go on; a missing
    // member has already cleared ok, and the record is refused at the end.
    state.path = platform::pathFromStoredText(m.string("path", true).value_or("")).native();
    state.modeCode = m.string("modeCode", true).value_or("");
    state.modeByteStart = m.unsignedInteger("modeByteStart", false);
    state.modeByteEnd = m.unsignedInteger("modeByteEnd", false);
    state.modeLastBytes = m.unsignedInteger("modeLastBytes", false);
    state.cursorByteOffset = m.unsignedInteger("cursorByteOffset", true).value_or(0);
    state.scrollOffsetY = m.number("scrollOffsetY", true).value_or(0);
    state.isCSVMode = m.boolean("isCSVMode", true).value_or(false);
    state.isWordWrap = m.boolean("isWordWrap", false);
    state.windowFrame = m.string("windowFrame", true).value_or("");
    state.fileSize = m.unsignedInteger("fileSize", true).value_or(0);
    if (auto time = m.number("fileModificationTime", false)) {
        state.fileModificationTime = fromReferenceDate(*time);
    }
    state.groupIndex = m.signedInteger("groupIndex", false);
    // "isPinned": false reads as not pinned, like an absent member.
    if (m.boolean("isPinned", false).value_or(false)) state.isPinned = true;
    if (m.boolean("isFrontTab", false).value_or(false)) state.isFrontTab = true;
    if (auto relative = m.string("relativePath", false))
        state.relativePath = platform::pathFromStoredText(*relative).native();
    state.sourceEncoding = m.string("sourceEncoding", false);
    if (const json* settings = m.find("logTimestampSettings")) {
        auto parsed = lognav::LogTimestampSettings::fromJson(*settings);
        // Settings that are present but do not parse refuse the whole window, in line with the
        // strict reading of the other members.
        if (!parsed) return std::nullopt;
        state.logTimestampSettings = std::move(*parsed);
    }
    // The one test that covers all reads above; without it a damaged record would come back filled
    // with fallback values.
    if (!m.ok) return std::nullopt;
    return state;
}

json toJson(const SessionSnapshot& snapshot) {
    json object = json::object();
    object["windows"] = windowArray(snapshot.windows);
    object["savedAt"] = toReferenceDate(snapshot.savedAt);
    return object;
}

std::optional<SessionSnapshot> snapshotFromJson(const json& object) {
    Members m(object);
    const json* windows = m.require("windows");
    const auto savedAt = m.number("savedAt", true);
    // Past this test the windows pointer is not null and savedAt holds a value, which the
    // dereferences below rely on.
    if (!m.ok) return std::nullopt;
    auto list = windowList(*windows);
    if (!list) return std::nullopt;
    return SessionSnapshot{std::move(*list), fromReferenceDate(*savedAt)};
}

json toJson(const NamedWorkspace& workspace) {
    json object = json::object();
    object["name"] = workspace.name;
    object["windows"] = windowArray(workspace.windows);
    if (workspace.rootPath) object["rootPath"] = *workspace.rootPath;
    return object;
}

// The name and the window list are required, the root path may be absent. As with the snapshot, ok
// is tested before anything is dereferenced.
std::optional<NamedWorkspace> workspaceFromJson(const json& object) {
    Members m(object);
    auto name = m.string("name", true);
    const json* windows = m.require("windows");
    auto rootPath = m.string("rootPath", false);
    if (!m.ok) return std::nullopt;
    auto list = windowList(*windows);
    if (!list) return std::nullopt;
    return NamedWorkspace{std::move(*name), std::move(*list), std::move(rootPath)};
}

std::optional<SessionSnapshot> parseSnapshot(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    return snapshotFromJson(*parsed);
}

std::optional<std::vector<NamedWorkspace>> parseWorkspaceList(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    return workspaceListFromJson(*parsed);
}

// An empty array is a valid, empty list, which callers can tell from the none returned for a value
// of another type or for a bad element.
std::optional<std::vector<NamedWorkspace>> workspaceListFromJson(const json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<NamedWorkspace> list;
    for (const auto& element : array) {
        auto workspace = workspaceFromJson(element);
        if (!workspace) return std::nullopt;
        list.push_back(std::move(*workspace));
    }
    return list;
}

std::optional<NamedWorkspace> parseWorkspace(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    return workspaceFromJson(*parsed);
}

std::string exportText(const NamedWorkspace& workspace) {
    // nlohmann::json keeps the members of every object sorted by key.
    return toJson(workspace).dump(2) + "\n";
}

std::string exportFileName(const std::string& workspaceName) {
    return workspaceName + ".tavrin-workspace.json";
}

// Missing numbers get defaults: a tail without a length takes kDefaultTailBytes, and a slice with
// start 100 and no end runs from 100 to the largest uint64_t. A code not listed here, including an
// empty one, opens the whole file, so a new mode needs a branch here to be restored.
document::LargeFileOpenMode openMode(const SessionWindowState& state) {
    using Mode = document::LargeFileOpenMode;
    if (state.modeCode == "tail")
        return Mode::tail(state.modeLastBytes.value_or(kDefaultTailBytes));
    if (state.modeCode == "slice") {
        return Mode::windowedSlice(
            state.modeByteStart.value_or(0),
            state.modeByteEnd.value_or(std::numeric_limits<uint64_t>::max()));
    }
    if (state.modeCode == "readOnly") return Mode::readOnlyInspect();
    return Mode::wholeFileVirtual();
}

std::optional<storage::DetectedEncoding> recordedEncoding(const SessionWindowState& state) {
    if (!state.sourceEncoding) return std::nullopt;
    return storage::detectedEncodingFromRaw(*state.sourceEncoding);
}

// Reads a whole decimal number with optional surrounding white space and one sign; anything else
// counts as 0. " 12\n" gives 12 and "-5" gives -5, while "1x", "+" and "+-5" give 0.
int64_t parseRestoreAttempts(std::string_view text) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // The sign is taken off by hand because std::from_chars accepts a minus but no plus.
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    // Digits with the sign in front, so that the smallest value parses too.
    std::string signedDigits = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // Digits that overflow int64_t end here with a range error and count as 0, not as the nearest
    // limit.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
    return value;
}

bool replaceFileAtomically(const fs::path& file, std::string_view text) {
    // The write returns a value only when it failed, so the test is inverted to give true for
    // success. Mode 0600 lets only the owner read and write the file.
    return !persistence::replaceTextFile(file, text, 0600).has_value();
}

}  // namespace SessionRecords

// None when the folder cannot be had; callers must test for that before using the path.
std::optional<fs::path> appSupportFileURL(const std::string& name) {
    auto folder = platform::applicationSupportDirectory();
    if (!folder) return std::nullopt;
    return *folder / name;
}

std::optional<fs::path> sessionFileURL() {
    return appSupportFileURL("session.json");
}

std::optional<fs::path> workspacesFileURL() {
    return appSupportFileURL("workspaces.json");
}

std::optional<fs::path> restoreAttemptsFileURL() {
    return appSupportFileURL("restore-attempts.txt");
}

namespace SessionStore {

void save(const SessionSnapshot& snapshot) {
    const auto file = sessionFileURL();
    if (!file) return;
    // A session without windows is stored as no file at all, so the next load() finds none instead
    // of an older session.
    if (snapshot.windows.empty()) {
        std::error_code ignored;
        // The overload with an error code does not throw, and a file that is already missing is no
        // error for it.
        fs::remove(*file, ignored);
        return;
    }
    // Replaced in one step, without waiting for the disk: written at every
    // quit, the session would otherwise hold the quit behind every write the
    // disk has queued (a line index being built fills gigabytes of scratch
    // file), while a session lost to a crash of the system right after the
    // quit costs little.
    persistence::replaceTextFile(*file, SessionRecords::toJson(snapshot).dump(), 0600,
                                 persistence::ReplaceSync::unsynced);
}

// A missing folder, an unreadable file and a record refused by the strict reading all come back as
// none.
std::optional<SessionSnapshot> load() {
    const auto file = sessionFileURL();
    if (!file) return std::nullopt;
    const auto parsed = readOwnJson(*file, "session file");
    if (!parsed) return std::nullopt;
    return SessionRecords::snapshotFromJson(*parsed);
}

}  // namespace SessionStore

namespace WorkspaceStore {

// Failures give an empty list, so the result alone does not tell a fresh start from a file that
// was refused.
std::vector<NamedWorkspace> loadAll() {
    const auto file = workspacesFileURL();
    if (!file) return {};
    const auto parsed = readOwnJson(*file, "workspace list");
    if (!parsed) return {};
    return SessionRecords::workspaceListFromJson(*parsed).value_or(std::vector<NamedWorkspace>{});
}

// Replaces the complete file; an empty list is written as "[]", and the file stays.
void writeAll(const std::vector<NamedWorkspace>& workspaces) {
    const auto file = workspacesFileURL();
    if (!file) return;
    json array = json::array();
    for (const auto& workspace : workspaces) array.push_back(SessionRecords::toJson(workspace));
    SessionRecords::replaceFileAtomically(*file, array.dump());
}

void save(const NamedWorkspace& workspace) {
    auto list = loadAll();
    // The name is the key: an entry with the same name is removed before the new one goes to the
    // front. Saving B into A, B, C leaves B, A, C.
    std::erase_if(list, [&](const NamedWorkspace& w) { return w.name == workspace.name; });
    list.insert(list.begin(), workspace);
    writeAll(list);
}

void deleteNamed(const std::string& name) {
    auto list = loadAll();
    // An unknown name removes nothing, and the same list is written back.
    std::erase_if(list, [&](const NamedWorkspace& w) { return w.name == name; });
    writeAll(list);
}

}  // namespace WorkspaceStore

int64_t readRestoreAttempts() {
    const auto file = restoreAttemptsFileURL();
    if (!file) return 0;
    const auto text = platform::readOwnFile(*file, SessionRecords::kMaxRestoreAttemptsFileBytes);
    if (!text) {
        // Unreadable counts as 0; a missing file is no news.
        if (text.error().kind != platform::FileReadRefusal::Kind::missing)
            platform::logf("Tavrin: restore counter not read: {}", text.error().description());
        return 0;
    }
    return SessionRecords::parseRestoreAttempts(*text);
}

// Reads the count, adds one and writes it back. A missing or unreadable file reads as 0 and so
// becomes 1. Nothing locks the file between the read and the write, so two callers at once could
// count as one.
void bumpRestoreAttempts() {
    const auto file = restoreAttemptsFileURL();
    if (!file) return;
    const int64_t current = readRestoreAttempts();
    // The largest value stays (it cannot grow further).
    const int64_t next = current == std::numeric_limits<int64_t>::max() ? current : current + 1;
    SessionRecords::replaceFileAtomically(*file, std::to_string(next));
}

// Removing the file is the reset: the next read finds it missing and returns 0 without a log line.
void clearRestoreAttempts() {
    const auto file = restoreAttemptsFileURL();
    if (!file) return;
    std::error_code ignored;
    fs::remove(*file, ignored);
}

}  // namespace tavrin::app
