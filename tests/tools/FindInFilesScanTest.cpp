// The folder scan on generated trees: patterns, the walk's choices, the file
// scan's paths (sniff, UTF-16, text, very long lines), caps, batches and the
// status texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "tools/FindInFilesScan.h"
#include "tools/FindText.h"

namespace tavrin::tools {

void PrintTo(const SkipNote& note, std::ostream* os) {
    *os << note.name << " — " << note.reason;
}

namespace {

using tavrin::test::TempDir;
using tavrin::test::writeFile;

class ScanTest : public ::testing::Test {
protected:
    TempDir dir;

    fs::path file(const std::string& name, std::string_view bytes) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        return path;
    }

    static ScanQuery literal(std::string query, bool caseSensitive = true) {
        return ScanQuery{std::move(query), caseSensitive, nullptr};
    }
    static ScanQuery regex(std::string query, bool caseSensitive = true) {
        auto compiled = compileFindRegex(query, caseSensitive);
        EXPECT_TRUE(compiled);
        return ScanQuery{std::move(query), caseSensitive, compiled ? *compiled : nullptr};
    }

    static FileScanResult scan(const fs::path& path, const ScanQuery& query,
                               int64_t remaining = kScanMatchCap) {
        platform::CancellationToken token;
        return scanFile(path, query, token, remaining);
    }

    static std::vector<int64_t> lines(const FileScanResult& result) {
        std::vector<int64_t> out;
        for (const auto& m : result.matches) out.push_back(m.line);
        return out;
    }
    static std::vector<std::string> previews(const FileScanResult& result) {
        std::vector<std::string> out;
        for (const auto& m : result.matches) out.push_back(m.preview);
        return out;
    }

