/*
 * Works out the per-user base folders from the environment, creates and claims the private folders
 * below them, and makes new files there without replacing existing ones. The folder getters go
 * through one loop that creates a component, then checks it before descending to the next; the
 * base above is only created when missing. The rest turns path bytes into text: a reversible form
 * for storage and a shortened one for messages. Nothing is cached between calls, so each call
 * reads the environment and checks the folders again. Failures come back as SystemError values
 * carrying an errno code.
 */
#include "platform/Paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/Log.h"

namespace tavrin::platform {

namespace {
fs::path homeDirectory() {
    const char* home = std::getenv("HOME");
    // An unset and an empty HOME are treated alike: the root folder stands in, so the
    // configuration base becomes "/.config".
    return home && *home ? fs::path(home) : fs::path("/");
}

fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    // Only an absolute value counts. With XDG_CACHE_HOME set to "cache" the variable is ignored
    // and the result is ".cache" below the home folder, so the base never depends on the current
    // directory.
    if (value && *value == '/') return fs::path(value);
    return homeDirectory() / fallbackBelowHome;
}
}  // namespace

fs::path dataHomeDirectory() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
fs::path configHomeDirectory() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
fs::path cacheHomeDirectory() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

// Walks the path from its root, so "/a/b" checks "/", then "/a", then "/a/b", and makes each
// missing level before the one inside it. Levels made before a failure stay in place.
std::expected<void, SystemError> createPrivateDirectory(const fs::path& folder) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        struct stat st {};
        // stat follows links, so a parent that is a link to a folder is accepted here, unlike in
        // claimOwnFolder.
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(
                    SystemError{ENOTDIR, "mkdir(" + displayPath(current) + ") failed"});
            }
            continue;
        }
        // Another process may make the folder between the stat and this call; EEXIST then counts
        // as success.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(
                SystemError::fromErrno("mkdir(" + displayPath(current) + ") failed"));
        }
    }
    return {};
}

namespace {
// A folder Tavrin keeps for itself must be a real folder of this user, closed
// to others; a looser mode is tightened.
std::expected<void, SystemError> claimOwnFolder(const fs::path& folder) {
    struct stat st {};
    // lstat looks at the name itself. With stat a link would show its target's type and owner, and
    // the link check below could never match.
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(SystemError::fromErrno("lstat(" + displayPath(folder) + ") failed"));
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(SystemError{
            ELOOP, "private folder " + displayPath(folder) + " is a symbolic link; not followed"});
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            SystemError{ENOTDIR, "private folder " + displayPath(folder) + " is not a folder"});
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(SystemError{
            EACCES, "private folder " + displayPath(folder) + " belongs to another user"});
    }
    // The mask keeps the group and other bits: 0755 leaves 0055 and goes on to be tightened, 0700
    // leaves 0 and is done.
    if ((st.st_mode & 0077) == 0) return {};
    // The change goes through a descriptor opened without following links,
    // so that a link planted after the lstat is never followed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(SystemError::fromErrno("open(" + displayPath(folder) + ") failed"));
    // Starts out as success; the branches below only store failures, so every outcome reaches the
    // one close.
    std::expected<void, SystemError> result;
    // Refills st from the opened folder, which may not be the one lstat saw. The owner check and
    // the logged mode below then describe the folder that fchmod changes.
    if (::fstat(fd, &st) != 0) {
        result =
            std::unexpected(SystemError::fromErrno("fstat(" + displayPath(folder) + ") failed"));
    } else if (st.st_uid != ::geteuid()) {
        result = std::unexpected(SystemError{
            EACCES, "private folder " + displayPath(folder) + " belongs to another user"});
    } else if (::fchmod(fd, 0700) != 0) {
        result =
            std::unexpected(SystemError::fromErrno("chmod(" + displayPath(folder) + ") failed"));
    } else {
        // st still holds the mode from before the change; the mask 07777 drops the file type bits
        // so that only permissions are printed.
        logf("[Tavrin] private folder {} was open to others (mode {:04o}); now 0700",
             folder.string(), st.st_mode & 07777);
    }
    ::close(fd);
    return result;
}
}  // namespace

