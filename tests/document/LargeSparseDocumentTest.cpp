#include <fcntl.h>
#include <unistd.h>

#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using testing::DocumentTest;

constexpr uint64_t kFourGiB = 4'294'967'296;

class LargeSparseDocumentTest : public DocumentTest {};

void writeAt(int fd, uint64_t at, std::string_view bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
}

// A file past 4 GiB, mostly a hole, with a few lines at its start, middle and end.
TEST_F(LargeSparseDocumentTest, EditsPastFourGiBUndoBackToTheFile) {
    const fs::path path = dir / "huge.log";
    const uint64_t size = kFourGiB + 65'536;
    const uint64_t middle = kFourGiB / 2;
    const uint64_t endLine = size - 16;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        writeAt(fd, 0, "first line\n");
        writeAt(fd, middle, "\nmiddle line\n");
        writeAt(fd, endLine, "\nthe last line\n");
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    // Offsets are whole-file offsets in every mode; a slice only bounds what
    // the line index scans, which keeps this test off the 4 GiB hole.
    auto openSlice = [&](uint64_t start, uint64_t end) {
        auto made = TavrinDocument::open(path, LargeFileOpenMode::windowedSlice(start, end),
                                         storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made) << (made ? "" : made.error().description());
        auto doc = *made;
        opened.push_back(doc);
        buildIndex(*doc);
        return doc;
    };

    // Start, middle and end, undone again.
    auto doc = openSlice(0, 4096);
    EXPECT_TRUE(doc->degradedPolicy.isDegraded);
    EXPECT_FALSE(doc->degradedPolicy.minimapEnabled);
    std::vector<std::pair<uint64_t, int64_t>> applied;
    doc->onEditApplied = [&](uint64_t start, uint64_t, uint64_t, int64_t change) {
        applied.push_back({start, change});
    };
    const uint64_t farEnd = endLine + 5;  // "last" in "the last line", past 4 GiB
    auto atEnd = doc->applyEdit({farEnd, farEnd + 4}, "LAST\n", {farEnd, farEnd});
    EXPECT_EQ(atEnd.caret, farEnd + 5);
    EXPECT_EQ(atEnd.netByteDelta, 1);
    EXPECT_TRUE(
        doc->applyEdit({middle + 1, middle + 7}, "MIDDLE", {middle + 1, middle + 1}).applied);
    EXPECT_TRUE(doc->applyEdit({0, 5}, "1st\n", {0, 0}).applied);
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0], (std::pair<uint64_t, int64_t>{farEnd, 1}));
    EXPECT_GT(applied[0].first, kFourGiB);

    auto snap = doc->pieceTable->snapshot();
    EXPECT_EQ(snap.totalLength, size);  // -1 at the start, +1 at the end
    auto readString = [&](uint64_t from, uint64_t count) {
        auto got = snap.bytes({from, from + count});
        return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(readString(0, 10), "1st\n line\n");
    EXPECT_EQ(readString(middle - 1, 13), "\nMIDDLE line\n");
    EXPECT_EQ(readString(endLine - 1, 16), "\nthe LAST\n line\n");

    while (doc->undoBatch()) {
    }
    snap = doc->pieceTable->snapshot();
    ASSERT_EQ(snap.totalLength, size);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t at : {uint64_t{0}, middle - 8, endLine - 8, size - 16}) {
        std::vector<uint8_t> fromFile(16);
        ASSERT_EQ(::pread(fd, fromFile.data(), 16, static_cast<off_t>(at)), 16);
        EXPECT_EQ(snap.bytes({at, at + 16}), fromFile) << "at " << at;
    }
    ::close(fd);

    // Line starts past 4 GiB: a slice over the file's end.
    auto end = openSlice(endLine - 100, size);
    auto index = end->lineIndex->snapshot();
    ASSERT_EQ(index.lineCount(), 3);  // inside the hole, "the last line", the final NUL
    EXPECT_EQ(index.lineStart(1), endLine + 1);
    end->applyEdit({farEnd, farEnd + 4}, "LAST\n", {farEnd, farEnd});
    index = end->lineIndex->snapshot();
    ASSERT_EQ(index.lineCount(), 4);
    EXPECT_EQ(index.lineStart(2), farEnd + 5);
    EXPECT_EQ(index.line(farEnd + 6), 2);
    EXPECT_GT(*index.lineStart(3), kFourGiB + 65'000);
    EXPECT_TRUE(end->undoBatch());
    EXPECT_EQ(lineStarts(*end).size(), 3u);
    EXPECT_EQ(end->lineIndex->snapshot().lineStart(2), endLine + 15);
}

}  // namespace
}  // namespace tavrin::document
