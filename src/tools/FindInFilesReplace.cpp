#include "tools/FindInFilesReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "persistence/AtomicRewrite.h"
#include "persistence/DurableFile.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::tools {

namespace {

constexpr size_t kAlertFiles = 8;
constexpr size_t kReportNotes = 50;
constexpr const char* kTemporaryPrefix = ".tavrin-replace-";

std::string plural(int64_t n, const std::string& word) {
    return word + (n == 1 ? "" : "s");
}

void closeQuietly(int fd) {
    if (fd >= 0) (void)::close(fd);
}

bool sameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the whole file (`size` bytes expected, more or fewer taken as they
// come); none on any failure.
std::optional<std::string> readAll(int fd, size_t size) {
    constexpr size_t kStep = 1024 * 1024;
    std::string bytes;
    bytes.reserve(size + 1);
    for (;;) {
        const size_t old = bytes.size();
        bytes.resize(std::max(bytes.capacity(), old + kStep));
        const ssize_t n = ::read(fd, bytes.data() + old, bytes.size() - old);
        if (n < 0 && errno == EINTR) {
            bytes.resize(old);
            continue;
        }
        if (n < 0) return std::nullopt;
        bytes.resize(old + static_cast<size_t>(n));
        if (n == 0) return bytes;
    }
}

void copyExtendedAttributes(int fromFd, const fs::path& to) {
    ssize_t size = ::flistxattr(fromFd, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = ::flistxattr(fromFd, names.data(), names.size());
    if (size <= 0) return;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        const char* name = names.data() + at;
        at += std::char_traits<char>::length(name) + 1;
        ssize_t valueSize = ::fgetxattr(fromFd, name, nullptr, 0);
        if (valueSize < 0) continue;
        std::vector<char> value(static_cast<size_t>(valueSize));
        valueSize = ::fgetxattr(fromFd, name, value.data(), value.size());
        if (valueSize < 0) continue;
        (void)::lsetxattr(to.c_str(), name, value.data(), static_cast<size_t>(valueSize), 0);
    }
}

std::string writeFailed(int error) {
    return std::string(reasons::kWriteFailedPrefix) + platform::errorText(error);
}

// Writes the backup "<file>.bak" as a copy of the bytes read.
int copyBackup(const fs::path& backup, const std::string& bytes, const struct stat& original) {
    const int fd =
        ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = ::fchmod(fd, original.st_mode & 07777) == 0 ? 0 : errno;
    if (!error) error = persistence::writeAll(fd, bytes);
    if (!error) error = persistence::fullSync(fd);
    if (::close(fd) != 0 && !error) error = errno;
    if (error) (void)::unlink(backup.c_str());
    return error;
}

// Makes the backup "<file>.bak" of the bytes read from `in`: an existing
// file or link of that name is replaced, anything else refuses. The rewrite
// puts a new file in the original's place, so the original itself can
// become the backup under a second name, with its bytes synced, rather than
// being written again; where the file system has no second names (or the
// file changed under the name meanwhile) the bytes read are copied. 0 or an
// error number.
int writeBackup(const fs::path& file, int in, const std::string& bytes,
                const struct stat& original) {
    fs::path backup = file;
    backup += ".bak";
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EEXIST;
        if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return errno;
    }
    // The bytes are made durable before the second name is added, while
    // the file's metadata is still clean, so that the sync has no metadata
    // to write; the name itself lasts with the folder's sync.
    if (const int error = persistence::fullSync(in)) return error;
    const int linked = persistence::linkFile(file, backup);
    if (linked == EEXIST) return linked;
    if (linked != 0) return copyBackup(backup, bytes, original);
    struct stat now {};
    if (::lstat(backup.c_str(), &now) != 0 || now.st_ino != original.st_ino ||
        now.st_dev != original.st_dev || now.st_size != original.st_size ||
        !sameTimes(now, original)) {
        (void)::unlink(backup.c_str());
        return copyBackup(backup, bytes, original);
    }
    return 0;
}

// A file whose new text is written to its temporary file, waiting for the
// sync and the rename that put it in the original's place.
struct PendingRewrite {
    fs::path temporary;
    int fd = -1;          // the temporary file, open for the sync
    struct stat read {};  // the original as it was read
    int64_t count = 0;
};

// First half of one file's rewrite: checks the file, reads it, makes the
// backup, writes the new text to a temporary file beside it with the
// original's metadata. The note when the file is left alone; otherwise
// `pending` holds the temporary file when there is anything to replace (its
// descriptor -1 when there is not).
std::optional<std::string> prepareRewrite(const fs::path& file, const ReplacementRun& run,
                                          PendingRewrite& pending) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return reasons::kNotUtf8;
    if (run.openFiles.contains({st.st_dev, st.st_ino})) return reasons::kOpenInTavrin;
    // A link, folder or anything else now in the listed file's place is
    // never written through.
    if (!S_ISREG(st.st_mode)) return reasons::kChanged;
    if (const auto it = run.scannedStamps.find(file); it != run.scannedStamps.end()) {
        const FileStamp now = FileStamp::of(st);
        if (!now.sameModificationTime(it->second) || !now.sameFile(it->second))
            return reasons::kChanged;
    }
    if (::access(file.c_str(), W_OK) != 0) return writeFailed(errno);

    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat read {};
    if (in < 0) return reasons::kNotUtf8;
    if (::fstat(in, &read) != 0 || !S_ISREG(read.st_mode) || read.st_ino != st.st_ino ||
        read.st_dev != st.st_dev) {
        closeQuietly(in);
        return reasons::kChanged;
    }
    const std::optional<std::string> bytes = readAll(in, static_cast<size_t>(read.st_size));
    if (!bytes || !text::isValidUtf8(*bytes)) {
        closeQuietly(in);
        return reasons::kNotUtf8;
    }
    auto [newText, count] = replaceLineWise(*bytes, run);
    if (count == 0) {
        closeQuietly(in);
        return std::nullopt;
    }

