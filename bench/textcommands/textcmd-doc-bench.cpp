// textcmd-doc-bench [--doc FILE]: the Text commands that run on the main
// thread, timed on a real document (default: $TAVRIN_CORPUS_DIR or
// /work/corpus, log-1g.log), fully indexed:
// 1. Toggle Line Comment over the first 100,000 lines, and its undo.
// 2. The line workers over a block of whole lines just under 256 MiB:
//    Copy Line, Duplicate Line, Move Line Down, Delete Line, each with undo.
// 3. The main thread's share of Sort Lines over that block (target checks and
//    the UTF-8 scan before the worker starts; applying the result after it):
//    what a frame waits for while the command runs, as the longest turn of
//    the main loop between the action and the applied result; then the
//    apply step on its own, through the copying edit and through an edit
//    prepared as the worker prepares it.
// --sort-lines [--descending] [--out FILE] runs only Sort Lines over the
// whole document as the Text menu runs it (the process's locale, set from
// the environment as the application sets it), from the command to the
// sorted text in the document, with the process's processor time over that
// span and its peak resident memory; FILE receives the sorted text, and
// the time from the process's start (the open and the line index, which
// the command needs, included) to FILE written and closed is printed too:
// the work `sort FILE -o OUT` does.
// --sort-only skips 1 and 2. --format-json runs only Format JSON over the
// whole document (a JSON file) the same way: the longest main-loop turn
// while it runs, its undo, then the prepared apply of its result alone.
// Prints wall time per step and the peak resident memory.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unicode/locid.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "textcommands/LineWorkers.h"
#include "textcommands/TextCommandFrame.h"

using namespace tavrin;
using namespace tavrin::textcommands;
using Clock = std::chrono::steady_clock;

