// Replacing in the listed files on real files: the confirmation's list, the
// line-wise replacement, each refusal, backups, metadata, and failures
// injected at write, sync and rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "persistence/DurableFile.h"
#include "tools/FindInFilesReplace.h"
#include "tools/FindInFilesScan.h"

namespace tavrin::tools {

// Lets GoogleTest print a note as readable text when a comparison fails. The body is in
// FindInFilesScanTest.cpp, so the two files must be linked together. The declaration has to stay
// outside the unnamed namespace, or it would name a different function with no body.
void PrintTo(const SkipNote& note, std::ostream* os);

namespace {

using tavrin::test::readFile;
using tavrin::test::TempDir;
using tavrin::test::writeFile;

// Makes one row per matching line, as a scan delivers them, so a file's count is the number of
// times its path occurs. {"/b/two", 2} gives two rows with line numbers 0 and 1.
std::vector<FileMatch> rows(const std::vector<std::pair<std::string, int>>& files) {
    std::vector<FileMatch> out;
    for (const auto& [path, count] : files)
        for (int i = 0; i < count; ++i) out.push_back(FileMatch{path, i, "x"});
    return out;
}

TEST(ReplaceConfirmation, ListsFilesByRowsThenPath) {
    // The rows arrive as two, one, three. The higher count goes first, and the tie at 2 between
    // /b/two and /c/three is settled by path, so /a/one comes last although its path sorts first.
    const auto targets = replacementTargets(rows({{"/b/two", 2}, {"/a/one", 1}, {"/c/three", 2}}));
    EXPECT_EQ(targets,
              (std::vector<ReplacementTarget>{{"/b/two", 2}, {"/c/three", 2}, {"/a/one", 1}}));
    EXPECT_EQ(replacementMessage(targets), "Replace in 3 files?");
    EXPECT_EQ(replacementMessage({{"/x", 3}}), "Replace in 1 file?");
    const std::string tail =
        "\n\nReplacement is line-wise on the files as scanned. Files that changed since the "
        "search are skipped. Documents open in Tavrin are skipped (use Batch Replace there).";
    EXPECT_EQ(replacementInformative(targets),
              "two: 2 matching lines\nthree: 2 matching lines\none: 1 matching line" + tail);

    // Nine files with one row each pass the limit of the list by one: eight are named and the
    // ninth is only counted. The fixed closing text is cut off by its length before comparing.
    std::vector<std::pair<std::string, int>> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({"/f" + std::to_string(i), 1});
    const std::string text = replacementInformative(replacementTargets(rows(nine)));
    EXPECT_EQ(text.substr(0, text.size() - tail.size()),
              "f0: 1 matching line\nf1: 1 matching line\nf2: 1 matching line\nf3: 1 matching "
              "line\nf4: 1 matching line\nf5: 1 matching line\nf6: 1 matching line\nf7: 1 "
              "matching line\n… and 1 more files");
}

TEST(ReplaceLineWise, LiteralAndRegexPerLine) {
    // Uses EXPECT because an ASSERT cannot return from a lambda that yields a value. A query that
    // does not compile is reported and gives null, and the case then goes on without an
    // expression.
    auto regexOf = [](const std::string& q, bool cs) {
        auto r = compileFindRegex(q, cs);
        EXPECT_TRUE(r);
        return r ? *r : nullptr;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string query;
        std::string replacement;
        bool caseSensitive;
        bool regex;
        std::string expected;
        int64_t count;
    };
    // A line's end is kept out of the text to be matched. In "a  \r\n  b", "\\s+" takes the blanks
    // on either side of the break but not the CR LF, which makes two replacements. In "xa\r\nya\r"
    // the first CR belongs to a CR LF and stays, while the last has no LF after it, counts as text
    // and is replaced. "^" matches twice in "x\ny\r\n", as no further line follows the final
    // break.
    const std::vector<Case> cases = {
        {"case-insensitive", "abc Abc ABC\n", "abc", "x", false, false, "x x x\n", 3},
        {"case-sensitive", "abc Abc ABC\n", "abc", "x", true, false, "x Abc ABC\n", 1},
        {"empty replacement deletes", "a-b-c", "-", "", true, false, "abc", 2},
        {"no overlap", "aaaa", "aa", "b", true, false, "bb", 2},
        {"absent", "nothing here\n", "zzz", "y", true, false, "nothing here\n", 0},
        {"regex does not join lines", "a  \r\n  b\n\nc", "\\s+", "_", true, true, "a_\r\n_b\n\nc",
         2},
        {"group reference stays literal", "v1 v2\n", "v(\\d)", "$1", true, true, "$1 $1\n", 2},
        {"backslash before dollar dropped", "price\n", "price", "\\$5", true, true, "$5\n", 1},
        {"anchors per line", "x\ny\r\n", "^", "> ", true, true, "> x\n> y\r\n", 2},
        {"regex case-insensitive", "Err err ERR\n", "err", "E", false, true, "E E E\n", 3},
        {"literal keeps the CR of a CR LF", "xa\r\nya\r", "a\r", "b", true, false, "xa\r\nyb", 1},
        {"literal never joins lines", "a\nb a\nb", "a\nb", "x", true, false, "a\nb a\nb", 0},
        {"literal over line ends", "ab\r\nab\nab", "ab", "c", true, false, "c\r\nc\nc", 3},
    };
    for (const auto& c : cases) {
        ReplacementRun run;
        run.query = c.query;
        run.replacement = c.replacement;
        run.caseSensitive = c.caseSensitive;
        // The presence of an expression selects regex mode; without one the query is taken
        // literally.
        if (c.regex) run.regex = regexOf(c.query, c.caseSensitive);
        const auto [text, count] = replaceLineWise(c.text, run);
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(ReplaceTexts, SummaryAndReport) {
    // The fields are the notes, the number of replacements and the number of files. Numbers are
    // grouped by thousands, and the skipped part appears only when there are notes.
    ReplacementReport report{{}, 1204, 3};
    EXPECT_EQ(replacementSummary(report), "1,204 replacements in 3 files");
    EXPECT_EQ(replacementSummary({{}, 1, 1}), "1 replacement in 1 file");
    report.notes = {{"a", "x"}, {"b", "y"}};
    EXPECT_EQ(replacementSummary(report), "1,204 replacements in 3 files · 2 skipped");
    EXPECT_EQ(skipReportText(report.notes), "a — x\nb — y");
    // Of 53 notes the first 50, f0 to f49, get a line each and the other 3 are counted. That makes
    // 50 line feeds: 49 between the listed notes and one before the closing count.
    std::vector<SkipNote> many;
    for (int i = 0; i < 53; ++i) many.push_back({"f" + std::to_string(i), "r"});
    const std::string text = skipReportText(many);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
    EXPECT_TRUE(text.ends_with("f49 — r\n… and 3 more")) << text;
}

// Runs performReplacement on real files in a temporary folder that is new for each test. A test
// creates its files, calls run() to stamp them as a scan would, may then alter them or set hooks,
// and finally compares the report with what is on disk.
class ReplaceFilesTest : public ::testing::Test {
protected:
    TempDir dir;

    // Hooks are set through a free function and not held by the fixture, so they would carry over
    // into the next test. The tests clear them right after the replacement; this also covers a
    // test that ends early.
    void TearDown() override { persistence::clearDurableHooks(); }

    // Creates missing parent folders, so a name such as "one/a.log" works without further setup.
    fs::path file(const std::string& name, std::string_view bytes) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        return path;
    }
    // Uses lstat so that the stamp describes the entry itself. With stat, a link put in place of a
    // listed file would be stamped as the file it points to.
    static FileStamp stamp(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return FileStamp::of(st);
    }
    // Builds a literal, case-sensitive run and stamps the files at the moment of the call.
    // Whatever a test does to a file before this call belongs to the scanned state; whatever it
    // does afterwards counts as a change since the search.
    ReplacementRun run(const std::vector<fs::path>& files, std::string query,
                       std::string replacement, bool keepBackups = true) {
        ReplacementRun r;
        r.files = files;
        for (const auto& f : files) r.scannedStamps[f] = stamp(f);
        r.query = std::move(query);
        r.replacement = std::move(replacement);
        r.caseSensitive = true;
        r.keepBackups = keepBackups;
        return r;
    }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        // A directory iterator gives its entries in no defined order, so they are sorted to be
        // comparable with a fixed list. Subfolders appear by name but are not entered.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ReplaceFilesTest, RewritesWithBackupsAndKeepsMetadata) {
    const auto a = file("a.log", "one foo\ntwo foo foo\n");
    const auto b = file("b.log", "foo\n");
    file("b.log.bak", "an older backup\n");
    // Mode and owner are set before run() takes the stamps, so they are part of the scanned state.
    ASSERT_EQ(::chmod(a.c_str(), 0640), 0);
    // Giving a file to another user needs root, so the ownership checks are left out for an
    // ordinary user.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(a.c_str(), 1234, 2345), 0);
    }

    // a.log holds the query three times and b.log once, which gives 4 replacements in 2 files.
    const ReplacementReport report = performReplacement(run({a, b}, "foo", "bar"));
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(report.replacements, 4);
    EXPECT_EQ(report.files, 2);
    EXPECT_EQ(readFile(a), "one bar\ntwo bar bar\n");
    EXPECT_EQ(readFile(dir / "a.log.bak"), "one foo\ntwo foo foo\n");
    EXPECT_EQ(readFile(dir / "b.log.bak"), "foo\n");  // the old backup was replaced
    EXPECT_EQ(tavrin::test::fileMode(a), 0640u);
    EXPECT_EQ(tavrin::test::fileMode(dir / "a.log.bak"), 0640u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    // The exact list also shows that no temporary file is left in the folder.
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.log", "a.log.bak", "b.log", "b.log.bak"}));

    // Without backups no copy is made; a file that no longer holds the
    // query is left without a note.
    const auto c = file("c.log", "foo\n");
    const auto d = file("d.log", "nothing\n");
    // An empty replacement deletes the word but keeps the line end, so c.log becomes a single line
    // feed. Only c.log is counted.
    const ReplacementReport second = performReplacement(run({c, d}, "foo", "", false));
    EXPECT_TRUE(second.notes.empty());
    EXPECT_EQ(second.files, 1);
    EXPECT_EQ(readFile(c), "\n");
    EXPECT_FALSE(fs::exists(dir / "c.log.bak"));
}

TEST_F(ReplaceFilesTest, ManyFilesReportInFileOrder) {
    // Enough files for every worker to take several; every third one is
    // skipped, and the notes keep the order of the list.
    std::vector<fs::path> files;
    std::vector<SkipNote> expectedNotes;
    // Indexes 0, 3, up to 27 give ten files with a byte that is not valid UTF-8. The other twenty
    // hold the query twice each, hence 20 files and 40 replacements.
    for (int i = 0; i < 30; ++i) {
        const std::string name = "f" + std::to_string(i) + ".log";
        if (i % 3 == 0) {
            files.push_back(file(name, std::string("foo \xff\n")));
            expectedNotes.push_back({name, "unreadable as UTF-8 — skipped"});
        } else {
            // The run of x has a different length in each file, so text written to the wrong file
            // would not pass the comparison below.
            files.push_back(file(name, std::string(static_cast<size_t>(i), 'x') + " foo\nfoo\n"));
        }
    }
    const ReplacementReport report = performReplacement(run(files, "foo", "bar"));
    EXPECT_EQ(report.notes, expectedNotes);
    EXPECT_EQ(report.files, 20);
    EXPECT_EQ(report.replacements, 40);
    for (int i = 1; i < 30; i += 3) {
        const std::string before = std::string(static_cast<size_t>(i), 'x') + " foo\nfoo\n";
        EXPECT_EQ(readFile(files[static_cast<size_t>(i)]),
                  std::string(static_cast<size_t>(i), 'x') + " bar\nbar\n");
        EXPECT_EQ(readFile(dir / ("f" + std::to_string(i) + ".log.bak")), before);
    }
}

TEST_F(ReplaceFilesTest, BackupIsTheOriginalOrACopy) {
    // Where the folder takes a second name, the original file becomes the
    // backup; where it does not, the bytes read are copied.
    for (const bool linkRefused : {false, true}) {
        // Each pass gets its own folder, so the second does not find the backup the first one
        // made.
        TempDir folder;
        const fs::path one = folder / "one.log";
        writeFile(one, "foo 1\n");
        ASSERT_EQ(::chmod(one.c_str(), 0604), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(one.c_str(), &before), 0);
        persistence::DurableHooks hooks;
        // A hook that returns an error number makes its step fail with that error, and 0 lets it
        // go on. Only a target ending in ".bak" is refused here, so the final rename onto one.log
        // still works.
        if (linkRefused)
            hooks.beforeRename = [](const fs::path&, const fs::path& to) {
                return to.string().ends_with(".bak") ? EPERM : 0;
            };
        persistence::setDurableHooks(hooks);
        const ReplacementReport report = performReplacement(run({one}, "foo", "bar"));
        persistence::clearDurableHooks();
        EXPECT_TRUE(report.notes.empty()) << linkRefused;
        EXPECT_EQ(readFile(one), "bar 1\n") << linkRefused;
        const fs::path backup = folder / "one.log.bak";
        EXPECT_EQ(readFile(backup), "foo 1\n") << linkRefused;
        EXPECT_EQ(tavrin::test::fileMode(backup), 0604u) << linkRefused;
        struct stat after {};
        ASSERT_EQ(::lstat(backup.c_str(), &after), 0);
        // An equal inode number means the backup is the original file under a new name; a copy has
        // a number of its own.
        EXPECT_EQ(after.st_ino == before.st_ino, !linkRefused);
        // Once the new text has taken over one.log, the old file must be left with the backup as
        // its only name.
        EXPECT_EQ(after.st_nlink, 1u) << linkRefused;
    }
}

TEST_F(ReplaceFilesTest, EachFolderSyncedOnceAfterItsRenames) {
    const auto a = file("one/a.log", "foo\n");
    const auto b = file("one/b.log", "foo\n");
    const auto c = file("two/c.log", "foo\n");
    const auto d = file("two/d.log", "nothing\n");
    for (const bool failing : {false, true}) {
        if (failing) {
            // The first pass left "bar" in these three files, so they need the query again. d.log
            // never held it and is not renamed in either pass.
            for (const auto& f : {a, b, c}) writeFile(f, "foo\n");
        }
        // Files are handled by several workers, so the trace hook may be called from more than one
        // thread at once.
        std::mutex stepsMutex;
        std::vector<std::string> steps;
        persistence::DurableHooks hooks;
        hooks.trace = [&](std::string_view step, const fs::path& path) {
            std::lock_guard lock(stepsMutex);
            // Only these two steps are recorded. Backups are off, so three renames and two folder
            // syncs make the five steps expected below.
            if (step == "rename" || step == "syncFolder")
                steps.push_back(std::string(step) + " " + path.filename().string());
        };
        if (failing)
            hooks.beforeSync = [](int fd) {
                // The hook sees only a descriptor, so fstat tells folders from files. File syncs
                // succeed and just the folder syncs fail.
                struct stat st {};
                return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EIO : 0;
            };
        persistence::setDurableHooks(hooks);
        const ReplacementReport report = performReplacement(run({a, b, c, d}, "foo", "bar", false));
        persistence::clearDurableHooks();
        // Has to be an ASSERT, because the range of the first three steps below would run past the
        // end of a shorter list.
        ASSERT_EQ(steps.size(), 5u) << failing;
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "syncFolder one"), 1) << failing;
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "syncFolder two"), 1) << failing;
        // The workers may finish in any order, so each name is only looked for among the first
        // three steps. If all three renames are there, both folder syncs came after them.
        for (const char* name : {"rename a.log", "rename b.log", "rename c.log"})
            EXPECT_EQ(std::count(steps.begin(), steps.begin() + 3, name), 1) << name << failing;
        // A folder is synced after its renames, so a failure there cannot bring the old text back.
        // The files hold the new text and are counted, and each one still gets a note.
        EXPECT_EQ(readFile(a), "bar\n") << failing;
        EXPECT_EQ(report.files, 3) << failing;
        if (failing) {
            EXPECT_EQ(report.notes, (std::vector<SkipNote>{
                                        {"a.log", "write failed: Input/output error"},
                                        {"b.log", "write failed: Input/output error"},
                                        {"c.log", "write failed: Input/output error"},
                                    }));
        } else {
            EXPECT_TRUE(report.notes.empty());
        }
    }
}