    if (run.keepBackups) {
        if (const int error = writeBackup(file, in, *bytes, read)) {
            closeQuietly(in);
            return writeFailed(error);
        }
    }

    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    auto created = platform::createExclusiveFile(folder, kTemporaryPrefix + platform::uuidString());
    if (!created) {
        closeQuietly(in);
        return writeFailed(created.error().errorNumber);
    }
    if (const int error = persistence::writeAll(created->fd, newText)) {
        closeQuietly(in);
        closeQuietly(created->fd);
        (void)::unlink(created->path.c_str());
        return writeFailed(error);
    }
    // The owner, permissions and extended attributes are set before the
    // sync, so that it makes them durable with the bytes.
    persistence::AtomicRewrite::carryMetadata(created->path, read);
    copyExtendedAttributes(in, created->path);
    closeQuietly(in);
    pending = {created->path, created->fd, read, count};
    return std::nullopt;
}

// Second half: syncs the temporary file and renames it over the original,
// which must still be the file that was read. On any failure the temporary
// file is removed and the original stays as it was.
std::optional<std::string> finishRewrite(const fs::path& file, PendingRewrite& pending,
                                         int64_t& replaced) {
    int error = persistence::fullSync(pending.fd);
    if (::close(pending.fd) != 0 && !error) error = errno;
    pending.fd = -1;
    if (!error) {
        struct stat now {};
        if (::lstat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
            now.st_ino != pending.read.st_ino || now.st_dev != pending.read.st_dev ||
            now.st_size != pending.read.st_size || !sameTimes(now, pending.read)) {
            (void)::unlink(pending.temporary.c_str());
            return reasons::kChanged;
        }
        error = persistence::renameFile(pending.temporary, file);
    }
    if (error) {
        (void)::unlink(pending.temporary.c_str());
        return writeFailed(error);
    }
    // The folder is synced once for all its files when the run ends.
    replaced = pending.count;
    return std::nullopt;
}

}  // namespace

