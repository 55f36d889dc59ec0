#pragma once
// Fixture of the grid tests: a CSV file in a temporary folder opened as a
// real document, its record index built by the real scan (or left empty, as
// while a scan has published nothing), and a grid showing it in a window.

#include <QScrollBar>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "render/EditorTheme.h"

namespace tavrin::csvui {
inline void PrintTo(const CellEdit& e, std::ostream* os) {
    *os << "(" << e.row << "," << e.col << ",\"" << e.value << "\")";
}
inline void PrintTo(const CellRect& r, std::ostream* os) {
    *os << "rows " << r.rows.lo << "-" << r.rows.hi << " cols " << r.cols.lo << "-" << r.cols.hi;
}
inline void PrintTo(const GridCell& c, std::ostream* os) {
    *os << "(" << c.row << "," << c.col << ")";
}
}  // namespace tavrin::csvui

namespace tavrin::test {

class CSVGridTest : public PaneTest {
protected:
    void TearDown() override {
        grids.clear();
        documents.clear();
        PaneTest::TearDown();
    }

    std::shared_ptr<document::TavrinDocument> openDocument(std::string_view bytes,
                                                           const std::string& name = "t.csv") {
        const fs::path path = dir / name;
        writeFile(path, bytes);
        auto opened = document::TavrinDocument::open(
            path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
        if (!opened) {
            ADD_FAILURE() << opened.error().description();
            std::abort();
        }
        documents.push_back(*opened);
        return *opened;
    }

    static std::shared_ptr<csv::CSVRecordIndex> scanIndex(const document::TavrinDocument& doc) {
        auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
        const auto snapshot = doc.snapshot();
        index->setTotalBytes(static_cast<int64_t>(snapshot.totalLength()));
        EXPECT_TRUE(index->scan(snapshot, {}));
        return index;
    }

    csvui::CSVGridView& openGrid(std::string_view bytes, bool build = true,
                                 QSize size = QSize(800, 400)) {
        auto doc = openDocument(bytes);
        auto grid = std::make_unique<csvui::CSVGridView>();
        grid->document = doc;
        grid->recordIndex = build
                                ? scanIndex(*doc)
                                : std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
        grid->resize(size);
        grid->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
        grid->invalidateRows();
        grids.push_back(std::move(grid));
        loop().runPending();
        return *grids.back();
    }

    static QImage grab(csvui::CSVGridView& grid) { return grid.viewport()->grab().toImage(); }

    static QColor withAlpha(QColor c, double a) {
        c.setAlphaF(static_cast<float>(a));
        return c;
    }
    static QColor hintColour() {
        return csvui::CSVGridView::GridColors::fromTheme(render::EditorTheme::current()).hint;
    }

    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    std::vector<std::unique_ptr<csvui::CSVGridView>> grids;
};

}  // namespace tavrin::test
