#include "platform/UserDefaults.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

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
    if (auto made = createPrivateDirectory(file.parent_path()); !made) {
        return made.error().description();
    }
    std::filesystem::path temp = file;
    temp += ".tmp-" + uuidString();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SystemError::fromErrno("open(" + temp.string() + ") failed").description();
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = SystemError::fromErrno("write(" + temp.string() + ") failed");
            ::close(fd);
            ::unlink(temp.c_str());
            return error.description();
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto error = SystemError::fromErrno("fsync(" + temp.string() + ") failed");
        ::close(fd);
        ::unlink(temp.c_str());
        return error.description();
    }
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        auto error = SystemError::fromErrno("rename(" + temp.string() + ") failed");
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

std::mutex standardMutex;
std::unique_ptr<UserDefaults>& standardInstance() {
    static std::unique_ptr<UserDefaults> instance;
    return instance;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    auto& instance = standardInstance();
    if (!instance) {
        auto folder = configDirectory();
        std::filesystem::path base = folder ? *folder : configHomeDirectory() / kApplicationName;
        instance = std::make_unique<UserDefaults>(base / "defaults.json");
    }
    return *instance;
}

void UserDefaults::resetStandard() {
    std::lock_guard lock(standardMutex);
    standardInstance().reset();
}

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
    load();
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;  // no file yet
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        *values_ = std::move(parsed);
        return;
    }
    // Keep the unreadable file for the user; start from empty settings.
    std::filesystem::path aside = file_;
    aside += ".corrupt-" + std::to_string(static_cast<long long>(wallSeconds()));
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    logf("Tavrin: settings file {} could not be read; set aside as {}", file_.string(),
         ec ? std::string("(rename failed: ") + ec.message() + ")" : aside.string());
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_->contains(key);
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integerValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayValue(
    const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<std::vector<uint8_t>> UserDefaults::dataValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end() || !it->is_object() || !it->contains(kDataKey)) return std::nullopt;
    const auto& text = (*it)[kDataKey];
    if (!text.is_string()) return std::nullopt;
    return base64Decode(text.get<std::string>());
}

std::optional<nlohmann::json> UserDefaults::jsonValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    return *it;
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
    std::vector<Observer> toCall;
    {
        std::lock_guard lock(mutex_);
        if (value) {
            (*values_)[key] = std::move(*value);
        } else {
            values_->erase(key);
        }
        lastWriteError_ = writeAtomically(file_, values_->dump(2) + "\n");
        if (!lastWriteError_.empty()) logf("Tavrin: settings not saved: {}", lastWriteError_);
        for (auto& [id, observer] : observers_) toCall.push_back(observer);
    }
    for (auto& observer : toCall) observer(key);
}

uint64_t UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    uint64_t id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}

void UserDefaults::removeObserver(uint64_t id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

std::string UserDefaults::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return lastWriteError_;
}

}  // namespace tavrin::platform