    struct Walk {
        std::vector<ScanBatch> batches;
        std::vector<FileMatch> matches;
        std::vector<SkipNote> skips;
        std::map<fs::path, FileStamp> stamps;
        const ScanBatch& last() const { return batches.back(); }
    };
    Walk walk(const std::vector<std::string>& patterns, const ScanQuery& query,
              platform::CancellationToken* token = nullptr,
              const std::function<void(const ScanBatch&)>& onBatch = {}) {
        platform::CancellationToken own;
        Walk w;
        scanFolder(dir.path(), patterns, query, token ? *token : own, [&](ScanBatch batch) {
            if (onBatch) onBatch(batch);
            w.matches.insert(w.matches.end(), batch.matches.begin(), batch.matches.end());
            w.skips.insert(w.skips.end(), batch.skips.begin(), batch.skips.end());
            w.stamps.insert(batch.stamps.begin(), batch.stamps.end());
            w.batches.push_back(std::move(batch));
        });
        return w;
    }
    static std::vector<std::string> names(const std::vector<FileMatch>& matches) {
        std::vector<std::string> out;
        for (const auto& m : matches) out.push_back(m.url.filename().string());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

TEST(FilePatterns, SplitsAtSemicolonsAndSpacesOnly) {
    struct Case {
        std::string field;
        std::vector<std::string> patterns;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"*.log; *.csv", {"*.log", "*.csv"}},
        {"*.log *.csv", {"*.log", "*.csv"}},
        {";;  ;", {}},
        {"a\t;b", {"a\t", "b"}},  // a tab stays part of its pattern
    };
    for (const auto& c : cases) EXPECT_EQ(filePatterns(c.field), c.patterns) << c.field;
}

TEST(FilePatterns, MatchNamesWithFnmatch) {
    struct Case {
        std::string name;
        std::vector<std::string> patterns;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"app.log", {}, true},
        {"app.log", {"*.csv", "*.log"}, true},
        {"app.LOG", {"*.log"}, false},      // case sensitive
        {".hidden.log", {"*.log"}, true},   // "*" matches a leading dot
        {"app.log", {"sub/*.log"}, false},  // only the name is compared
        {"a*b", {"a\\*b"}, true},
        {"axb", {"a\\*b"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameMatchesPatterns(c.name, c.patterns), c.matches) << c.name;
}

TEST(DataContainsNeedle, LowercasesBothSidesWithoutFolding) {
    struct Case {
        std::string haystack;
        std::string query;
        bool caseSensitive;
        bool found;
    };
    const std::vector<Case> cases = {
        {"Hello World", "world", false, true},
        {"Hello World", "world", true, false},
        {"", "x", false, false},
        {"abc", "", true, false},             // an empty needle never matches
        {"STRASSE", "straße", false, false},  // lowercased, not case-folded
        {"ÄRGER im Büro", "ärger", false, true},
        {"x\xff"
         "ABC",
         "abc", false, true},  // invalid bytes read as U+FFFD
    };
    for (const auto& c : cases) {
        const std::string needle = c.caseSensitive ? c.query : lowercaseUtf8(c.query);
        EXPECT_EQ(dataContainsNeedle(c.haystack, needle, c.caseSensitive), c.found) << c.haystack;
    }
}

TEST_F(ScanTest, WalkHonoursPatternsHiddenEntriesAndLinks) {
    file("a.log", "needle\n");
    file("b.csv", "needle\n");
    file("c.txt", "needle\n");
    file("sub/d.log", "x\nneedle\n");
    file(".hidden.log", "needle\n");
    file(".git/e.log", "needle\n");
    fs::create_symlink(dir / "a.log", dir / "link.log");
    fs::create_directory_symlink(dir / "sub", dir / "linked-sub");
    ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);

    const Walk all = walk({}, literal("needle"));
    EXPECT_EQ(names(all.matches), (std::vector<std::string>{"a.log", "b.csv", "c.txt", "d.log"}));
    EXPECT_TRUE(all.skips.empty());
    EXPECT_EQ(all.last().scannedFiles, 4);

    const Walk some = walk(filePatterns("*.log; *.csv"), literal("needle"));
    EXPECT_EQ(names(some.matches), (std::vector<std::string>{"a.log", "b.csv", "d.log"}));
    EXPECT_EQ(some.last().scannedFiles, 3);
    // The match's location is the folder plus the relative path, and its
    // stamp is what the walk saw.
    const fs::path d = dir / "sub" / "d.log";
    const auto it = std::find_if(some.matches.begin(), some.matches.end(),
                                 [&](const FileMatch& m) { return m.url == d; });
    ASSERT_NE(it, some.matches.end());
    EXPECT_EQ(it->line, 1);
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(some.stamps.at(d), FileStamp::of(st));
    EXPECT_EQ(some.stamps.size(), 3u);
}

TEST_F(ScanTest, FolderThatCannotBeEnumeratedEndsAtOnce) {
    platform::CancellationToken token;
    std::vector<ScanBatch> batches;
    scanFolder(dir / "missing", {}, literal("x"), token,
               [&](ScanBatch b) { batches.push_back(std::move(b)); });
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].done);
    EXPECT_EQ(batches[0].scannedFiles, 0);
    EXPECT_EQ(scanStatus(batches[0], 0, false), "0 matches in 0 files");
}

TEST_F(ScanTest, EntriesThatCannotBeReadAreUnreadable) {
    const fs::path real = file("real.log", "needle\n");
    const fs::path link = dir / "link.log";
    fs::create_symlink(real, link);
    const fs::path fifo = dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path empty = file("empty.log", "");
    // A link or FIFO swapped in after the walk saw a regular file is not
    // followed or waited on; an empty file has no first read.
    for (const fs::path& path : {link, fifo, dir / "gone.log", empty}) {
        const FileScanResult r = scan(path, literal("needle"));
        EXPECT_TRUE(r.matches.empty()) << path;
        ASSERT_TRUE(r.note) << path;
        EXPECT_EQ(*r.note, (SkipNote{path.filename().string(), "unreadable"}));
    }
}

