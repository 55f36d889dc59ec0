// Timed measurements of the text interaction on the corpus:
//   editor_bench [--doc FILE] [--only NAME]
// Default: $TAVRIN_CORPUS_DIR (or /work/corpus)/log-4g.log, fully indexed.
// NAME: typing, column, occurrence, expand, clipboard.
// 1. 1,000 carets (one per line around the middle) typing a character: per
//    keystroke median, p99 and max over 50 keystrokes, and the undo of one.
// 2. A 1,000-row column selection (rows of the middle): median and max.
// 3. Select Next Occurrence of a needle that occurs nowhere else: the search
//    spends its 64 MiB budget.
// 4. Expand Selection from a caret in the middle to the whole document.
// 5. Copy of 100 MiB and paste of 100 MiB at a caret: time and peak memory.
// Run with the page cache warm; the figures are noisy on a shared machine.

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "document/TavrinDocument.h"
#include "editor/TextInteraction.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"

using namespace tavrin;
using namespace tavrin::editor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::corpus;
using bench::procStatus;
using bench::since;

namespace {

// Drives one TextInteraction over a large file and times its calls with the steady clock, while
// the document runs on a manual clock and a main loop that main pumps by hand. The geometry
// classes supply fixed cell sizes, so the interaction needs no real text layout. main opens the
// file and waits for a complete line index before the first phase. The phases share the document
// and run in a fixed order on whatever text the earlier ones left, so byte offsets are looked up
// afresh, while the middle line number is computed once.
constexpr double kDigit = 8;
constexpr double kRowHeight = 16;

// Maps between x and byte offset by plain arithmetic on cells 8 wide, so layout adds almost
// nothing to the measured times. Both directions clamp to the line length, which excludes the line
// break.
class MonospaceLine final : public LineGeometry {
public:
    explicit MonospaceLine(uint64_t length) : length_(length) {}
    uint64_t byteOffset(double atX) const override {
        // Rounds to the nearest cell edge: x = 27 gives 3.375 and so byte 3, x = 29 gives 3.625
        // and so byte 4. The lower clamp must come before the cast, because converting a negative
        // double to an unsigned type is undefined.
        return std::min(length_, static_cast<uint64_t>(std::max(0.0, std::round(atX / kDigit))));
    }
    double xForByte(uint64_t b) const override {
        return kDigit * static_cast<double>(std::min(b, length_));
    }

private:
    uint64_t length_;
};

// Unwrapped rows, one per line, every byte one digit wide.
class BenchGeometry final : public PaneGeometry {
public:
    explicit BenchGeometry(document::TavrinDocument& doc) : doc_(doc) {}
    double lineHeight() const override { return kRowHeight; }
    double digitWidth() const override { return kDigit; }
    double gutterWidth(const storage::LineIndexSnapshot&) const override { return 60; }
    int64_t rowCount(const storage::LineIndexSnapshot& lines) const override {
        return lines.lineCount();
    }
    // Row and line numbers are identical here, since nothing wraps or folds. Only negative rows
    // are refused; the upper bound is not checked.
    std::optional<int64_t> lineForRow(int64_t row) const override {
        return row >= 0 ? std::optional(row) : std::nullopt;
    }
    std::optional<PaneRowInfo> rowInfo(int64_t row) const override { return PaneRowInfo{row, 0}; }
    std::optional<int64_t> firstRow(int64_t line) const override { return line; }
    bool isWrapping() const override { return false; }
    std::shared_ptr<const WrappedLineGeometry> wrapLayout(
        int64_t, const storage::LineIndexSnapshot&, const storage::PieceTableSnapshot&) override {
        return nullptr;
    }
    // Measures the line from the index on each call and keeps no cache. Returns null when the
    // index has no start for the line.
    std::shared_ptr<const LineGeometry> lineLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) override {
        auto start = lines.lineStart(line);
        if (!start) return nullptr;
        // Without a known end in the index, the line is taken to run to the end of the document.
        const uint64_t end = lines.lineEnd(line).value_or(pieces.totalLength);
        uint64_t length = end - *start;
        // Strips the line feed first and then a carriage return before it, so "ab\r\n" goes from 4
        // to 3 to 2. The length checks keep an empty line from reading the byte before its start.
        if (length > 0 && pieces.byte(end - 1) == '\n') --length;
        if (length > 0 && pieces.byte(*start + length - 1) == '\r') --length;
        return std::make_shared<MonospaceLine>(length);
    }
    const storage::LineProjection* foldProjection() const override { return nullptr; }
    const search::FilterProjection* filterProjection() const override { return nullptr; }
    int64_t tabWidthColumns() const override { return 4; }
    std::optional<std::string> syntaxLanguageIdentifier() const override { return std::nullopt; }

private:
    document::TavrinDocument& doc_;
};