std::expected<void, SystemError> createPrivateFoldersBelow(const fs::path& base,
                                                           const fs::path& relative) {
    if (auto made = createPrivateDirectory(base); !made) return made;
    fs::path current = base;
    // `relative` must not start with "/": appending an absolute part would replace `current` and
    // leave the base behind.
    for (const auto& part : relative) {
        current /= part;
        // An existing entry of any kind passes here; claimOwnFolder then decides whether it is
        // acceptable. It has to run before the next component is added, so that nothing is created
        // inside a folder that was not checked.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(
                SystemError::fromErrno("mkdir(" + displayPath(current) + ") failed"));
        if (auto claimed = claimOwnFolder(current); !claimed) return claimed;
    }
    return {};
}

std::expected<fs::path, SystemError> applicationSupportDirectory() {
    const fs::path base = dataHomeDirectory();
    if (auto made = createPrivateFoldersBelow(base, kApplicationName); !made)
        return std::unexpected(made.error());
    return base / kApplicationName;
}

std::expected<fs::path, SystemError> applicationSupportSubdirectory(const std::string& name) {
    const fs::path base = dataHomeDirectory();
    const fs::path relative = fs::path(kApplicationName) / name;
    if (auto made = createPrivateFoldersBelow(base, relative); !made)
        return std::unexpected(made.error());
    return base / relative;
}

std::expected<void, SystemError> createPrivateFolder(const fs::path& folder) {
    // "a/b/" names the folder b.
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    // A bare name such as "b" has no parent, so the current directory serves as the base. For
    // "/a/b" the base is "/a" and only "b" has to be private.
    if (!named.has_parent_path()) return createPrivateFoldersBelow(".", named);
    return createPrivateFoldersBelow(named.parent_path(), named.filename());
}

std::expected<fs::path, SystemError> configDirectory() {
    const fs::path base = configHomeDirectory();
    if (auto made = createPrivateFoldersBelow(base, kApplicationName); !made)
        return std::unexpected(made.error());
    return base / kApplicationName;
}

fs::path cachesDirectory() {
    return cacheHomeDirectory() / kApplicationName;
}

std::expected<fs::path, SystemError> privateTemporaryDirectory() {
    // The cache folder itself may be a link (as the user set it up); from the
    // Tavrin folder down every folder must be a real folder of this user.
    const fs::path relative = fs::path(kApplicationName) / "tmp";
    if (auto made = createPrivateFoldersBelow(cacheHomeDirectory(), relative); !made)
        return std::unexpected(made.error());
    return cacheHomeDirectory() / relative;
}

namespace {
// Has no default below the home folder, unlike xdgFolder: an unset or relative variable gives
// none, and the callers choose the fallback.
std::optional<fs::path> runtimeHomeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return fs::path(runtime);
    return std::nullopt;
}
}  // namespace

fs::path runtimeDirectoryPath() {
    if (auto base = runtimeHomeDirectory()) return *base / kApplicationName;
    // Must spell the same path that runtimeDirectory builds through privateTemporaryDirectory; a
    // change to either has to be made in both.
    return cacheHomeDirectory() / kApplicationName / "tmp" / "instances";
}

std::expected<fs::path, SystemError> runtimeDirectory() {
    if (auto base = runtimeHomeDirectory()) {
        if (auto made = createPrivateFoldersBelow(*base, kApplicationName); !made)
            return std::unexpected(made.error());
        return *base / kApplicationName;
    }
    auto temporary = privateTemporaryDirectory();
    if (!temporary) return temporary;
    // The temporary folder was claimed just above and serves as the base here, so only "instances"
    // is checked in this step.
    if (auto made = createPrivateFoldersBelow(*temporary, "instances"); !made)
        return std::unexpected(made.error());
    return *temporary / "instances";
}

namespace {
// The number goes before the last dot: "a.tar.gz" with 2 becomes "a.tar 2.gz". A name whose only
// dot comes first, such as ".profile", counts as having no extension and becomes ".profile 2".
std::string numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}
}  // namespace

std::expected<CreatedFile, SystemError> createExclusiveFile(const fs::path& folder,
                                                            const std::string& name,
                                                            unsigned mode) {
    constexpr int kMaxAttempts = 10'000;
    for (int n = 1; n <= kMaxAttempts; ++n) {
        fs::path path = folder / numberedName(name, n);
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // trying the same name cannot both get it. A symbolic link also counts as existing, even
        // when its target is missing.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return CreatedFile{fd, path};
        // Only a taken name is worth another number; other errors, such as a missing folder, end
        // the search at once.
        if (errno != EEXIST) {
            return std::unexpected(
                SystemError::fromErrno("open(" + displayPath(path) + ") failed"));
        }
    }
    return std::unexpected(SystemError{EEXIST, "open(" + displayPath(folder / name) + ") failed"});
}