TEST_F(ScanTest, SizeCapAndBinarySniff) {
    auto sized = [&](const std::string& name, off_t size) {
        const fs::path path = file(name, "needle\n" + std::string(kSniffBytes, 'a') + "\n");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    };
    sized("exact.log", kScanSizeCap);  // searched (the rest is zeros, after the sniff)
    sized("over.log", kScanSizeCap + 1);
    std::string nulAt4095(4095, 'a');
    nulAt4095 += '\0';
    file("bin.log", nulAt4095 + "\nneedle\n");
    std::string nulAt4096(4095, 'a');
    nulAt4096 += "\n";
    nulAt4096 += '\0';
    file("late-nul.log", nulAt4096 + "needle\n");
    file("ff.log", "\xff");

    const Walk w = walk({}, literal("needle"));
    EXPECT_EQ(names(w.matches), (std::vector<std::string>{"exact.log", "late-nul.log"}));
    std::vector<SkipNote> skips = w.skips;
    std::sort(skips.begin(), skips.end(),
              [](const SkipNote& a, const SkipNote& b) { return a.name < b.name; });
    EXPECT_EQ(skips, (std::vector<SkipNote>{{"bin.log", "binary (NUL bytes)"},
                                            {"over.log", "over the 52.4 MB scan cap"}}));
    // The capped file is not a searched file; the single 0xFF byte is text.
    EXPECT_EQ(w.last().scannedFiles, 4);
    EXPECT_EQ(scan(dir / "ff.log", literal("\xff")).matches.size(), 1u);
}