namespace {

class BenchView final : public TextCommandView {
public:
    storage::Selection selection;
    std::string lastMessage;
    size_t pasteboardBytes = 0;
    storage::Selection primarySelection() const override { return selection; }
    void clearSecondarySelections() override {}
    void setSelection(storage::Selection s, bool) override { selection = s; }
    void edited() override {}
    std::shared_ptr<const storage::VisibilityBits> filterBits() const override { return nullptr; }
    void showMessage(const std::string& text, bool, double, platform::MessageSeverity) override {
        lastMessage = text;
    }
    void setPasteboardText(const std::string& text) override { pasteboardBytes = text.size(); }
};

// The processor time (user and system) of the whole process so far.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ms(Clock::time_point start) {
    return bench::since(start) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    std::string path = bench::corpus("log-1g.log");
    bool sortOnly = false;
    bool formatOnly = false;
    bool sortLines = false;
    bool descending = false;
    std::string outPath;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--sort-lines") sortLines = true;
        if (std::string(argv[i]) == "--descending") descending = true;
        if (std::string(argv[i]) == "--out" && i + 1 < argc) outPath = argv[++i];
        if (std::string(argv[i]) == "--doc" && i + 1 < argc) path = argv[++i];
        if (std::string(argv[i]) == "--sort-only") sortOnly = true;
        if (std::string(argv[i]) == "--format-json") formatOnly = true;
    }
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);

    auto made =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        return 1;
    }
    auto doc = *made;
    bool done = false;
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    if (!loop->runUntil([&] { return done; }, 600)) return 1;
    auto settle = [&] {
        loop->runPending();
        loop->runUntil([&] { return doc->snapshot().lines().isComplete; }, 600);
        loop->runPending();
    };
    BenchView view;
    TextCommandFrame frame(doc, view);
    fmt::print("{}: {} bytes, {} lines\n", path, doc->length(),
               doc->snapshot().lines().lineCount());

    // Runs the main loop until the command's "…" message is replaced; prints
    // the longest turn that ran work (the result's delivery is one of them)
    // and returns the seconds it waited.
    auto turnsUntilDone = [&](const char* name) {
        const auto worker = Clock::now();
        std::vector<double> turns;
        while (view.lastMessage.ends_with("…") && bench::since(worker) < 1200) {
            const auto turn = Clock::now();
            if (loop->runPending() > 0)
                turns.push_back(ms(turn));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fmt::print(
            "{}: longest main-loop turn {:.1f} ms of {} turns that ran work; {:.1f} s — {}\n", name,
            turns.empty() ? 0.0 : *std::ranges::max_element(turns), turns.size(),
            bench::since(worker), view.lastMessage);
        return bench::since(worker);
    };

    if (sortLines) {
        std::setlocale(LC_ALL, "");  // as the application does at start
        const auto mode = descending ? TextOperations::LineSortMode::descending
                                     : TextOperations::LineSortMode::ascending;
        view.selection = {0, 0};
        const double opened = bench::secondsSinceProcessStart();
        fmt::print("before the command: {}\n", bench::procStatus("VmRSS"));
        const double cpuBefore = processorSeconds();
        const auto start = Clock::now();
        frame.transformTargetLines("Sort Lines", false, false, false,
                                   [mode](const TextOperations::LineViews& l) {
                                       return TextOperations::sortedOrder(l, mode);
                                   });
        turnsUntilDone("Sort Lines");
        const double seconds = bench::since(start);
        const double cpu = processorSeconds() - cpuBefore;
        fmt::print(
            "Sort Lines ({}), command to the sorted text in the document: {:.3f} s; "
            "processor {:.2f} s; collation locale {}; peak resident: {}\n",
            descending ? "descending" : "ascending", seconds, cpu,
            icu::Locale::getDefault().getName(), bench::procStatus("VmHWM"));
        if (!outPath.empty()) {
            const auto pieces = doc->snapshot().pieces();
            std::FILE* out = std::fopen(outPath.c_str(), "wb");
            if (!out) return 1;
            std::vector<uint8_t> buffer(4 << 20);
            for (uint64_t at = 0; at < pieces.totalLength;) {
                const uint64_t to = std::min<uint64_t>(pieces.totalLength, at + buffer.size());
                const size_t got = pieces.copyBytes({at, to}, buffer.data());
                if (got == 0 || std::fwrite(buffer.data(), 1, got, out) != got) return 1;
                at += got;
            }
            if (std::fclose(out) != 0) return 1;
            const double total = bench::secondsSinceProcessStart();
            fmt::print(
                "process start to the sorted file written: {:.3f} s (start, open and line index "
                "{:.3f} s, the command {:.3f} s, writing the file {:.3f} s)\n",
                total, opened, seconds, total - opened - seconds);
        }
        return 0;
    }

    if (formatOnly) {
        const uint64_t length = doc->length();
        view.selection = {0, 0};
        auto start = Clock::now();
        frame.formatTarget("Format JSON", "Not valid JSON",
                           [](std::string_view t) { return TextOperations::formatJSON(t, "  "); });
        fmt::print("Format JSON: main thread {:.1f} ms before the worker\n", ms(start));
        turnsUntilDone("Format JSON");
        fmt::print("after: {} bytes, {} lines\n", doc->length(),
                   doc->snapshot().lines().lineCount());
        start = Clock::now();
        doc->history().undoBatch();
        fmt::print("undo: {:.1f} ms\n", ms(start));
        settle();
        auto formatted = TextOperations::formatJSON(
            TextCommandFrame::readText(doc->snapshot().pieces(), {0, length}), "  ");
        if (!formatted) return 1;
        start = Clock::now();
        auto prepared =
            document::PreparedEdit::make(doc->snapshot().pieces(), doc->localEditGeneration(),
                                         {0, length}, std::move(*formatted));
        const double prepare = ms(start);
        start = Clock::now();
        const auto outcome = doc->applyPreparedEdit(prepared, {0, 0});
        fmt::print("Prepared replacement: {:.1f} ms preparing (worker), {:.1f} ms applying{}\n",
                   prepare, ms(start), outcome.applied ? "" : " (refused)");
        fmt::print("peak resident: {}\n", bench::procStatus("VmHWM"));
        return 0;
    }

    auto timed = [&](const char* name, auto&& step) {
        auto start = Clock::now();
        step();
        const double took = ms(start);
        start = Clock::now();
        const bool undone = doc->history().undoBatch().has_value();
        fmt::print("{}: {:.1f} ms; undo {:.1f} ms{} — {}\n", name, took, ms(start),
                   undone ? "" : " (nothing to undo)", view.lastMessage);
        settle();
    };

    // 1. Comment toggle over 100,000 lines.
    const uint64_t hundredK = *doc->snapshot().lines().lineStart(100'000);
    view.selection = {0, hundredK};
    if (!sortOnly)
        timed("Toggle Line Comment, 100,000 lines", [&] {
            frame.toggleLineComment(CommentSyntax{{"#"}, std::nullopt});
        });

    // 2. Line workers on a block just under 256 MiB (whole lines).
    const auto lines = doc->snapshot().lines();
    const int64_t last = *lines.line(TextCommandFrame::kSizeLimit) - 1;
    const uint64_t blockEnd = *lines.lineEnd(last);
    fmt::print("block: lines 1–{}, {} bytes\n", last + 1, blockEnd);
    const storage::Selection block{0, blockEnd - 1};
    view.selection = block;
    if (!sortOnly) {
        auto start = Clock::now();
        LineWorkers::copyLine(frame);
        fmt::print("Copy Line: {:.1f} ms ({} bytes) — {}\n", ms(start), view.pasteboardBytes,
                   view.lastMessage);
    }
    if (!sortOnly) {
        view.selection = block;
        timed("Duplicate Line", [&] { LineWorkers::duplicateLine(frame); });
        view.selection = block;
        timed("Move Line Down", [&] { LineWorkers::moveLineDown(frame); });
        view.selection = block;
        timed("Delete Line", [&] { LineWorkers::deleteLine(frame); });
    }

    // 3. Sort Lines: the main thread's part before and after the worker.
    view.selection = block;
    auto start = Clock::now();
    frame.transformTargetLines(
        "Sort Lines", false, false, false, [](const TextOperations::LineViews& l) {
            return TextOperations::sortedOrder(l, TextOperations::LineSortMode::ascending, "C");
        });
    const double before = ms(start);
    const double total = turnsUntilDone("Sort Lines");
    doc->history().undoBatch();
    settle();
    // The apply step on its own: a replacement of the block by text of the
    // same size, as the sorted result is.
    const std::string text = TextCommandFrame::readText(doc->snapshot().pieces(), {0, blockEnd});
    start = Clock::now();
    frame.applyTextReplacement({0, blockEnd}, text, "Sort Lines");
    const double apply = ms(start);
    fmt::print(
        "Sort Lines: main thread {:.1f} ms before the worker, {:.1f} ms applying; worker and "
        "apply {:.1f} s — {}\n",
        before, apply, total, view.lastMessage);
    doc->history().undoBatch();
    settle();
    // The same replacement prepared as the worker prepares it.
    start = Clock::now();
    auto prepared = document::PreparedEdit::make(doc->snapshot().pieces(),
                                                 doc->localEditGeneration(), {0, blockEnd}, text);
    const double prepare = ms(start);
    start = Clock::now();
    const auto outcome = doc->applyPreparedEdit(prepared, {0, 0});
    fmt::print("Prepared replacement: {:.1f} ms preparing (worker), {:.1f} ms applying{}\n",
               prepare, ms(start), outcome.applied ? "" : " (refused)");
    fmt::print("peak resident: {}\n", bench::procStatus("VmHWM"));
    return 0;
}