std::expected<std::pair<fs::path, uint64_t>, SystemError> writeNewPrivateTemporaryFile(
    const std::string& name,
    const std::function<std::expected<uint64_t, SystemError>(int fd)>& write) {
    auto folder = privateTemporaryDirectory();
    if (!folder) return std::unexpected(folder.error());
    auto created = createExclusiveFile(*folder, name);
    if (!created) return std::unexpected(created.error());
    // The descriptor is lent: `write` must leave it open, or the close below fails and the file is
    // removed.
    auto written = write(created->fd);
    // A failed close can mean that data never reached the file, so it turns success into failure.
    // An earlier failure from `write` is kept, as it names the first cause.
    if (::close(created->fd) != 0 && written) written = std::unexpected(SystemError{errno, {}});
    if (!written) {
        // The error_code form keeps a failed removal from throwing and hiding the write's own
        // error.
        std::error_code ignored;
        fs::remove(created->path, ignored);
        return std::unexpected(written.error());
    }
    return std::pair{created->path, *written};
}

// Decodes one sequence per round. E2 82 AC starts with value 2, becomes 0x82 and then 0x20AC; that
// is at least 0x800, the smallest value for three bytes, so it is accepted.
bool isValidUTF8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t value = 0;
        uint32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            smallest = 0x10000;
        } else {
            // Reached by a stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above.
            return false;
        }
        // Must come before the loop below, which reads length - 1 bytes past the lead.
        if (bytes.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // The bit patterns alone would let these through: C0 80 decodes to 0, below 0x80
        // (overlong), and ED A0 80 decodes to 0xD800 (a surrogate).
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

namespace {
constexpr std::string_view kStoredPathScheme = "file://";

// "%" must stay out of this set: it is then written as "%25", and pathFromStoredText cannot
// mistake a literal one for an escape.
bool keptAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '~' || c == '-';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string storedPathText(const fs::path& path) {
    const std::string& bytes = path.native();
    if (isValidUTF8(bytes)) return bytes;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(kStoredPathScheme);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            text += c;
        } else {
            text += '%';
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        }
    }
    return text;
}

fs::path pathFromStoredText(std::string_view text) {
    if (!text.starts_with(kStoredPathScheme)) return fs::path(std::string(text));
    std::string bytes;
    for (size_t i = kStoredPathScheme.size(); i < text.size(); ++i) {
        // The index test comes first so that both digits exist before they are read. An incomplete
        // or invalid escape, such as "%G1", is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return fs::path(std::move(bytes));
}

std::string displayPath(std::string_view text) {
    if (text.size() <= kDisplayPathBytes) return std::string(text);
    constexpr std::string_view kEllipsis = "\u2026";
    // The ellipsis takes 3 bytes, leaving 253: 84 for the head and 169 for the tail. A text of
    // 1000 bytes keeps 0 to 83 and 831 to 999, which makes 256 with the ellipsis. The boundary
    // steps below only shorten either side, so the limit holds.
    const size_t room = kDisplayPathBytes - kEllipsis.size();
    // A cut never falls inside a UTF-8 sequence (at most three continuation
    // bytes; a name that is not UTF-8 is cut where it is): the head ends
    // before a continuation byte, the tail starts after them.
    const auto continuation = [&](size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    size_t head = room / 3;
    for (int step = 0; step < 3 && head > 0 && continuation(head); ++step) --head;
    size_t tail = text.size() - (room - room / 3);
    for (int step = 0; step < 3 && tail < text.size() && continuation(tail); ++step) ++tail;
    std::string shown;
    shown.reserve(head + kEllipsis.size() + text.size() - tail);
    shown.append(text.substr(0, head));
    shown.append(kEllipsis);
    shown.append(text.substr(tail));
    return shown;
}

// Without this overload a std::string argument would be ambiguous, since it converts equally well
// to string_view and to fs::path.
std::string displayPath(const std::string& text) {
    return displayPath(std::string_view(text));
}

std::string displayPath(const fs::path& path) {
    return displayPath(std::string_view(path.native()));
}

std::string uuidString() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for; the next round continues after those
        // already filled.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Sets the high half of byte 6 to the version, 4, and the top two bits of byte 8 to binary 10,
    // the variant: 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // Holds 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace tavrin::platform