std::string utf16(std::u16string_view text, bool little) {
    std::string out = little ? std::string("\xff\xfe") : std::string("\xfe\xff");
    for (char16_t u : text) {
        const char lo = static_cast<char>(u & 0xff);
        const char hi = static_cast<char>(u >> 8);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

TEST_F(ScanTest, Utf16FilesAreDecodedLineByLine) {
    const auto le = file("le.txt", utf16(u"first\r\n  Grüße Welt\t\rlast grüsse\r\n", true));
    EXPECT_EQ(lines(scan(le, literal("GRÜSSE", false))), (std::vector<int64_t>{2}));
    const FileScanResult r = scan(le, literal("Grüße"));
    EXPECT_EQ(lines(r), (std::vector<int64_t>{1}));
    EXPECT_EQ(previews(r), (std::vector<std::string>{"Grüße Welt"}));
    EXPECT_FALSE(r.note);
    // Lines end at LF, CR LF and a lone CR; after a final break comes an
    // empty line of its own.
    EXPECT_EQ(lines(scan(le, regex("^$"))), (std::vector<int64_t>{3}));

    // Canonically equivalent sequences compare equal (e + combining acute).
    const auto be = file("be.txt", utf16(u"caf\u00e9\ncafe\u0301", false));
    EXPECT_EQ(lines(scan(be, literal("café"))), (std::vector<int64_t>{0, 1}));

    for (const auto& bad : {std::string("\xff\xfe"
                                        "a"),
                            utf16(u"a\xd800z", true)}) {
        const FileScanResult b = scan(file("bad.txt", bad), literal("a"));
        EXPECT_TRUE(b.matches.empty());
        ASSERT_TRUE(b.note);
        EXPECT_EQ(b.note->reason, "UTF-16 file did not decode");
    }
}

TEST_F(ScanTest, TextLinesPreviewsAndLineEnds) {
    const auto crlf = file("crlf.txt", "\xef\xbb\xbfone b\r\n\t  two b  \r\nthree\r\nb");
    const FileScanResult r = scan(crlf, literal("b"));
    EXPECT_EQ(lines(r), (std::vector<int64_t>{0, 1, 3}));  // the last line has no line feed
    EXPECT_EQ(previews(r), (std::vector<std::string>{"\xef\xbb\xbfone b", "two b", "b"}));
    // A regular expression sees the CR at the end of the line's text.
    EXPECT_EQ(lines(scan(crlf, regex("b\\r$"))), (std::vector<int64_t>{0}));
    EXPECT_EQ(lines(scan(crlf, regex("e\\r"))), (std::vector<int64_t>{2}));
    // A file ending in a line feed has no extra empty line.
    const auto lf = file("lf.txt", "a\n\nb\n");
    EXPECT_EQ(lines(scan(lf, regex("^$"))), (std::vector<int64_t>{1}));

    // Previews: 200 characters (grapheme clusters) counted with the leading
    // blanks, then the trim; invalid bytes read as U+FFFD.
    std::string longLine = "  ";
    for (int i = 0; i < 300; ++i) longLine += "e\xcc\x81";  // e + combining acute
    const auto graphemes = file("g.txt", longLine +
                                             "\n\xff"
                                             "needle\n");
    const FileScanResult g = scan(graphemes, literal("e"));
    ASSERT_EQ(g.matches.size(), 2u);
    std::string expected;
    for (int i = 0; i < 198; ++i) expected += "e\xcc\x81";
    EXPECT_EQ(g.matches[0].preview, expected);
    EXPECT_EQ(g.matches[1].preview, "\xef\xbf\xbdneedle");
}

TEST_F(ScanTest, CaseInsensitiveLiteralOverAsciiAndOtherText) {
    const auto f = file("ci.txt", "alpha NEEDLE\nnone\nNeEdLe\nÜber needle\nno\n");
    EXPECT_EQ(lines(scan(f, literal("needle", false))), (std::vector<int64_t>{0, 2, 3}));
    EXPECT_EQ(lines(scan(f, literal("über", false))), (std::vector<int64_t>{3}));
    EXPECT_EQ(lines(scan(f, regex("^n.*e$", false))), (std::vector<int64_t>{1, 2}));
    // Regexes use Unicode word boundaries.
    EXPECT_EQ(lines(scan(f, regex("\\bneedle\\b", false))), (std::vector<int64_t>{0, 2, 3}));
    // Lines of other scripts beside ASCII ones; the two characters whose
    // lowercase holds an ASCII letter (U+0130, U+212A) still count.
    const auto mixed = file("mixed.txt",
                            "Δημήτρης NEEDLE\nnothing\n\xc4\xb0\n2 \xe2\x84\xaa"
                            "B\nkb\n");
    EXPECT_EQ(lines(scan(mixed, literal("needle", false))), (std::vector<int64_t>{0}));
    EXPECT_EQ(lines(scan(mixed, literal("i", false))), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(lines(scan(mixed, literal("kb", false))), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(lines(scan(mixed, literal("ΔΗΜ", false))), (std::vector<int64_t>{0}));
    // A query holding a line feed never matches one line.
    EXPECT_TRUE(scan(f, literal("none\nNe")).matches.empty());
}

TEST_F(ScanTest, GiantSingleLine) {
    // 6,000,000 bytes in one line; the query sits only in its last megabyte.
    std::string giant(6'000'000, 'x');
    giant.replace(5'500'000, 6, "needle");
    const auto one = file("giant.txt", giant);
    const FileScanResult lit = scan(one, literal("needle"));
    ASSERT_EQ(lines(lit), (std::vector<int64_t>{0}));
    EXPECT_EQ(lit.matches[0].preview, "(match on a very long line)");
    EXPECT_FALSE(lit.note);
    EXPECT_EQ(lines(scan(one, literal("NEEDLE", false))), (std::vector<int64_t>{0}));
    // The expression judges only the line's start.
    const FileScanResult re = scan(one, regex("needle"));
    EXPECT_TRUE(re.matches.empty());
    ASSERT_TRUE(re.note);
    EXPECT_EQ(re.note->reason, "regex judged only the start of a very long line");

    // Across several reads the mode lasts until the line feed; the lines
    // after it keep their numbers. The query straddles the second and third
    // reads.
    std::string many(3 * kReadBytes + 100, 'y');
    many.replace(2 * kReadBytes - 3, 6, "needle");
    const auto multi = file("multi.txt", "first\n" + many + "\nnext needle\nx needle");
    const FileScanResult m = scan(multi, literal("needle"));
    EXPECT_EQ(lines(m), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(previews(m),
              (std::vector<std::string>{"(match on a very long line)", "next needle", "x needle"}));
    // A regex still tests the whole lines around the long one.
    const FileScanResult mr = scan(multi, regex("^x? ?needle|next"));
    EXPECT_EQ(lines(mr), (std::vector<int64_t>{2, 3}));
    EXPECT_TRUE(mr.note);
}

TEST_F(ScanTest, ReadErrorKeepsMatchesAndSaysSo) {
    std::string big;
    while (big.size() < kReadBytes + 100) big += "needle line\n";
    const auto f = file("eio.txt", big);
    // Read 0 is the sniff, 1 the first 4 MiB; the second fails.
    setScanReadHook([](size_t index) { return index == 2 ? EIO : 0; });
    const FileScanResult r = scan(f, literal("needle"), 1'000'000);
    setScanReadHook({});
    EXPECT_EQ(r.matches.size(), kReadBytes / 12);  // the lines of the first read
    ASSERT_TRUE(r.note);
    EXPECT_EQ(*r.note, (SkipNote{"eio.txt", "read error — searched in part"}));

    setScanReadHook([](size_t index) { return index == 0 ? EIO : 0; });
    const FileScanResult first = scan(f, literal("needle"));
    setScanReadHook({});
    EXPECT_EQ(first.note->reason, "unreadable");
}

TEST_F(ScanTest, MatchCapMidFileCountsTheFileAndStops) {
    std::string lots;
    for (int i = 0; i < 6000; ++i) lots += "hit\n";
    file("a/one.txt", lots);
    file("b/two.txt", lots);
    file("c/three.txt", lots);
    const Walk w = walk({}, literal("hit"));
    EXPECT_EQ(w.matches.size(), 10'000u);
    EXPECT_EQ(w.last().totalMatches, 10'000);
    EXPECT_EQ(w.last().scannedFiles, 2);
    EXPECT_EQ(scanStatus(w.last(), 0, false), "10,000 matches in 2 files (capped)");
    EXPECT_EQ(std::count_if(w.batches.begin(), w.batches.end(),
                            [](const ScanBatch& b) { return b.done; }),
              1);
}

TEST_F(ScanTest, BatchPoints) {
    for (int i = 0; i < 120; ++i) file("f" + std::to_string(i) + ".txt", "hit\n");
    for (int i = 0; i < 130; ++i) file("z" + std::to_string(i) + ".txt", "none\n");
    const Walk w = walk({}, literal("hit"));
    ASSERT_FALSE(w.batches.empty());
    for (size_t i = 0; i + 1 < w.batches.size(); ++i) {
        const ScanBatch& b = w.batches[i];
        EXPECT_FALSE(b.done);
        EXPECT_TRUE(b.matches.size() >= kBatchMatches || b.scannedFiles % kBatchFiles == 0);
        EXPECT_FALSE(b.matches.empty() && b.skips.empty());  // nothing new sends nothing
    }
    EXPECT_TRUE(w.last().done);
    EXPECT_EQ(w.last().scannedFiles, 250);
    EXPECT_EQ(w.matches.size(), 120u);
}

TEST_F(ScanTest, StopEndsTheWalkWithOneFinalBatch) {
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "hit\n";
    for (int i = 0; i < 5; ++i) file("f" + std::to_string(i) + ".txt", sixty);
    platform::CancellationToken token;
    const Walk w = walk({}, literal("hit"), &token, [&](const ScanBatch&) { token.cancel(); });
    EXPECT_EQ(w.batches.size(), 2u);
    EXPECT_TRUE(w.last().done);
    EXPECT_EQ(w.last().scannedFiles, 1);
    EXPECT_EQ(w.matches.size(), 60u);

    // A file scan notices a set token at its start.
    EXPECT_TRUE(scanFile(dir / "f0.txt", literal("hit"), token, 100).matches.empty());
}

TEST(ScanStatus, Texts) {
    struct Case {
        bool done;
        int64_t total, searched, matched;
        size_t skips;
        bool stopped;
        std::string text;
    };
    const std::vector<Case> cases = {
        {false, 1234, 56, 20, 0, false, "Searching… 1,234 matches, 56 files searched"},
        {false, 3, 4000, 2, 2, false, "Searching… 3 matches, 4,000 files searched · 2 skipped"},
        {true, 7, 300, 3, 0, false, "7 matches in 3 files"},
        {true, 10'000, 1200, 12, 1, true,
         "10,000 matches in 12 files (capped) · 1 skipped — stopped"},
    };
    for (const auto& c : cases) {
        ScanBatch batch;
        batch.done = c.done;
        batch.totalMatches = c.total;
        batch.scannedFiles = c.searched;
        batch.matchedFiles = c.matched;
        EXPECT_EQ(scanStatus(batch, c.skips, c.stopped), c.text);
    }
}

// 200 generated logs, 67 of which hold the word (on one line or several,
// some lines twice): the walk reports the lines `grep -rc` counts and the
// files `grep -rl` lists, worked out here from the files themselves, and
// its rows come grouped by file, in path order, each file's in line order.
TEST_F(ScanTest, CountsMatchingLinesAndFilesInPathOrder) {
    struct Expected {
        fs::path path;
        std::vector<int64_t> lines;
    };
    std::vector<Expected> expected;
    int64_t matchingLines = 0;
    for (int i = 0; i < 200; ++i) {
        // Names whose creation order is not their path order, in nested folders.
        const int n = (i * 37) % 200;
        const std::string name = (n % 3 == 0   ? "b/"
                                  : n % 3 == 1 ? "a/deep/"
                                               : "") +
                                 std::string("log-") + std::to_string(n) + ".log";
        std::string text;
        for (int line = 0; line < 12; ++line) {
            const bool hit = n % 3 == 0 && (line == n % 12 || (n % 2 == 0 && line == 11));
            text += hit ? (line % 2 ? "warn ERROR disk ERROR\n" : "ERROR at start\n")
                        : "info nothing here\n";
        }
        const fs::path path = file(name, text);
        // The lines of the file that hold the word, as grep counts them.
        std::vector<int64_t> lines;
        std::istringstream stream(tavrin::test::readFile(path));
        int64_t number = 0;
        for (std::string line; std::getline(stream, line); ++number)
            if (line.find("ERROR") != std::string::npos) lines.push_back(number);
        matchingLines += static_cast<int64_t>(lines.size());
        if (!lines.empty()) expected.push_back({path, lines});
    }
    std::sort(expected.begin(), expected.end(),
              [](const Expected& a, const Expected& b) { return a.path < b.path; });
    ASSERT_EQ(expected.size(), 67u);

    const Walk w = walk({}, literal("ERROR"));
    EXPECT_EQ(w.last().totalMatches, matchingLines);
    EXPECT_EQ(w.last().matchedFiles, 67);
    EXPECT_EQ(w.last().scannedFiles, 200);
    EXPECT_EQ(scanStatus(w.last(), 0, false),
              std::to_string(matchingLines) + " matches in 67 files");
    std::vector<Expected> rows;
    for (const auto& m : w.matches) {
        if (rows.empty() || rows.back().path != m.url) rows.push_back({m.url, {}});
        rows.back().lines.push_back(m.line);
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].path, expected[i].path);
        EXPECT_EQ(rows[i].lines, expected[i].lines);
    }
}

}  // namespace
}  // namespace tavrin::tools
