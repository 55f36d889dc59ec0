#pragma once
// Shared helpers for the test binaries. The common main() points every XDG
// folder at a fresh temporary tree, so no test touches the user's files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"

namespace tavrin {
// Every test in the tavrin namespaces can say fs::path.
namespace fs = std::filesystem;
}  // namespace tavrin

namespace tavrin::test {

// The temporary root of this test process (holds the XDG folders).
const fs::path& testRoot();

// A fresh folder below the test root, removed when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

void writeFile(const fs::path& path, std::string_view bytes);
std::string readFile(const fs::path& path);
// Bytes written as hexadecimal pairs, spaces ignored: "fffe 6300" → FF FE 63 00.
std::string fromHex(std::string_view hex);
unsigned fileMode(const fs::path& path);  // permission bits
// Sets a file's modification time to `secondsAgo` before the real wall clock.
void setModificationAge(const fs::path& path, double secondsAgo);

// Fixture base: installs a ManualClock (wall time starting at the real time)
// and a ManualMainLoop for the test and
// restores the previous ones afterwards; points the XDG folders at a fresh
// temporary tree of its own.
class ManualLoopTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    platform::ManualClock& clock() { return *clock_; }
    platform::ManualMainLoop& loop() { return *loop_; }
    const fs::path& home() const { return home_->path(); }

    std::shared_ptr<platform::ManualClock> clock_;
    std::shared_ptr<platform::ManualMainLoop> loop_;
    std::unique_ptr<TempDir> home_;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR at
// folders below `root`.
void pointXdgFoldersAt(const fs::path& root);

// One path of the table of things a user may point the editor at.
struct FileKindCase {
    std::string name;
    fs::path path;
    // How a refusal names the path's kind ("is a folder", "is a named pipe,
    // not a file", "is a device", "is a socket, not a file", "Permission
    // denied"); empty when the path opens as a document of `contents`.
    std::string refusal;
    std::string contents;
};

// Builds in `folder`: a text file "alpha\nbeta\n", an empty file, a folder, a
// named pipe, a socket, symbolic links to each of these and to /dev/null and
// /dev/zero, and (when not running as root, which reads anything) a file
// without read permission; the table also names /dev/null and /dev/zero.
std::vector<FileKindCase> makeFileKindTable(const fs::path& folder);

// Type and inode of every entry below `folder` (links not followed), by
// relative path: equal before and after when nothing was created, removed or
// replaced.
std::map<std::string, std::pair<unsigned, uint64_t>> folderState(const fs::path& folder);

// Captures platform::log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Occupies every worker of the global pool and of the scan pool until
// release() (or the end of its scope), so background work queued meanwhile
// (a line-index build, a search) cannot start: a test can look at the state before that work ran
// without depending on how fast the machine is.
class HeldPool {
public:
    HeldPool();
    ~HeldPool();
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;
    void release();

private:
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace tavrin::test
