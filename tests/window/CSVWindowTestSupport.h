#pragma once

// The shared base of the CSV window tests: a window on a CSV file in CSV
// mode with its record index built, the waits those tests share, and a place
// for derived files (streams, extracts, counts) with the documents they open
// and the modes of the documents they came from.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WindowTestSupport.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVTableWriter.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {

class CSVWindowTest : public WindowTest {
protected:
    void TearDown() override {
        window::CSVTableWriter::derivedFolder() = nullptr;
        window::CSVTableWriter::derivedStamp() = nullptr;
        WindowTest::TearDown();
    }

    // Derived files go to dir/derived under a fixed stamp; the documents the
    // window opens for them are recorded in `opened`.
    void captureDerivedFiles(std::string stamp) {
        fs::create_directories(dir / "derived");
        window::CSVTableWriter::derivedFolder() = [this] { return std::optional(dir / "derived"); };
        window::CSVTableWriter::derivedStamp() = [stamp = std::move(stamp)] { return stamp; };
        host->onOpenExport = [this](const fs::path& path, const std::string& title,
                                    const document::LargeFileOpenMode& sourceMode) {
            opened.emplace_back(path, title);
            openedFrom.push_back(sourceMode);
        };
    }

    window::EditorWindowController& openCSV(
        const std::string& name, std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        auto& controller = open(name, text, mode);
        waitForCSVIndex(controller);
        return controller;
    }
    // Runs the loop until the record index is complete and current.
    void waitForCSVIndex(window::EditorWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            const auto& mode = controller.csvMode();
            return mode.index() && mode.index()->isComplete() &&
                   controller.csvIndexIsCurrent(false);
        })) << label(controller);
        loop().runPending();
    }
    // Runs the loop until the status line reads `text`.
    void waitForLabel(window::EditorWindowController& controller, const std::string& text) {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return label(controller) == text;
        })) << label(controller);
    }

    std::vector<std::pair<fs::path, std::string>> opened;
    // The open mode of the document each one came from.
    std::vector<document::LargeFileOpenMode> openedFrom;
};

}  // namespace tavrin::test
