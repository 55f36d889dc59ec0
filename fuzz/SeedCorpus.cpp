// Writes well-formed journals of both kinds into <dir>/patch and
// <dir>/recovery, as the fuzzers' starting corpus.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "persistence/PatchJournal.h"
#include "persistence/RecoveryJournal.h"

using namespace tavrin::persistence;
namespace fs = std::filesystem;

namespace {

// The string_view parameter drops a literal's terminating NUL, and a literal with a NUL inside
// would be cut there, which is why the binary seed below is spelled out as a byte list.
std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The folder must already exist, since ofstream creates only the file. An earlier seed of the same
// name is replaced, and binary mode keeps line ends as given.
void save(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    fs::create_directories(root / "patch");
    fs::create_directories(root / "recovery");
    const tavrin::storage::FileIdentity identity{2049, 1234567, 4096, 1'700'000'000, 123'456'789};

    // No entries, one entry, then three whose offsets are out of ascending order (0, 4096, 9), the
    // last with both byte lists empty.
    std::vector<std::vector<PatchJournal::Entry>> patches{
        {},
        {{17, bytes("abcde"), bytes("ABCDE")}},
        {{0, bytes("x"), bytes("y")},
         {4096, bytes("old line\n"), bytes("new line\n")},
         {9, {}, {}}},
    };
    int n = 0;
    for (const auto& entries : patches) {
        save(root / "patch" / ("seed-" + std::to_string(n++)),
             PatchJournal::encode("/var/log/zoë/app.log", identity, entries));
    }
    // A version-1 journal: regions without post-images.
    auto v1 = PatchJournal::encode("/t", identity, {});
    v1[4] = 1;
    v1.back() = 1;
    for (int b : {8, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x61, 0x62})
        v1.push_back(static_cast<uint8_t>(b));
    save(root / "patch" / "seed-v1", v1);

    // The ranges agree with the bytes: in the first edit two bytes at 5 span 5 to 7, and their
    // three replacements end at 8.
    std::vector<std::vector<RecoveryJournal::Edit>> recoveries{
        {},
        {{5, bytes("ab"), bytes("XYZ"), {5, 7}, {8, 8}, "Typing", false}},
        {{0, {}, bytes("first"), {0, 0}, {5, 5}, "Typing", false},
         {3, bytes("st"), {}, {5, 5}, {3, 3}, "Delete", false},
         {0, {0, 0xFF, '\n'}, bytes("\r\n"), {0, 3}, {2, 2}, "Replace All", true}},
    };
    // Restarts the numbering, so each folder begins at seed-0.
    n = 0;
    for (const auto& edits : recoveries) {
        save(root / "recovery" / ("seed-" + std::to_string(n++)),
             RecoveryJournal::encode("/home/zoë/notes.txt", identity, 1'800'000'000.5, edits));
    }
    return 0;
}
