#include "platform/UserDefaults.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/ByteCountFormatter.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/OwnJsonFiles.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "platform/WriteAll.h"

namespace tavrin::platform {

namespace {

constexpr const char* kDataKey = "$data";  // wraps base64 of data values

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                v[k] = value(c);
                if (v[k] < 0 || pad) return std::nullopt;
            }
        }
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n & 0xFF));
    }
    return out;
}

// Writes `text` to a temporary sibling (0600), flushes it and renames it over
// `file`, then flushes the folder. Returns an error text, empty on success.
std::string writeAtomically(const std::filesystem::path& file, const std::string& text) {
    // The folder is the application's own: never written through a link or
    // into a folder of another user.
    if (auto made = createPrivateFolder(file.parent_path()); !made) {
        return made.error().description();
    }
    std::filesystem::path temp = file;
    temp += ".tmp-" + uuidString();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return SystemError::fromErrno("open(" + displayPath(temp) + ") failed").description();
    if (const int failure = writeAll(fd, text)) {
        const SystemError error{failure, "write(" + displayPath(temp) + ") failed"};
        ::close(fd);
        ::unlink(temp.c_str());
        return error.description();
    }
    if (::fsync(fd) != 0) {
        auto error = SystemError::fromErrno("fsync(" + displayPath(temp) + ") failed");
        ::close(fd);
        ::unlink(temp.c_str());
        return error.description();
    }
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        auto error = SystemError::fromErrno("rename(" + displayPath(temp) + ") failed");
        ::unlink(temp.c_str());
        return error.description();
    }
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The text of the settings file: pretty-printed, or compact when that would
// pass the size limit (the reader would refuse it). Throws a text of its own
// when even the compact form does not fit.
std::string encodeWithin(const nlohmann::json& object) {
    if (auto pretty = dumpJsonWithin(object, 2, kMaxSettingsFileBytes - 1)) return *pretty + "\n";
    if (auto compact = dumpJsonWithin(object, 0, kMaxSettingsFileBytes)) return *compact;
    throw std::length_error("the settings are larger than " +
                            formatByteCount(kMaxSettingsFileBytes));
}

using Value = std::shared_ptr<const nlohmann::json>;
// Values are held by key and never changed in place: a change replaces the
// key's value, so a snapshot for the writer is a copy of this map's pointers.
using Values = std::map<std::string, Value>;

// The one thread that writes defaults files in the background. It is never
// joined: a write still queued at exit is also made by the destructor of its
// instance (or found already written there).
SerialQueue& writerQueue() {
    static auto* queue = new SerialQueue("tavrin.defaults-writer");
    return *queue;
}

}  // namespace

struct UserDefaults::State {
    std::filesystem::path file;

    // Guards everything below up to writeMutex.
    mutable std::mutex mutex;
    Values values;
    uint64_t generation = 0;  // counts changes since the file was read
    bool writeScheduled = false;
    TimerId timer = 0;
    std::map<uint64_t, Observer> observers;
    uint64_t nextObserver = 1;
    std::string lastWriteError;
    uint64_t writtenGeneration = 0;  // also written under writeMutex
    uint64_t newestSnapshot = 0;     // the generation of the last snapshot taken
    // Where a damaged file found at load was moved (set once, before any
    // other thread sees the state).
    std::optional<std::filesystem::path> setAside;

    // Held for the whole of each write: writes happen one at a time, and one
    // that finds a newer generation already on disk writes nothing.
    std::mutex writeMutex;

    struct Snapshot {
        uint64_t generation = 0;
        Values values;
    };

    Snapshot takeSnapshot() {
        std::lock_guard lock(mutex);
        writeScheduled = false;
        timer = 0;
        newestSnapshot = generation;
        return {generation, values};
    }

