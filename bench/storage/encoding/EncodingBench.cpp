// Transcoding and detection figures on large files.
//
//   bench_storage_encoding [--log PATH] [--detect PATH] [--work DIR] [--runs N]
//
// --log     a UTF-8 log (default /work/corpus/log-1g.log); the UTF-16LE form
//           of its first 512 MiB (about 1 GiB) is made with iconv into
//           /work/corpus/log-utf16le-1g.log when missing.
// --detect  a large file for detection (default /work/corpus/log-4g.log).
// --work    folder for outputs and the scratch folder (default
//           /work/corpus/.encoding-bench); emptied at the end.
//
// For each run, in one process and side by side: our working copy
// (UTF-16LE → UTF-8) and write-back (UTF-8 → UTF-16LE, including its fsync
// and atomic replace), then iconv the same both ways (without and with a
// final fsync). Throughput is source bytes per second (decimal MB).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/EncodingDetector.h"
#include "storage/Transcoder.h"

namespace fs = std::filesystem;
using namespace tavrin::storage;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double mbPerSecond(uint64_t bytes, double secs) {
    return static_cast<double>(bytes) / 1e6 / secs;
}

int run(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    return rc;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

class CountingHandle final : public FileDetectionReadHandle {
public:
    using FileDetectionReadHandle::FileDetectionReadHandle;
    std::optional<size_t> read(std::span<uint8_t> into) override {
        auto n = FileDetectionReadHandle::read(into);
        if (n) bytesRead += *n;
        return n;
    }
    uint64_t bytesRead = 0;
};

void benchDetection(const fs::path& file) {
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    if (ec) {
        std::printf("detection: %s missing, skipped\n", file.c_str());
        return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto start = Clock::now();
    std::vector<uint8_t> head(EncodingDetector::kSampleLimit);
    ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    auto detection = EncodingDetector::detect(head, size, true);
    CountingHandle handle(fd);
    auto result = EncodingDetector::refineASCIIHead(detection.result, size, handle);
    double secs = seconds(start);
    ::close(fd);
    std::printf(
        "detection of %s (%.2f GiB): %s at %.2f, %.3f ms, read %zu head + %llu window bytes\n",
        file.filename().c_str(), static_cast<double>(size) / (1 << 30),
        std::string(toRaw(result.encoding)).c_str(), result.confidence, secs * 1e3, head.size(),
        static_cast<unsigned long long>(handle.bytesRead));
}

// A sparse file of `size` bytes whose head and detection windows hold ASCII
// log lines: detection must read the windows, and nothing else.
fs::path makeASCIIHeadFile(const fs::path& folder, uint64_t size) {
    fs::path file = folder / "ascii-head-4g.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return file;
    std::string text;
    while (text.size() < EncodingDetector::kSampleLimit) {
        text += "2026-01-01T00:00:00.130Z INFO  [worker-11] request done status=200 took=12ms\n";
    }
    auto put = [&](uint64_t offset, size_t length) {
        ssize_t ignored =
            ::pwrite(fd, text.data(), std::min(length, text.size()), static_cast<off_t>(offset));
        (void)ignored;
    };
    put(0, EncodingDetector::kSampleLimit);
    for (uint64_t offset : EncodingDetector::windowOffsets(size))
        put(offset, EncodingDetector::kWindowBytes);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::perror("ftruncate");
    ::close(fd);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path log = "/work/corpus/log-1g.log";
    fs::path detectFile = "/work/corpus/log-4g.log";
    fs::path work = "/work/corpus/.encoding-bench";
    int runs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--log")
            log = argv[i + 1];
        else if (flag == "--detect")
            detectFile = argv[i + 1];
        else if (flag == "--work")
            work = argv[i + 1];
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    fs::create_directories(work);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);

    benchDetection(detectFile);
    benchDetection(makeASCIIHeadFile(work, 4ull << 30));

    fs::path utf16 = log.parent_path() / "log-utf16le-1g.log";
    if (!fs::exists(utf16)) {
        if (!fs::exists(log)) {
            std::fprintf(stderr, "%s missing\n", log.c_str());
            return 1;
        }
        // -c drops the corpus's deliberately broken UTF-8 bytes.
        run("head -c 536870912 " + quoted(log) + " | iconv -c -f UTF-8 -t UTF-16LE > " +
            quoted(utf16) + ".part; mv " + quoted(utf16) + ".part " + quoted(utf16));
    }
    const uint64_t utf16Size = fs::file_size(utf16);
    std::printf("source %s: %llu bytes UTF-16LE\n", utf16.c_str(),
                static_cast<unsigned long long>(utf16Size));

    for (int r = 1; r <= runs; ++r) {
        auto start = Clock::now();
        auto copy = Transcoder::makeUTF8WorkingCopy(utf16, DetectedEncoding::utf16LE);
        double toUTF8 = seconds(start);
        if (!copy) {
            std::fprintf(stderr, "working copy failed: %s\n", copy.error().description().c_str());
            return 1;
        }
        const uint64_t utf8Size = fs::file_size(copy->url);
        fs::path back = work / "back.utf16le";
        start = Clock::now();
        auto written = Transcoder::writeBack(copy->url, back, DetectedEncoding::utf16LE);
        double toUTF16 = seconds(start);
        if (!written) {
            std::fprintf(stderr, "write-back failed: %s\n", written.error().description().c_str());
            return 1;
        }
        // Write-back puts a mark in front; the rest must be the source.
        bool same = run("tail -c +3 " + quoted(back) + " | cmp -s - " + quoted(utf16)) == 0;

        fs::path iconvUTF8 = work / "iconv.utf8";
        fs::path iconvUTF16 = work / "iconv.utf16le";
        start = Clock::now();
        run("iconv -f UTF-16LE -t UTF-8 " + quoted(utf16) + " > " + quoted(iconvUTF8));
        double iconvToUTF8 = seconds(start);
        start = Clock::now();
        run("iconv -f UTF-8 -t UTF-16LE " + quoted(iconvUTF8) + " > " + quoted(iconvUTF16));
        double iconvToUTF16 = seconds(start);
        start = Clock::now();
        run("sync " + quoted(iconvUTF16));
        double iconvSync = seconds(start);

        std::printf("run %d\n", r);
        std::printf("  Tavrin UTF-16LE -> UTF-8 working copy: %7.3f s  %8.1f MB/s\n", toUTF8,
                    mbPerSecond(utf16Size, toUTF8));
        std::printf("  iconv  UTF-16LE -> UTF-8             : %7.3f s  %8.1f MB/s\n", iconvToUTF8,
                    mbPerSecond(utf16Size, iconvToUTF8));
        std::printf(
            "  Tavrin UTF-8 -> UTF-16LE write-back  : %7.3f s  %8.1f MB/s (with fsync + "
            "rename)%s\n",
            toUTF16, mbPerSecond(utf8Size, toUTF16), same ? "" : "  OUTPUT DIFFERS");
        std::printf(
            "  iconv  UTF-8 -> UTF-16LE             : %7.3f s  %8.1f MB/s (+ %.3f s fsync)\n",
            iconvToUTF16, mbPerSecond(utf8Size, iconvToUTF16), iconvSync);
        std::printf(
            "  round trip: Tavrin %.1f MB/s, iconv %.1f MB/s (iconv with fsync %.1f MB/s)\n",
            mbPerSecond(utf16Size + utf8Size, toUTF8 + toUTF16),
            mbPerSecond(utf16Size + utf8Size, iconvToUTF8 + iconvToUTF16),
            mbPerSecond(utf16Size + utf8Size, iconvToUTF8 + iconvToUTF16 + iconvSync));
        fs::remove(copy->url);
        fs::remove(back);
        fs::remove(iconvUTF8);
        fs::remove(iconvUTF16);
    }
    fs::remove_all(work);
    return 0;
}
