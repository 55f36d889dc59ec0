#pragma once
// Persistent user settings: a flat JSON object of keys and values kept in
// $XDG_CONFIG_HOME/Tavrin/defaults.json and rewritten atomically on change.
// A file that cannot be parsed is set aside (renamed with ".corrupt" and a
// timestamp) with one log line, never silently overwritten.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

class UserDefaults {
public:
    // The application's defaults at configDirectory()/defaults.json.
    static UserDefaults& standard();
    // Forgets the standard instance so that the next call re-reads the
    // environment (tests switch XDG folders between cases).
    static void resetStandard();

    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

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

    // Observers are called on the thread that made the change, after the
    // file was written, with the key that changed.
    using Observer = std::function<void(const std::string& key)>;
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t id);

    const std::filesystem::path& file() const { return file_; }
    // The last write error (empty after a successful write).
    std::string lastWriteError() const;

private:
    void load();
    void store(const std::string& key, std::optional<nlohmann::json> value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<nlohmann::json> values_;  // a JSON object
    std::map<uint64_t, Observer> observers_;
    uint64_t nextObserver_ = 1;
    std::string lastWriteError_;
};

}  // namespace tavrin::platform