struct Stats {
    double median = 0, p99 = 0, max = 0;
};

// Takes the values by copy, so sorting leaves the caller's vector in the order of measurement; the
// first key and the expand steps are printed from it later. An empty input gives zeros.
Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Stats s;
    if (values.empty()) return s;
    s.median = values[values.size() / 2];
    // With 50 values the index is 50 * 99 / 100 = 49, the last one, so p99 equals the maximum. The
    // two can differ only above 100 values.
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    s.max = values.back();
    return s;
}

void warm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last, partial read sets the fail state but still reports a count, so the loop goes on
    // once more and stops when a read delivers nothing. A file that cannot be opened ends it at
    // once.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

double ms(Clock::time_point start) {
    return since(start) * 1000;
}

// Processor time of the calling thread in milliseconds: on a busy machine it
// shows what a step costs apart from waiting for a processor.
double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Joins both fields in milliseconds: 2 s and 500,000,000 ns give 2000 + 500 = 2500.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    std::string path = corpus("log-4g.log");
    std::string only;
    // Reads flags in pairs. A last flag without a value is ignored, and an unknown flag is skipped
    // together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--doc") path = argv[i + 1];
        if (flag == "--only") only = argv[i + 1];
    }
    auto want = [&](const char* name) { return only.empty() || only == name; };
    // The loop and the platform clock share this one manual clock. The timings do not use it; they
    // come from std::chrono::steady_clock and so show real time.
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);
    // Edits may restart or fold the line index; every phase starts on a
    // complete index.
    std::shared_ptr<document::TavrinDocument> opened;
    // Call only after opened is set, since the lambda reads it by reference. The first runPending
    // lets work queued by an edit start before completeness is tested, and the last one runs what
    // the finished index has queued.
    auto settle = [&] {
        loop->runPending();
        loop->runUntil([&] { return opened->snapshot().lines().isComplete; }, 600);
        loop->runPending();
    };

    // Comes before the index build, so that its time does not include first reads from the disk.
    warm(path);
    auto made =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        return 1;
    }
    auto doc = *made;
    opened = doc;
    auto t = Clock::now();
    bool done = false;
    // done latches: once a complete snapshot has been reported, a later incomplete one cannot
    // reset it. The callback runs while the loop below is pumped.
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    if (!loop->runUntil([&] { return done; }, 600)) {
        fmt::print(stderr, "index build did not finish\n");
        return 1;
    }
    const auto lines = doc->snapshot().lines();
    const int64_t lineCount = lines.lineCount();
    fmt::print("{}: {} bytes, {} lines, indexed in {:.2f} s\n", fs::path(path).filename().string(),
               doc->length(), lineCount, since(t));

    auto interaction = TextInteraction::make(*doc);
    auto geometry = std::make_shared<BenchGeometry>(*doc);
    interaction->renderer = geometry;
    interaction->editGuard().giantGateDecisionForBench = [] { return true; };
    // Stays fixed for all phases, although edits may change the line count.
    const int64_t middle = lineCount / 2;

    if (want("typing")) {
        std::vector<Selection> carets;
        for (int64_t i = 0; i < 1000; ++i) {
            // The step of 997 lines spreads the carets out. The largest offset is 999 * 997 =
            // 996,003, below the modulus, so no two carets share a line and they come in ascending
            // order. The document needs that many lines after the middle.
            const uint64_t s = *doc->snapshot().lines().lineStart(middle + i * 997 % 1000000);
            carets.push_back({s + 3, s + 3});
        }
        interaction->setSelections(carets, 0);
        std::vector<double> keys;
        std::vector<double> keysCpu;
        for (int k = 0; k < 50; ++k) {
            auto start = Clock::now();
            const double cpu = threadCpuMs();
            interaction->insert("x");
            keys.push_back(ms(start));
            keysCpu.push_back(threadCpuMs() - cpu);
        }
        const Stats s = stats(keys);
        const Stats c = stats(keysCpu);
        auto start = Clock::now();
        doc->history().undoBatch();
        const double undo = ms(start);
        fmt::print(
            "1,000 carets typing: median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms per key (first "
            "key {:.2f} ms); undo of one key {:.2f} ms ({} cursors)\n",
            s.median, s.p99, s.max, keys.front(), undo, interaction->cursorCount());
        fmt::print("  (thread cpu): median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms per key\n",
                   c.median, c.p99, c.max);
        // A row for bench/ui/frames.sh: the key's main-thread time (no frame).
        fmt::print(
            "FRAMEROW\t1,000 carets, a typed key (main thread), {}\t{:.2f}\t{:.2f}\t{:.2f}\t"
            "p99<16\tn={}\n",
            fs::path(path).filename().string(), s.median, s.p99, s.max, keys.size());
        settle();
    }

    if (want("column")) {
        std::vector<double> times;
        for (int k = 0; k < 20; ++k) {
            // Moves the rectangle down 5,000 rows per round, so each 1,000-row selection covers
            // lines the earlier rounds did not; the last starts 95,000 rows below the middle.
            const double top = kRowHeight * static_cast<double>(middle + k * 5000);
            auto start = Clock::now();
            // In x the rectangle runs from 148 to 308, which is 160 or 20 cells. In y it starts 1
            // inside the first row and ends halfway down the thousandth, so rows 0 to 999 are
            // covered.
            interaction->mouse().setColumnSelection(
                {60 + 8 + 10 * kDigit, top + 1}, {60 + 8 + 30 * kDigit, top + 999.5 * kRowHeight});
            times.push_back(ms(start));
        }
        const Stats s = stats(times);
        fmt::print("1,000-row column selection: median {:.2f} ms, max {:.2f} ms ({} cursors)\n",
                   s.median, s.max, interaction->cursorCount());
        interaction->clearSecondarySelections();
    }

    if (want("occurrence")) {
        const uint64_t at = *doc->snapshot().lines().lineStart(middle);
        interaction->clearSecondarySelections();
        interaction->setSelection({at, at}, true);
        // The needle is 20 bytes long, and the selection below relies on that number. Change both
        // together.
        interaction->insert("QQZXWV_unique_needle");
        interaction->setSelection({at, at + 20}, true);
        std::vector<double> times;
        int code = 0;
        for (int k = 0; k < 5; ++k) {
            auto start = Clock::now();
            code = interaction->smartSelector().addNextOccurrence();
            times.push_back(ms(start));
        }
        const Stats s = stats(times);
        fmt::print(
            "next occurrence over its 64 MiB budget: median {:.1f} ms, max {:.1f} ms (code {})\n",
            s.median, s.max, code);
        // Takes the needle out again, so that the later phases work on the text as it was before
        // this one.
        doc->history().undoBatch();
        settle();
    }

    if (want("expand")) {
        const uint64_t at = *doc->snapshot().lines().lineStart(middle) + 10;
        interaction->clearSecondarySelections();
        interaction->setSelection({at, at}, true);
        std::vector<double> times;
        // Stops when a call leaves the selection unchanged. That last call is timed too, so three
        // growing steps and one without effect are printed as 4 steps.
        for (int k = 0; k < 12; ++k) {
            const Selection before = interaction->selection;
            auto start = Clock::now();
            interaction->smartSelector().expandSelection();
            times.push_back(ms(start));
            if (interaction->selection == before) break;
        }
        const Stats s = stats(times);
        std::string steps;
        for (double v : times) steps += fmt::format(" {:.1f}", v);
        fmt::print("expand selection ({} steps): median {:.2f} ms, max {:.2f} ms; each:{} ms\n",
                   times.size(), s.median, s.max, steps);
    }

    if (want("clipboard")) {
        // 100 * 1024 * 1024 bytes. The document must hold at least this much after the start of
        // the middle line.
        constexpr uint64_t kSize = 104'857'600;
        const uint64_t at = *doc->snapshot().lines().lineStart(middle);
        interaction->clearSecondarySelections();
        interaction->setSelection({at, at + kSize}, true);
        // VmHWM is the peak resident size of the process and does not fall when memory is
        // released. This first figure is therefore the baseline, and only growth beyond it belongs
        // to the copy or the paste.
        fmt::print("before copy: {}\n", procStatus("VmHWM:"));
        auto start = Clock::now();
        interaction->clipboardTransfer().copy();
        // Taken before the peak is read, so that reading the process status is not part of the
        // copy time.
        const double copied = ms(start);
        const std::string copyPeak = procStatus("VmHWM:");
        fmt::print("copy of 100 MiB: {:.0f} ms, {}\n", copied, copyPeak);
        // Collapses the selection to a caret, so the paste inserts text and does not replace the
        // copied range.
        interaction->setSelection({at, at}, true);
        start = Clock::now();
        interaction->clipboardTransfer().paste();
        const double pasted = ms(start);
        fmt::print("paste of 100 MiB: {:.0f} ms, {}, document now {} bytes\n", pasted,
                   procStatus("VmHWM:"), doc->length());
        start = Clock::now();
        doc->history().undoBatch();
        fmt::print("undo of the paste: {:.0f} ms\n", ms(start));
    }
    doc->tearDown();
    // Runs callbacks still queued after the teardown while the locals they may refer to are alive.
    loop->runPending();
    return 0;
}
