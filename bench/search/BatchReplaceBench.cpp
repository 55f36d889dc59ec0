// batch_replace_bench: batch replace over the generated corpus.
//
// 1. Ten literal pairs over the 1 GiB log, one pass and in order: time,
//    peak resident memory and undo weight; then sed with the same ten
//    expressions writing a new file, for comparison. With --out, the
//    in-order run goes on as a user who wants the replaced file goes on: the
//    document is saved as that file through the save road (Save As, durable)
//    at once, and the command's time runs from Batch Replace to the saved
//    file (the new text's line index, rebuilt meanwhile, is timed too).
// 2. The one-pass sweep and apply of 2,000,000 candidates: time.
// 3. Importing 100,000 pairs from CSV text: time.
//
//   batch_replace_bench [--doc FILE] [--only pairs|in-order|sweep|import] [--no-sed] [--out FILE]
//
// --out saves the text the in-order run left as FILE (Save As), to compare
// with sed's output. `--only in-order` runs only the pairs in order, first
// thing in the process: with --out it also prints the time from the
// process's start (the open and the line index included) to the saved file,
// the work of sed with the same expressions and a sync of its file.

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "persistence/SaveCoordinator.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "tools/BatchReplace.h"
#include "tools/ReplacePair.h"

using namespace tavrin;
using namespace tavrin::search;
using bench::procStatus;
using bench::since;
using SteadyClock = bench::SteadyClock;

namespace {

// Ten literals of the generated log, each well under the match cap per GiB.
const std::vector<ReplacePair> kPairs{
    {"ERROR", "FAILURE"},
    {"WARN ", "WARNING "},
    {"handlers/user.go", "handlers/account.go"},
    {"upstream/client.go", "upstream/conn.go"},
    {"auth/session.go", "auth/sess.go"},
    {"status=404", "status=NOT_FOUND"},
    {"status=500", "status=FAIL"},
    {"curl/8.5.0", "curl/9"},
    {"checkout", "pay"},
    {"[main]", "[primary]"},
};

std::shared_ptr<document::TavrinDocument> openBuilt(const std::string& path,
                                                    platform::ManualMainLoop& loop) {
    auto made =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        std::exit(1);
    }
    auto doc = *made;
    bool done = false;
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    if (!loop.runUntil([&] { return done; }, 900)) {
        fmt::print(stderr, "index build did not finish\n");
        std::exit(1);
    }
    return doc;
}

// The in-order run goes on to the file a user who wants it waits for: the
// document saved as `out` through the save road at once (Save As: the whole
// text written to a new file, synced, renamed into place), while the line
// index of the new text is rebuilt. Prints the command's time to the saved
// file, `start` being the command and `passSeconds` the pass.
// `opened` is the time from the process's start to the command (the open
// and the line index) when the run was the first thing the process did,
// else negative.
void saveAfterReplace(const std::shared_ptr<document::TavrinDocument>& doc, const std::string& out,
                      platform::ManualMainLoop& loop, SteadyClock::time_point start,
                      double passSeconds, double opened) {
    auto saving = std::make_shared<document::DocumentSaving>(doc);
    std::optional<persistence::SaveCoordinator::SaveAsResult> result;
    double savedAt = 0;
    double fromProcessStart = 0;
    std::optional<double> indexedAt;
    persistence::SaveCoordinator::saveAs(saving, out,
                                         [&](persistence::SaveCoordinator::SaveAsResult r) {
                                             result = std::move(r);
                                             savedAt = since(start);
                                             fromProcessStart = bench::secondsSinceProcessStart();
                                         });
    loop.runUntil(
        [&] {
            if (!indexedAt && doc->snapshot().lines().isComplete) indexedAt = since(start);
            return result.has_value() && indexedAt.has_value();
        },
        3600);
    if (!result || !*result) {
        fmt::print(stderr, "Save As {} failed: {}\n", out,
                   result ? result->error().description() : "no answer");
        return;
    }
    fmt::print(
        "command to the saved file: {:.2f} s (the pass {:.2f} s, then Save As {:.2f} s); the new "
        "text's line index complete {} after the command\n",
        savedAt, passSeconds, savedAt - passSeconds,
        indexedAt ? fmt::format("{:.2f} s", *indexedAt) : std::string("not"));
    if (opened >= 0)
        fmt::print(
            "process start to the saved file: {:.2f} s (start, open and line index {:.2f} s, then "
            "the command)\n",
            fromProcessStart, opened);
}