    void write(const Snapshot& snapshot) {
        std::lock_guard writing(writeMutex);
        {
            std::lock_guard lock(mutex);
            // Already on disk, or a newer snapshot follows and carries it
            // (a file that takes longer to write than the delay between
            // snapshots must not pile up writes).
            if (snapshot.generation <= writtenGeneration || snapshot.generation < newestSnapshot) {
                return;
            }
        }
        if (file.empty()) {
            // Settings kept in memory only: nothing to write.
            std::lock_guard lock(mutex);
            writtenGeneration = std::max(writtenGeneration, snapshot.generation);
            return;
        }
        std::string error;
        try {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, value] : snapshot.values) {
                // Copying and printing recurse once per level: a value nested
                // deeper than any file may be (handed in by a caller) is left
                // out rather than allowed to overflow this thread's stack.
                if (jsonDepth(*value, kMaxJsonDepth - 1) >= kMaxJsonDepth) {
                    logf("Tavrin: setting {} not saved: nested deeper than {} levels", key,
                         kMaxJsonDepth - 1);
                    continue;
                }
                object[key] = *value;
            }
            error = writeAtomically(file, encodeWithin(object));
        } catch (const nlohmann::json::exception& e) {
            // A value that cannot be encoded (text that is not UTF-8): the
            // file keeps what it held.
            error = std::string("cannot encode the settings: ") + e.what();
        } catch (const std::length_error& e) {
            error = e.what();
        }
        if (!error.empty()) logf("Tavrin: settings not saved: {}", error);
        std::lock_guard lock(mutex);
        lastWriteError = error;
        // A failed write counts as done too: the next change tries again.
        writtenGeneration = std::max(writtenGeneration, snapshot.generation);
    }

    void synchronize() {
        TimerId pending = 0;
        {
            std::lock_guard lock(mutex);
            pending = timer;
        }
        if (pending != 0 && hasMainLoop()) mainLoop().cancel(pending);
        write(takeSnapshot());
    }
};

namespace {

std::mutex standardMutex;
std::unique_ptr<UserDefaults>& standardInstance() {
    static std::unique_ptr<UserDefaults> instance;
    return instance;
}

// Every live instance, so that a new one for the same file first has the
// others write what they hold.
std::mutex liveMutex;
std::vector<std::weak_ptr<UserDefaults::State>>& liveStates() {
    static std::vector<std::weak_ptr<UserDefaults::State>> states;
    return states;
}

void synchronizeLiveInstances(const std::filesystem::path& file,
                              const std::shared_ptr<UserDefaults::State>& joining) {
    std::vector<std::shared_ptr<UserDefaults::State>> same;
    {
        std::lock_guard lock(liveMutex);
        auto& states = liveStates();
        std::erase_if(states, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : states) {
            if (auto state = weak.lock(); state && state->file == file) same.push_back(state);
        }
        states.push_back(joining);
    }
    for (const auto& state : same) state->synchronize();
}

void load(UserDefaults::State& state) {
    if (state.file.empty()) return;  // kept in memory only
    auto parsed = readOwnJsonFile(state.file, kMaxSettingsFileBytes);
    if (parsed && parsed->is_object()) {
        for (auto& [key, value] : parsed->items()) {
            state.values[key] = std::make_shared<const nlohmann::json>(std::move(value));
        }
        return;
    }
    // Keep an unreadable file for the user; start from empty settings.
    const JsonFileFailure failure =
        parsed ? JsonFileFailure{JsonFileFailure::Kind::malformed, state.file, "not a JSON object"}
               : parsed.error();
    state.setAside = settleUnreadableFile(failure, "settings file", MalformedFile::setAside);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // The standard instance writes its pending changes when it is destroyed
    // at exit and looks for the main loop then: the loop's holder must be
    // made first, so that it is destroyed after the instance.
    (void)hasMainLoop();
    std::lock_guard lock(standardMutex);
    auto& instance = standardInstance();
    if (!instance) {
        auto folder = configDirectory();
        if (folder) {
            instance = std::make_unique<UserDefaults>(*folder / "defaults.json");
        } else {
            // A refused folder (a link, another user's) is neither read nor
            // written: the settings of this run stay in memory.
            logf("Tavrin: settings kept in memory only: {}", folder.error().description());
            instance = std::make_unique<UserDefaults>(std::filesystem::path());
        }
    }
    return *instance;
}

void UserDefaults::resetStandard() {
    std::lock_guard lock(standardMutex);
    standardInstance().reset();
}

void UserDefaults::synchronizeStandard() {
    std::lock_guard lock(standardMutex);
    if (auto& instance = standardInstance()) instance->synchronize();
}

void UserDefaults::waitForBackgroundWrites() {
    writerQueue().sync([] {});
}

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), state_(std::make_shared<State>()) {
    state_->file = file_;
    synchronizeLiveInstances(file_, state_);
    load(*state_);
}