TEST_F(ReplaceFilesTest, RefusalsLeaveFilesAlone) {
    const auto open = file("open.log", "foo\n");
    const auto changed = file("changed.log", "foo\n");
    // The literal is split after \xfe because the f that follows is a hex digit and would be read
    // as part of the escape. The length is given since the text holds NULs: two bytes of byte
    // order mark and three characters of two bytes make 8.
    const auto utf16 = file("utf16.log", std::string("\xff\xfe"
                                                     "f\0o\0o\0",
                                                     8));
    const auto swapped = file("swapped.log", "foo\n");
    const auto target = file("elsewhere/target.log", "foo\n");
    const auto badBackup = file("dirbak.log", "foo\n");
    // A folder already has the backup's name, so no backup can be put there and the file has to
    // stay as it is.
    fs::create_directory(dir / "dirbak.log.bak");
    fs::create_directory_symlink(dir.path(), dir / "elsewhere" / "via-link");

    // Stamps all five files while they are still unchanged; the changes below must come after this
    // line to count as made since the search.
    ReplacementRun r = run({open, changed, utf16, swapped, badBackup}, "foo", "bar");
    // The open document is known by its identity: here by a path through a
    // linked folder.
    r.openFiles = fileIdentities({dir / "elsewhere" / "via-link" / "open.log"});
    // Changed after the search: a new modification time.
    writeFile(changed, "foo foo\n");
    // The access time is left alone and the modification time gets a fixed value, so the
    // difference does not depend on the clock's resolution. This has to follow the write, which
    // sets the time itself.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
    // A link put in place of a listed file after the search.
    fs::remove(swapped);
    // The old file is removed first, because a link cannot be created under a name that exists.
    fs::create_symlink(target, swapped);

    const ReplacementReport report = performReplacement(r);
    // The notes follow the order of the list, whatever the reason for each refusal.
    EXPECT_EQ(report.notes, (std::vector<SkipNote>{
                                {"open.log", "open in Tavrin — skipped"},
                                {"changed.log", "changed since the search — skipped"},
                                {"utf16.log", "unreadable as UTF-8 — skipped"},
                                {"swapped.log", "changed since the search — skipped"},
                                {"dirbak.log", "write failed: Is a directory"},
                            }));
    EXPECT_EQ(report.files, 0);
    EXPECT_EQ(readFile(open), "foo\n");
    EXPECT_EQ(readFile(changed), "foo foo\n");
    EXPECT_EQ(readFile(target), "foo\n");  // not written through the link
    EXPECT_EQ(readFile(badBackup), "foo\n");
    EXPECT_TRUE(fs::is_directory(dir / "dirbak.log.bak"));
    EXPECT_TRUE(fs::is_symlink(swapped));
}