void pairsOverLog(const std::string& path, platform::ManualMainLoop& loop, bool withSed,
                  const std::string& out, bool inOrderOnly) {
    std::vector<BatchReplaceEngine::Mode> modes{BatchReplaceEngine::Mode::sequential};
    if (!inOrderOnly) modes.insert(modes.begin(), BatchReplaceEngine::Mode::simultaneous);
    for (auto mode : modes) {
        auto doc = openBuilt(path, loop);
        const double opened = inOrderOnly ? bench::secondsSinceProcessStart() : -1.0;
        std::optional<BatchReplaceEngine::RunResult> result;
        const auto done = [&](BatchReplaceEngine::RunResult r) { result = std::move(r); };
        const auto start = SteadyClock::now();
        if (mode == BatchReplaceEngine::Mode::sequential)
            BatchReplaceEngine::runSequential(kPairs, doc, {0, 0}, nullptr, {}, done);
        else
            BatchReplaceEngine::runSimultaneous(kPairs, doc, {0, 0}, done);
        loop.runUntil([&] { return result.has_value(); }, 3600);
        const double seconds = since(start);
        fmt::print(
            "{} ({}): {:.2f} s, {} replacements, message {}, undo weight {:.1f} MB, {}\n",
            BatchReplaceEngine::rawValue(mode), std::filesystem::path(path).filename().string(),
            seconds, result ? result->totalApplied : -1,
            result && result->message ? *result->message : "none",
            static_cast<double>(doc->history().store().memoryWeight) / 1e6, procStatus("VmHWM:"));
        if (result)
            for (const auto& o : result->outcomes)
                fmt::print("  pair {}: {} found, {} applied, {} dropped{}\n", o.pairIndex + 1,
                           o.matches, o.applied, o.dropped, o.error ? " error " + *o.error : "");
        if (mode == BatchReplaceEngine::Mode::sequential && !out.empty() && result)
            saveAfterReplace(doc, out, loop, start, seconds, opened);
        doc->tearDown();
    }
    if (!withSed) return;
    std::string command = "LC_ALL=C sed";
    for (const auto& pair : kPairs) {
        const auto escape = [](const std::string& text) {
            std::string out;
            for (char c : text) {
                if (std::string_view("/.[]*^$\\&").find(c) != std::string_view::npos)
                    out.push_back('\\');
                out.push_back(c);
            }
            return out;
        };
        command += " -e 's/" + escape(pair.find) + "/" + escape(pair.replace) + "/g'";
    }
    const std::string sedOut =
        (std::filesystem::temp_directory_path() / "batch-bench-sed.out").string();
    command += " '" + path + "' > '" + sedOut + "'";
    const auto start = SteadyClock::now();
    const int status = std::system(command.c_str());
    fmt::print("sed, 10 expressions, new file: {:.2f} s (exit {})\n", since(start), status);
    std::filesystem::remove(sedOut);
}

void sweepAndApply(const std::string& path, platform::ManualMainLoop& loop) {
    auto doc = openBuilt(path, loop);
    const storage::LineIndexSnapshot lines = doc->snapshot().lines();
    constexpr int64_t kSites = 1'000'000;
    if (lines.lineCount() < kSites + 1) {
        fmt::print(stderr, "the document needs more than {} lines\n", kSites);
        return;
    }
    // Two candidates per line start: the year (4 bytes) from pair 0 and the
    // first two bytes from pair 1, which overlap and are dropped.
    std::vector<BatchReplaceEngine::Candidate> candidates;
    candidates.reserve(2 * kSites);
    for (int64_t line = 0; line < kSites; ++line) {
        const uint64_t start = *lines.lineStart(line);
        candidates.push_back({{start, start + 2}, {'x', 'y'}, 1});
        candidates.push_back({{start, start + 4}, {'2', '0', '2', '7'}, 0});
    }
    auto t = SteadyClock::now();
    BatchReplaceEngine::SweepResult swept = BatchReplaceEngine::sweep(std::move(candidates), 2);
    const double sweepSeconds = since(t);
    t = SteadyClock::now();
    const document::EditOutcome outcome =
        doc->applyLineEdits(swept.sites, "Bulk Replace (2 pairs)", {0, 0});
    fmt::print("sweep of {} candidates: {:.1f} ms ({} placed, {} overlaps); apply: {:.1f} ms, {}\n",
               2 * kSites, sweepSeconds * 1000, swept.sites.size(), swept.overlapCounts[1],
               since(t) * 1000, procStatus("VmHWM:"));
    (void)outcome;
    doc->tearDown();
}

void importPairs() {
    constexpr int kPairsCount = 100'000;
    std::vector<ReplacePair> pairs;
    pairs.reserve(kPairsCount);
    for (int i = 0; i < kPairsCount; ++i)
        pairs.push_back({"find-" + std::to_string(i) + (i % 10 == 0 ? ",quoted \"x\"" : ""),
                         "replace-" + std::to_string(i), i % 3 != 0, true, i % 2 == 0, false});
    const std::string text = ReplacePair::exportPairs(pairs, ReplacePair::kComma);
    for (auto extension :
         {std::optional<std::string_view>("csv"), std::optional<std::string_view>()}) {
        const auto t = SteadyClock::now();
        const std::vector<ReplacePair> read =
            ReplacePair::importPairs(text, std::nullopt, extension);
        fmt::print("import {} pairs ({:.1f} MB CSV, {}): {:.1f} ms{}\n", read.size(),
                   static_cast<double>(text.size()) / 1e6,
                   extension ? "by extension" : "both readings", since(t) * 1000,
                   read == pairs ? "" : " MISMATCH");
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    std::string doc = bench::corpus("log-1g.log");
    std::string only;
    bool withSed = true;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--doc" && i + 1 < argc)
            doc = argv[++i];
        else if (flag == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (flag == "--no-sed")
            withSed = false;
        else if (flag == "--out" && i + 1 < argc)
            out = argv[++i];
    }
    auto clock = std::make_shared<platform::ManualClock>();
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);
    if (only.empty() || only == "import") importPairs();
    if (only.empty() || only == "sweep") sweepAndApply(doc, *loop);
    if (only.empty() || only == "pairs" || only == "in-order")
        pairsOverLog(doc, *loop, withSed, out, only == "in-order");
    return 0;
}