UserDefaults::~UserDefaults() {
    state_->synchronize();
}

void UserDefaults::synchronize() {
    state_->synchronize();
}

std::optional<std::filesystem::path> UserDefaults::damagedFileSetAside() const {
    return state_->setAside;
}

bool UserDefaults::hasPendingChanges() const {
    std::lock_guard lock(state_->mutex);
    return state_->writtenGeneration < state_->generation;
}

namespace {
// The value under `key`, or null.
const nlohmann::json* find(const Values& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.get();
}
}  // namespace

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->values.contains(key);
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integerValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) return static_cast<int64_t>(value->get<double>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayValue(
    const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *value) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<std::vector<uint8_t>> UserDefaults::dataValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const auto* value = find(state_->values, key);
    if (!value || !value->is_object() || !value->contains(kDataKey)) return std::nullopt;
    const auto& text = (*value)[kDataKey];
    if (!text.is_string()) return std::nullopt;
    return base64Decode(text.get<std::string>());
}

std::optional<nlohmann::json> UserDefaults::jsonValue(const std::string& key) const {
    Value value;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->values.find(key);
        if (it == state_->values.end()) return std::nullopt;
        value = it->second;
    }
    return *value;  // copied outside the lock
}

void UserDefaults::setBool(const std::string& key, bool value) {
    store(key, nlohmann::json(value));
}
void UserDefaults::setInteger(const std::string& key, int64_t value) {
    store(key, nlohmann::json(value));
}
void UserDefaults::setDouble(const std::string& key, double value) {
    store(key, nlohmann::json(value));
}
void UserDefaults::setString(const std::string& key, const std::string& value) {
    store(key, nlohmann::json(value));
}
void UserDefaults::setStringArray(const std::string& key, const std::vector<std::string>& value) {
    store(key, nlohmann::json(value));
}
void UserDefaults::setData(const std::string& key, const std::vector<uint8_t>& value) {
    store(key, nlohmann::json{{kDataKey, base64Encode(value)}});
}
void UserDefaults::setJson(const std::string& key, const nlohmann::json& value) {
    store(key, value);
}
void UserDefaults::remove(const std::string& key) {
    store(key, std::nullopt);
}

void UserDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
    Value stored = value ? std::make_shared<const nlohmann::json>(std::move(*value)) : nullptr;
    std::vector<Observer> toCall;
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        if (stored) {
            state_->values[key] = std::move(stored);
        } else {
            state_->values.erase(key);
        }
        ++state_->generation;
        if (!state_->writeScheduled) {
            state_->writeScheduled = true;
            schedule = true;
        }
        for (auto& [id, observer] : state_->observers) toCall.push_back(observer);
    }
    if (schedule) {
        TimerId timer = 0;
        if (hasMainLoop()) {
            std::weak_ptr<State> weak = state_;
            timer = mainLoop().schedule(kWriteDelaySeconds, [weak] {
                auto state = weak.lock();
                if (!state) return;
                writerQueue().async(
                    [state, snapshot = state->takeSnapshot()] { state->write(snapshot); });
            });
        }
        if (timer == 0) {
            // No loop to run the timer (or one that has ended): write now.
            state_->synchronize();
        } else {
            std::lock_guard lock(state_->mutex);
            if (state_->writeScheduled) state_->timer = timer;
        }
    }
    for (auto& observer : toCall) observer(key);
}

uint64_t UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(state_->mutex);
    uint64_t id = state_->nextObserver++;
    state_->observers[id] = std::move(observer);
    return id;
}

void UserDefaults::removeObserver(uint64_t id) {
    std::lock_guard lock(state_->mutex);
    state_->observers.erase(id);
}

std::string UserDefaults::lastWriteError() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastWriteError;
}

}  // namespace tavrin::platform
