#pragma once
// Persistent user settings: a flat JSON object of keys and values kept in
// $XDG_CONFIG_HOME/Tavrin/defaults.json and rewritten atomically.
//
// A change takes effect in memory at once (every reader in the process sees
// it) and is written behind: the first change schedules one write on the main
// loop kWriteDelaySeconds later, which carries every change made meanwhile.
// That write runs on a background thread over a snapshot of the values, so a
// change never waits for the disk, however large the file. Pending changes are
// written at once by synchronize(), when the instance is destroyed, before
// another instance for the same file reads it, and whenever no main loop can
// run the timer (command-line tools, after the application's loop ended).
//
// A file that cannot be parsed, or is larger than kMaxSettingsFileBytes or
// nested deeper than kMaxJsonDepth, is set aside (renamed with ".corrupt" and
// a timestamp) with one log line, never silently overwritten. A name that is
// not a regular file of the user (a named pipe, a link, another user's file)
// is not read; the settings start empty and the first write replaces it.
// What is written never passes that size limit either: pretty-printed when
// it fits, compact otherwise, and not at all when even that would not fit.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// The largest settings file read or written.
inline constexpr uint64_t kMaxSettingsFileBytes = 33'554'432;

class UserDefaults {
public:
    // The application's defaults at configDirectory()/defaults.json.
    static UserDefaults& standard();
    // Forgets the standard instance so that the next call re-reads the
    // environment (tests switch XDG folders between cases).
    static void resetStandard();
    // Writes the standard instance's pending changes now (application exit);
    // nothing when no standard instance was made.
    static void synchronizeStandard();
    // Waits until every write already handed to the background writer (of
    // any instance) has ended.
    static void waitForBackgroundWrites();

    // Seconds from the first unwritten change to the write that carries it.
    static constexpr double kWriteDelaySeconds = 0.5;

    // Reads the file; pending changes of other live instances for the same
    // file are written first, so the new instance reads what they hold. An
    // empty path keeps the values in memory only (the standard instance when
    // the settings folder is refused: a link or a folder of another user).
    explicit UserDefaults(std::filesystem::path file);
    // Writes pending changes.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    bool contains(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> integerValue(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArrayValue(const std::string& key) const;
    std::optional<std::vector<uint8_t>> dataValue(const std::string& key) const;
    std::optional<nlohmann::json> jsonValue(const std::string& key) const;

    // Getters with the platform's defaults for missing or mistyped values.
    bool boolForKey(const std::string& key) const { return boolValue(key).value_or(false); }
    int64_t integerForKey(const std::string& key) const { return integerValue(key).value_or(0); }
    double doubleForKey(const std::string& key) const { return doubleValue(key).value_or(0.0); }

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setStringArray(const std::string& key, const std::vector<std::string>& value);
    void setData(const std::string& key, const std::vector<uint8_t>& value);
    void setJson(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);

    // Writes every change made so far to the file before returning, on the
    // calling thread (after a background write under way has ended). Nothing
    // is written when the file already holds every change.
    void synchronize();
    // True while a change has not reached the file yet.
    bool hasPendingChanges() const;

    // Observers are called on the thread that made the change, once the
    // value is in memory (the write follows later), with the key that changed.
    using Observer = std::function<void(const std::string& key)>;
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t id);

    const std::filesystem::path& file() const { return file_; }
    // The last write error (empty after a successful write).
    std::string lastWriteError() const;
    // Where the file was moved when it could not be read at load (the values
    // started empty); none when it read well or there was none.
    std::optional<std::filesystem::path> damagedFileSetAside() const;

    struct State;  // shared with the write timer and the background writer

private:
    void store(const std::string& key, std::optional<nlohmann::json> value);

    std::filesystem::path file_;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
