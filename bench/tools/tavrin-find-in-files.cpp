// Timings of find in files by hand and for bench/tools/compare.sh.
//
//   tavrin-find-in-files scan FOLDER QUERY [--case] [--regex] [--patterns "*.log"]
//       the folder scan: time to the first rows and to the final status,
//       peak memory (a folder holding one file of one giant line measures the
//       very-long-line mode)
//   tavrin-find-in-files open FILE QUERY [--case] [--regex]
//       the open-documents search over FILE opened as a document
//   tavrin-find-in-files replace FOLDER QUERY REPLACEMENT [--case] [--no-backups]
//       scan then replace in every listed file: the replacement's time, and
//       the time from the process's start (the scan included) to every file
//       replaced, the work of `sed -i` over the folder
//   tavrin-find-in-files make-tree SOURCE FOLDER [--files N] [--bytes B] [--seed S]
//       cuts SOURCE (a generated log) at line feeds into N files of 1 KiB to
//       50 MiB, spread log-uniformly and scaled to about B bytes in total

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "tools/FindInFilesReplace.h"
#include "tools/FindInFilesScan.h"
#include "tools/OpenDocumentsSearch.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

std::string option(int argc, char** argv, const char* name, std::string fallback) {
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

tools::ScanQuery makeQuery(const std::string& query, bool caseSensitive, bool regex) {
    tools::ScanQuery q{query, caseSensitive, nullptr};
    if (regex) {
        auto compiled = tools::compileFindRegex(query, caseSensitive);
        if (!compiled) {
            std::fprintf(stderr, "Invalid regex: %s\n", compiled.error().message.c_str());
            std::exit(2);
        }
        q.regex = *compiled;
    }
    return q;
}

struct ScanOutcome {
    std::vector<tools::FileMatch> matches;
    std::map<fs::path, tools::FileStamp> stamps;
};

ScanOutcome scan(const fs::path& folder, const tools::ScanQuery& query,
                 const std::vector<std::string>& patterns, bool quiet) {
    ScanOutcome out;
    platform::CancellationToken token;
    const auto start = Clock::now();
    double firstRows = -1;
    size_t skips = 0;
    tools::scanFolder(folder, patterns, query, token, [&](tools::ScanBatch batch) {
        if (firstRows < 0 && !batch.matches.empty()) firstRows = since(start);
        skips += batch.skips.size();
        out.matches.insert(out.matches.end(), batch.matches.begin(), batch.matches.end());
        out.stamps.insert(batch.stamps.begin(), batch.stamps.end());
        if (batch.done && !quiet) {
            std::printf("%s\n", tools::scanStatus(batch, skips, false).c_str());
            std::printf("first rows %.3f s, final status %.3f s, peak memory %.1f MiB\n", firstRows,
                        since(start), peakKiB() / 1024.0);
        }
    });
    return out;
}

int makeTree(const fs::path& source, const fs::path& folder, int files, double bytes,
             unsigned seed) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", source.c_str());
        return 1;
    }
    const double sourceSize = static_cast<double>(fs::file_size(source));
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> exponent(std::log(1024.0), std::log(50.0 * 1048576));
    std::vector<double> sizes(static_cast<size_t>(files));
    double total = 0;
    for (double& s : sizes) total += (s = std::exp(exponent(random)));
    const double scale = std::min(1.0, bytes / total);
    std::string buffer;
    std::string carry;
    double written = 0;
    for (int i = 0; i < files; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 500));
        fs::create_directories(dir);
        const auto want =
            static_cast<size_t>(std::max(1024.0, sizes[static_cast<size_t>(i)] * scale));
        if (written + static_cast<double>(want) > sourceSize * 0.95 || !in) {
            in.clear();
            in.seekg(0);
            written = 0;
        }
        buffer = std::move(carry);
        carry.clear();
        if (buffer.size() < want) {
            const size_t old = buffer.size();
            buffer.resize(want);
            in.read(buffer.data() + old, static_cast<std::streamsize>(want - old));
            buffer.resize(old + static_cast<size_t>(in.gcount()));
        }
        const size_t cut = buffer.rfind('\n');
        if (cut != std::string::npos && cut + 1 < buffer.size()) {
            carry = buffer.substr(cut + 1);
            buffer.resize(cut + 1);
        }
        written += static_cast<double>(buffer.size());
        std::ofstream(dir / ("app-" + std::to_string(i) + ".log"), std::ios::binary)
            .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: tavrin-find-in-files scan|open|replace|make-tree ... (see the "
                     "source)\n");
        return 2;
    }
    const std::string mode = argv[1];
    const bool caseSensitive = flag(argc, argv, "--case");
    const bool regex = flag(argc, argv, "--regex");
    if (mode == "make-tree") {
        return makeTree(argv[2], argv[3], std::stoi(option(argc, argv, "--files", "20000")),
                        std::stod(option(argc, argv, "--bytes", "2147483648")),
                        static_cast<unsigned>(std::stoul(option(argc, argv, "--seed", "1"))));
    }
    if (mode == "scan") {
        scan(argv[2], makeQuery(argv[3], caseSensitive, regex),
             tools::filePatterns(option(argc, argv, "--patterns", "")), false);
        return 0;
    }
    if (mode == "open") {
        // The document and the engine report through the main loop: a manual
        // loop on this thread (the clock stays the real one).
        auto loop =
            std::make_shared<platform::ManualMainLoop>(std::make_shared<platform::ManualClock>());
        platform::setMainLoop(loop);
        auto doc =
            document::TavrinDocument::open(argv[2], document::LargeFileOpenMode::wholeFileVirtual(),
                                           storage::DetectedEncoding::utf8);
        if (!doc) {
            std::fprintf(stderr, "cannot open %s\n", argv[2]);
            return 1;
        }
        auto start = Clock::now();
        bool indexed = false;
        (*doc)->indexUpkeep().startBuild([&](const storage::LineIndexSnapshot& s) {
            if (s.isComplete) indexed = true;
        });
        loop->runUntil([&] { return indexed; }, 3600);
        std::printf("index %.3f s\n", since(start));
        start = Clock::now();
        bool done = false;
        tools::searchOpenDocuments(
            {*doc}, argv[3], caseSensitive, regex, [&](tools::OpenDocumentsResult result) {
                std::printf("%s\n", tools::openDocumentsStatus(result).c_str());
                done = true;
            });
        loop->runUntil([&] { return done; }, 3600);
        std::printf("open-documents search %.3f s\n", since(start));
        (*doc)->tearDown();
        return 0;
    }
    if (mode == "replace" && argc >= 5) {
        const tools::ScanQuery query = makeQuery(argv[3], caseSensitive, regex);
        ScanOutcome found = scan(argv[2], query, {}, true);
        tools::ReplacementRun run;
        for (const auto& t : tools::replacementTargets(found.matches)) run.files.push_back(t.url);
        run.scannedStamps = found.stamps;
        run.regex = query.regex;
        run.query = query.query;
        run.replacement = argv[4];
        run.caseSensitive = caseSensitive;
        run.keepBackups = !flag(argc, argv, "--no-backups");
        const auto start = Clock::now();
        const tools::ReplacementReport report = tools::performReplacement(run);
        const double total = bench::secondsSinceProcessStart();
        std::printf("%s\nreplace %.3f s\nprocess start to every file replaced: %.3f s\n",
                    tools::replacementSummary(report).c_str(), since(start), total);
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