TEST_F(ReplaceFilesTest, InjectedFailuresLeaveOriginalsAndNoTemporary) {
    struct Case {
        std::string name;
        bool keepBackups;
        persistence::DurableHooks hooks;
    };
    // Tells a replacement's temporary file from other descriptors by the path Linux shows under
    // /proc/self/fd. readlink adds no terminating NUL, so the text is built from the returned
    // length; a descriptor that cannot be resolved counts as not temporary.
    auto isTemporary = [](int fd) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 && std::string(target, static_cast<size_t>(n)).find(".tavrin-replace-") !=
                            std::string::npos;
    };
    std::vector<Case> cases(5);
    cases[0] = {"temporary write", false, {}};
    // These hooks capture isTemporary by reference, so they may run only while this test is
    // active.
    cases[0].hooks.beforeWrite = [&](int fd, size_t) { return isTemporary(fd) ? ENOSPC : 0; };
    cases[1] = {"temporary sync", true, {}};
    cases[1].hooks.beforeSync = [&](int fd) { return isTemporary(fd) ? EIO : 0; };
    cases[2] = {"rename", true, {}};
    // Refuses every rename, whether onto the backup's name or onto the file itself.
    cases[2].hooks.beforeRename = [](const fs::path&, const fs::path&) { return EXDEV; };
    // The backup is copied when the file system refuses a second name.
    cases[3] = {"backup write", true, {}};
    // Together with the refused second name below, this lets the temporary file be written but
    // fails the write of the copied backup.
    cases[3].hooks.beforeWrite = [&](int fd, size_t) { return isTemporary(fd) ? 0 : ENOSPC; };
    cases[3].hooks.beforeRename = [](const fs::path&, const fs::path& to) {
        return to.string().ends_with(".bak") ? EPERM : 0;
    };
    cases[4] = {"backup sync", true, {}};
    cases[4].hooks.beforeSync = [&](int fd) { return isTemporary(fd) ? 0 : EIO; };
    for (auto& c : cases) {
        TempDir folder;
        const fs::path one = folder / "one.log";
        const fs::path two = folder / "two.log";
        writeFile(one, "foo 1\n");
        writeFile(two, "foo 2\n");
        // The helper takes full paths, so it also serves files outside the fixture's own folder.
        // The stamps are taken before the hooks are set.
        ReplacementRun r = run({one, two}, "foo", "bar", c.keepBackups);
        persistence::setDurableHooks(c.hooks);
        const ReplacementReport report = performReplacement(r);
        persistence::clearDurableHooks();
        EXPECT_EQ(readFile(one), "foo 1\n") << c.name;
        EXPECT_EQ(readFile(two), "foo 2\n") << c.name;
        // The first note is read next, so the test must stop here if there is none.
        ASSERT_EQ(report.notes.size(), 2u) << c.name;
        EXPECT_TRUE(report.notes[0].reason.starts_with("write failed: ")) << c.name;
        EXPECT_EQ(report.files, 0) << c.name;
        for (const auto& e : fs::directory_iterator(folder.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with(".tavrin-replace-")) << c.name;
            // A backup stays only when it was written whole.
            if (name.ends_with(".bak") && c.name.starts_with("backup")) {
                ADD_FAILURE() << c.name;
            }
        }
    }
}