std::vector<ReplacementTarget> replacementTargets(const std::vector<FileMatch>& matches) {
    std::map<fs::path, int64_t> counts;
    for (const FileMatch& m : matches) ++counts[m.url];
    std::vector<ReplacementTarget> out;
    for (const auto& [url, n] : counts) out.push_back({url, n});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.lines != b.lines) return a.lines > b.lines;
        return a.url.string() < b.url.string();
    });
    return out;
}

std::string replacementMessage(const std::vector<ReplacementTarget>& targets) {
    const auto n = static_cast<int64_t>(targets.size());
    return "Replace in " + std::to_string(n) + " " + plural(n, "file") + "?";
}

std::string replacementInformative(const std::vector<ReplacementTarget>& targets) {
    std::string text;
    for (size_t i = 0; i < targets.size() && i < kAlertFiles; ++i) {
        if (i > 0) text += "\n";
        text += targets[i].url.filename().string() + ": " + std::to_string(targets[i].lines) + " " +
                plural(targets[i].lines, "matching line");
    }
    if (targets.size() > kAlertFiles)
        text += "\n… and " + std::to_string(targets.size() - kAlertFiles) + " more files";
    text +=
        "\n\nReplacement is line-wise on the files as scanned. Files that changed since the "
        "search are skipped. Documents open in Tavrin are skipped (use Batch Replace there).";
    return text;
}

std::string regexInsertion(std::string_view replacement) {
    std::string out;
    for (size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '\\' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
            out += '$';
            ++i;
        } else {
            out += replacement[i];
        }
    }
    return out;
}

namespace {

// A case-sensitive literal without line breaks never reaches across a line's
// end, so the line-wise replacement is the same as one over the whole text,
// found with memmem.
std::pair<std::string, int64_t> replaceLiteral(std::string_view text, std::string_view query,
                                               std::string_view insertion) {
    std::string out;
    int64_t count = 0;
    size_t copied = 0;
    for (;;) {
        const void* hit =
            ::memmem(text.data() + copied, text.size() - copied, query.data(), query.size());
        if (!hit) break;
        const auto at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (count == 0) out.reserve(text.size() + text.size() / 8);
        out.append(text, copied, at - copied);
        out += insertion;
        copied = at + query.size();
        ++count;
    }
    if (count == 0) return {std::string(text), 0};
    out.append(text, copied);
    return {std::move(out), count};
}

}  // namespace

std::pair<std::string, int64_t> replaceLineWise(std::string_view text, const ReplacementRun& run) {
    if (!run.regex && run.caseSensitive && !run.query.empty() &&
        run.query.find_first_of("\r\n") == std::string::npos)
        return replaceLiteral(text, run.query, run.replacement);
    // Case-insensitive literals match as ICU literals without case.
    std::shared_ptr<const text::Regex> regex = run.regex;
    if (!regex && !run.caseSensitive) {
        text::RegexOptions options;
        options.literal = true;
        options.caseInsensitive = true;
        if (auto compiled = text::Regex::compile(run.query, options)) regex = *compiled;
    }
    const std::unique_ptr<text::RegexMatcher> matcher = regex ? regex->makeMatcher() : nullptr;
    const std::string insertion = run.regex ? regexInsertion(run.replacement) : run.replacement;

    std::string out;
    int64_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        size_t contentEnd = end;
        if (lf != std::string_view::npos && end > start && text[end - 1] == '\r') --contentEnd;
        const std::string_view line = text.substr(start, contentEnd - start);
        size_t copied = 0;
        if (matcher) {
            matcher->reset(line);
            while (const auto hit = matcher->findNext()) {
                out.append(line, copied, hit->start - copied);
                out += insertion;
                copied = hit->end;
                ++count;
            }
        } else if (!run.query.empty()) {
            for (size_t at = line.find(run.query); at != std::string_view::npos;
                 at = line.find(run.query, copied)) {
                out.append(line, copied, at - copied);
                out += insertion;
                copied = at + run.query.size();
                ++count;
            }
        }
        out.append(line, copied);
        const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        out.append(text.substr(contentEnd, next - contentEnd));
        start = next;
    }
    return {std::move(out), count};
}

