#pragma once
// The files behind fonts, read ahead of their first use.
//
// A font's first glyphs are read from its file by the thread that draws
// them (Qt keeps font engines per thread), while Qt's font database is
// locked. A file that is not in the page cache (a face only one view uses,
// pushed out by a large file read since) then holds that frame for a disk
// read, tens of milliseconds on a busy disk. A view that will draw in a face
// later (a bold row number once a row is selected) reads its file ahead.

#include <QFont>

#include <string>
#include <vector>

namespace tavrin::render {

// Loads fontconfig's configuration (its files parsed, its caches mapped),
// once for the process: a call while another thread loads it waits for that
// load instead of loading a second copy beside it (fontconfig lets two
// first calls each load the whole configuration, and keeps one). The
// launch starts it on a thread of its own; a thread about to use fonts
// before Qt's font database has loaded calls it first.
void loadFontConfiguration();
// Whether that load has ended (on any thread).
bool fontConfigurationLoaded();

// The files fontconfig matches for `fonts` (family, weight, slant), each
// once, in order; none for a font it matches to no file.
std::vector<std::string> fontFilesFor(const std::vector<QFont>& fonts);
// Asks the kernel to read the files of `fonts` into the page cache, on a
// worker: the match and the read-ahead never hold the calling thread or
// Qt's font database.
void readFontFilesAhead(std::vector<QFont> fonts);

}  // namespace tavrin::render