TEST_F(ReplaceFilesTest, FailedSyncOrRenameAmongManyFailsOnlyThatFile) {
    // Written files wait for their sync while the next ones are written; a
    // sync or rename that fails for one of them reports that file alone, in
    // list order, with its original and its backup as they were.
    const auto temporaryText = [](int fd) -> std::optional<std::string> {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[4096] = {};
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)).find(".tavrin-replace-") ==
                          std::string::npos)
            return std::nullopt;
        // Opening the /proc link gives a separate file position, so the whole text is read from
        // its start without moving the writer's own position.
        return readFile(link);
    };
    std::vector<fs::path> files;
    // Each file holds its own number, which lets a hook recognise a temporary file by its text.
    for (int i = 0; i < 40; ++i)
        files.push_back(file("f" + std::to_string(i) + ".log", "foo " + std::to_string(i) + "\n"));
    persistence::DurableHooks hooks;
    hooks.beforeSync = [&](int fd) {
        // The temporary's text shows which listed file it will replace. Backups, folders and other
        // descriptors give no value and are synced normally.
        const auto text = temporaryText(fd);
        // The whole text is compared, so 7 does not also hit 17 or 27.
        return text && (*text == "bar 7\n" || *text == "bar 21\n") ? EIO : 0;
    };
    hooks.beforeRename = [](const fs::path&, const fs::path& to) {
        // The exact name leaves f13.log.bak alone, so the backup is made and only the step that
        // puts the new text in place fails.
        return to.filename() == "f13.log" ? EXDEV : 0;
    };
    persistence::setDurableHooks(hooks);
    const ReplacementReport report = performReplacement(run(files, "foo", "bar"));
    persistence::clearDurableHooks();

    EXPECT_EQ(report.notes, (std::vector<SkipNote>{
                                {"f7.log", "write failed: Input/output error"},
                                {"f13.log", "write failed: Invalid cross-device link"},
                                {"f21.log", "write failed: Input/output error"},
                            }));
    // Each file holds the query once, so 40 files less the 3 failed ones give 37 for both counts.
    EXPECT_EQ(report.files, 37);
    EXPECT_EQ(report.replacements, 37);
    for (int i = 0; i < 40; ++i) {
        const std::string before = "foo " + std::to_string(i) + "\n";
        const bool failed = i == 7 || i == 13 || i == 21;
        EXPECT_EQ(readFile(files[static_cast<size_t>(i)]),
                  failed ? before : "bar " + std::to_string(i) + "\n")
            << i;
        // The failed files have a complete backup too, since in each of them it was a later or
        // separate step that went wrong.
        EXPECT_EQ(readFile(dir / ("f" + std::to_string(i) + ".log.bak")), before) << i;
    }
    for (const std::string& name : entries()) EXPECT_FALSE(name.starts_with(".tavrin-replace-"));
}

}  // namespace
}  // namespace tavrin::tools