ReplacementReport performReplacement(const ReplacementRun& run) {
    // Files are rewritten on several threads at once; each one reads its
    // file whole, so the sizes of the files in hand at once are held under
    // a budget (one file is always taken, whatever its size).
    constexpr uint64_t kBytesInHand = 1ULL << 30;
    const size_t workers = std::min<size_t>(
        run.files.size(), std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 1, 16));
    struct Outcome {
        std::optional<std::string> note;
        int64_t replaced = 0;
    };
    std::vector<Outcome> outcomes(run.files.size());
    std::atomic<size_t> nextFile{0};
    std::mutex budgetMutex;
    std::condition_variable budgetFreed;
    uint64_t inHand = 0;
    const auto work = [&] {
        for (size_t i = nextFile++; i < run.files.size(); i = nextFile++) {
            struct stat st {};
            const uint64_t size =
                ::stat(run.files[i].c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            {
                std::unique_lock lock(budgetMutex);
                budgetFreed.wait(lock,
                                 [&] { return inHand == 0 || inHand + size <= kBytesInHand; });
                inHand += size;
            }
            PendingRewrite pending;
            outcomes[i].note = prepareRewrite(run.files[i], run, pending);
            {
                std::lock_guard lock(budgetMutex);
                inHand -= size;
            }
            budgetFreed.notify_all();
            // The sync is made at once: the workers' syncs already overlap,
            // and starting the writeback of several files ahead of their
            // syncs measured slower (the syncs queue behind the others'
            // writes).
            if (pending.fd >= 0)
                outcomes[i].note = finishRewrite(run.files[i], pending, outcomes[i].replaced);
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();

    // The new names (and the backups' names) last once their folder is
    // synced: once per folder, after every rename into it. A folder that
    // cannot be synced notes each file rewritten in it.
    std::map<fs::path, int> folderErrors;
    for (size_t i = 0; i < run.files.size(); ++i) {
        if (outcomes[i].replaced == 0) continue;
        fs::path folder = run.files[i].parent_path();
        if (folder.empty()) folder = ".";
        if (!folderErrors.contains(folder)) folderErrors[folder] = persistence::syncFolder(folder);
        if (const int error = folderErrors[folder]; error && !outcomes[i].note)
            outcomes[i].note = writeFailed(error);
    }

    ReplacementReport report;
    for (size_t i = 0; i < run.files.size(); ++i) {
        if (outcomes[i].note)
            report.notes.push_back(
                SkipNote{run.files[i].filename().string(), std::move(*outcomes[i].note)});
        if (outcomes[i].replaced > 0) {
            ++report.files;
            report.replacements += outcomes[i].replaced;
        }
    }
    return report;
}

std::string replacementSummary(const ReplacementReport& report) {
    std::string text = platform::formatGroupedInteger(report.replacements) + " " +
                       plural(report.replacements, "replacement") + " in " +
                       std::to_string(report.files) + " " + plural(report.files, "file");
    if (!report.notes.empty()) text += " · " + std::to_string(report.notes.size()) + " skipped";
    return text;
}

std::string skipReportText(const std::vector<SkipNote>& notes) {
    std::string text;
    for (size_t i = 0; i < notes.size() && i < kReportNotes; ++i) {
        if (i > 0) text += "\n";
        text += notes[i].name + " — " + notes[i].reason;
    }
    if (notes.size() > kReportNotes)
        text += "\n… and " + std::to_string(notes.size() - kReportNotes) + " more";
    return text;
}

std::set<FileIdentityKey> fileIdentities(const std::vector<fs::path>& paths) {
    std::set<FileIdentityKey> out;
    for (const fs::path& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) out.insert({st.st_dev, st.st_ino});
    }
    return out;
}

}  // namespace tavrin::tools
