// gen-corpus: writes deterministic synthetic logs and CSV/TSV tables of an exact size
// for the benchmarks. See bench/README.md.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "CorpusWriter.h"
#include "LogGenerator.h"
#include "SelfCheck.h"
#include "TableGenerator.h"

using namespace tavrin::gencorpus;

namespace {

constexpr uint64_t kDefaultSeed = 1;

void printUsage(FILE* to) {
    fmt::print(to,
               "usage: gen-corpus log|csv|tsv --size SIZE [--seed N] [--output FILE] [--crlf]\n"
               "                  [--threads N] [--quiet]\n"
               "       gen-corpus --self-check\n"
               "\n"
               "Writes a synthetic corpus of exactly SIZE bytes (K, M, G, T are binary\n"
               "multiples: 4G = 4,294,967,296) to FILE or to standard output. The bytes depend\n"
               "only on the kind, seed (default {}), --crlf and SIZE, never on --threads\n"
               "(default: all processors). A larger file starts with the same records as a\n"
               "smaller one of the same seed.\n"
               "\n"
               "Exact size: the file ends at the last whole record that leaves room for one\n"
               "filler record (a DEBUG line 'filler=....' or a table row holding only the next\n"
               "id and a comment of 'x'), sized so the file has exactly SIZE bytes and ends with\n"
               "a line break. Below a few hundred bytes the text is simply cut, ending with a\n"
               "line break.\n"
               "\n"
               "{}\n{}",
               kDefaultSeed, LogGenerator::describe(), TableGenerator::describe());
}

// Reads leading digits, then an optional unit letter in either case, then an optional B or iB. 4G,
// 4GB and 4GiB all give 4 << 30 = 4,294,967,296. A plain byte count takes no suffix, so 100B is
// rejected.
std::optional<uint64_t> parseSize(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Covers text without leading digits, including a minus sign, and numbers beyond 64 bits.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (!suffix.empty()) {
        switch (suffix.front()) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            case 't':
            case 'T':
                shift = 40;
                break;
            default:
                return std::nullopt;
        }
        suffix.remove_prefix(1);
        if (suffix != "" && suffix != "B" && suffix != "iB") return std::nullopt;
    }
    // Checked before shifting, because high bits would be lost silently. For T the limit is
    // UINT64_MAX >> 40 = 16,777,215.
    if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike parseSize, this requires the digits to reach the end of the text, so "12x" is
    // refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Returns the exit status so that main can return the call directly. Status 2 marks a wrong
// command line; failures while running or in the self-check give 1.
int usageError(std::string_view message) {
    fmt::print(stderr, "gen-corpus: {}\n(run gen-corpus --help for usage)\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view kind;
    std::optional<uint64_t> size;
    uint64_t seed = kDefaultSeed;
    std::string output;
    bool crlf = false;
    bool quiet = false;
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the operand and advances i, so the loop does not see it
        // again. It is taken even when it looks like an option: "--output --quiet" names a file
        // "--quiet".
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // Help and the self-check act as soon as they are reached; arguments after them are not
        // looked at.
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else if (arg == "--self-check") {
            return runSelfCheck() ? 0 : 1;
        } else if (arg == "--size") {
            const auto text = value();
            // The assignment is tested for holding a value, not for being nonzero, so a size of 0
            // passes.
            if (!text || !(size = parseSize(*text)))
                return usageError("--size needs a size like 4G");
        } else if (arg == "--seed") {
            const auto text = value();
            const auto number = text ? parseNumber(*text) : std::nullopt;
            if (!number) return usageError("--seed needs a number");
            seed = *number;
        } else if (arg == "--threads") {
            const auto text = value();
            const auto number = text ? parseNumber(*text) : std::nullopt;
            if (!number || *number == 0 || *number > 1024)
                return usageError("--threads needs a number from 1 to 1024");
            threads = static_cast<unsigned>(*number);
        } else if (arg == "--output" || arg == "-o") {
            const auto text = value();
            if (!text || text->empty()) return usageError("--output needs a file name");
            output = *text;
        } else if (arg == "--crlf") {
            crlf = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (kind.empty() && (arg == "log" || arg == "csv" || arg == "tsv")) {
            // Once set, a second kind no longer matches this branch and ends as an unexpected
            // argument.
            kind = arg;
        } else {
            return usageError(fmt::format("unexpected argument '{}'", arg));
        }
    }
    if (kind.empty()) return usageError("name the kind of corpus: log, csv or tsv");
    if (!size) return usageError("--size is required");
    if (crlf && kind == "log") return usageError("--crlf applies to csv and tsv only");

    // From here on only the BlockGenerator interface is used. CSV and TSV share one class and
    // differ in the delimiter, from which it derives its quoting.
    std::unique_ptr<BlockGenerator> generator;
    if (kind == "log")
        generator = std::make_unique<LogGenerator>(seed);
    else
        generator = std::make_unique<TableGenerator>(seed, kind == "csv" ? ',' : '\t', crlf);

    int fd = STDOUT_FILENO;
    if (!output.empty()) {
        // O_TRUNC empties an existing file at once, so this comes after all argument checks; a
        // mistyped command leaves the old file intact.
        fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fmt::print(stderr, "gen-corpus: cannot create {}: {}\n", output, std::strerror(errno));
            return 1;
        }
    } else if (::isatty(STDOUT_FILENO)) {
        // Reached only without --output. Pipes and redirected output pass, since they are not
        // terminals.
        return usageError("refusing to write a corpus to a terminal; use --output FILE");
    }

    const auto start = std::chrono::steady_clock::now();
    FdSink sink(fd);
    const bool ok = CorpusWriter::write(*generator, *size, threads, sink);
    if (!ok) {
        fmt::print(stderr, "gen-corpus: write failed: {}\n", std::strerror(sink.errorNumber()));
        return 1;
    }
    // Some file systems report a delayed write error only on close, so its result decides about
    // success as well. Standard output is left open.
    if (fd != STDOUT_FILENO && ::close(fd) != 0) {
        fmt::print(stderr, "gen-corpus: closing {} failed: {}\n", output, std::strerror(errno));
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet) {
        // The summary goes to stderr because stdout may carry the corpus itself. The rate uses
        // decimal gigabytes while --size is binary: 4G in 2 s shows as 2.15 GB/s.
        fmt::print(stderr, "gen-corpus: {} bytes in {:.2f} s ({:.2f} GB/s, {} threads)\n", *size,
                   seconds, seconds > 0 ? static_cast<double>(*size) / seconds / 1e9 : 0.0,
                   threads);
    }
    return 0;
}
