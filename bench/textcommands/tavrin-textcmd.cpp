// tavrin-textcmd OP FILE [--bytes N] [--phases]: one Text menu operation over
// the first N bytes of FILE (default 256 MiB, cut back to a line start), read
// through the storage layer as the text command frame's worker reads it.
// Prints the time from the snapshot to the finished result and the peak
// resident memory. The editing operations (sorts, dedupe, format-json) then
// prepare the result for the document as the worker does (the removed bytes
// and a copy of the result for the undo entry, the result's line starts) and
// print that time apart. The sorts and dedupe run over views of the lines as
// the frame runs them (the text's copy let go once the order is known, the
// result read from the snapshot again); with --phases they first time the
// split into views and the operation on its own (extra passes, not part of
// the total).
//   OP: sort | sort-desc | sort-numeric | dedupe | format-json | word-count |
//       statistics | sha256 | utf8-scan

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "BenchSupport.h"
#include "document/PreparedEdit.h"
#include "storage/AppendBuffer.h"
#include "storage/HugePages.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "textcommands/TextCommandFrame.h"
#include "textcommands/TextOperations.h"

using namespace tavrin;
namespace ops = textcommands::TextOperations;

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    if (argc < 3) {
        std::fprintf(stderr, "usage: tavrin-textcmd OP FILE [--bytes N]\n");
        return 2;
    }
    const std::string op = argv[1];
    uint64_t limit = 268'435'456;
    bool phases = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) limit = std::stoull(argv[i + 1]);
        if (std::strcmp(argv[i], "--phases") == 0) phases = true;
    }

    auto mapped = storage::MMapWrapper::open(argv[2]);
    if (!mapped) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    auto original =
        std::make_shared<storage::OriginalBuffer>(*mapped, storage::DetectedEncoding::utf8);
    storage::PieceTable table(original, std::make_shared<storage::AppendBuffer>());
    const auto snapshot = table.snapshot();
    uint64_t end = std::min(limit, snapshot.totalLength);
    // Whole lines only: back to the byte after the last LF inside the range.
    if (end < snapshot.totalLength) {
        while (end > 0 && snapshot.byte(end - 1) != uint8_t{'\n'}) --end;
    }
    const storage::ByteRange range{0, end};

    const auto start = bench::SteadyClock::now();
    double uncounted = 0;  // the --phases passes
    std::string summary;
    std::optional<std::string> edited;  // an editing operation's result
    if (op == "utf8-scan") {
        auto bad = snapshot.scanBytes(range);
        summary = bad ? "invalid at " + std::to_string(*bad) : "valid";
    } else if (op == "sha256") {
        // The stored bytes, 4 MiB at a time.
        auto digest = ops::Digest::make(ops::HashAlgorithm::sha256);
        std::string buffer(4 << 20, '\0');
        for (uint64_t at = 0; at < end;) {
            const uint64_t n = std::min<uint64_t>(buffer.size(), end - at);
            snapshot.copyBytes({at, at + n}, reinterpret_cast<uint8_t*>(buffer.data()));
            digest->update(std::string_view(buffer.data(), n));
            at += n;
        }
        summary = digest->hex();
    } else {
        // As the worker reads a target: the refusal's UTF-8 scan, then one
        // copy into huge pages.
        if (snapshot.scanBytes(range)) {
            std::fprintf(stderr, "not valid UTF-8\n");
            return 1;
        }
        std::string text;
        text.resize_and_overwrite(range.count(), [&](char* data, size_t size) {
            storage::adviseHugePages(data, size);
            return snapshot.copyBytes(range, reinterpret_cast<uint8_t*>(data));
        });
        std::printf("read: %.3f s\n", bench::since(start));
        if (op == "word-count") {
            const auto c = ops::countSummary(text);
            summary = std::to_string(c.lines) + " lines " + std::to_string(c.words) + " words " +
                      std::to_string(c.characters) + " characters";
        } else if (op == "statistics") {
            const auto s = ops::statistics(text);
            summary = std::to_string(s.uniqueLines) + " unique lines";
        } else if (op == "format-json") {
            auto out = ops::formatJSON(text, "  ");
            summary = out ? std::to_string(out->size()) + " bytes" : "not valid JSON";
            edited = std::move(out);
        } else {
            ops::LineOrderOperation operation;
            const auto sorted = [](ops::LineSortMode mode) -> ops::LineOrderOperation {
                return [mode](const ops::LineViews& l) { return ops::sortedOrder(l, mode); };
            };
            if (op == "sort")
                operation = sorted(ops::LineSortMode::ascending);
            else if (op == "sort-desc")
                operation = sorted(ops::LineSortMode::descending);
            else if (op == "sort-numeric")
                operation = sorted(ops::LineSortMode::numeric);
            else if (op == "dedupe")
                operation = ops::firstOccurrences;
            else {
                std::fprintf(stderr, "unknown operation %s\n", op.c_str());
                return 2;
            }
            if (phases) {
                const auto passes = bench::SteadyClock::now();
                const auto split = bench::SteadyClock::now();
                const auto lines = ops::lineViews(text, "\n");
                std::printf("split into %zu lines: %.3f s (not counted)\n", lines.size(),
                            bench::since(split));
                const auto ordering = bench::SteadyClock::now();
                const auto order = operation(lines);
                std::printf("order of %zu lines: %.3f s (not counted)\n", order.size(),
                            bench::since(ordering));
                uncounted = bench::since(passes);
            }
            // As the frame runs them on one block: the copy is let go once
            // the order is known and the lines are read from the snapshot.
            const auto transform = bench::SteadyClock::now();
            auto out = ops::reorderLinesRereading(
                std::move(text), "\n", operation, [&](uint64_t offset, std::span<uint8_t> bytes) {
                    const uint64_t from = std::min(offset, end);
                    const uint64_t to = std::min<uint64_t>(from + bytes.size(), end);
                    return snapshot.copyBytes({from, to}, bytes.data());
                });
            std::printf("transform: %.3f s\n", bench::since(transform));
            if (!out) {
                std::fprintf(stderr, "the file lost bytes while it was read\n");
                return 1;
            }
            summary = std::to_string(out->size()) + " bytes";
            edited = std::move(*out);
        }
    }
    double seconds = bench::since(start) - uncounted;
    std::printf("%s over %llu bytes: %.3f s (%s); %s\n", op.c_str(),
                static_cast<unsigned long long>(end), seconds, summary.c_str(),
                bench::procStatus("VmHWM:").c_str());
    if (edited) {
        const auto prepare = bench::SteadyClock::now();
        const auto prepared = document::PreparedEdit::make(snapshot, 0, range, std::move(*edited));
        const double preparing = bench::since(prepare);
        seconds = bench::since(start) - uncounted;
        std::printf(
            "prepared for the document: %.3f s (%zu line starts); worker total %.3f s; %s\n",
            preparing, prepared.insert.relativeLineStarts.size(), seconds,
            bench::procStatus("VmHWM:").c_str());
    }
    return 0;
}
