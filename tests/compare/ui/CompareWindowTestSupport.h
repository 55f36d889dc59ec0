#pragma once
// Compare windows on real documents and files, offscreen: a host that knows
// the test's open documents, a presenter that records alerts and answers
// the save panel, a status line that records its messages.

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

#include <map>

#include "UiTestSupport.h"
#include "compare/CompareTestSupport.h"
#include "compare/ui/DiffWindowController.h"

namespace tavrin::compare::testing {

class TestHost final : public ui::CompareHost {
public:
    std::map<fs::path, std::shared_ptr<document::TavrinDocument>> documents;
    std::vector<document::TavrinDocument*> edited;

    std::shared_ptr<document::TavrinDocument> openDocument(const fs::path& url) override {
        auto it = documents.find(fs::absolute(url).lexically_normal());
        return it == documents.end() ? nullptr : it->second;
    }
    void documentEdited(document::TavrinDocument& document) override {
        edited.push_back(&document);
    }
};

class TestPresenter final : public ui::ComparePresenter {
public:
    struct Warning {
        QString message;
        QString informative;
    };
    std::vector<Warning> warnings;
    int beeps = 0;
    int panels = 0;
    QString proposedName;
    // The answer of the save panel (none: cancelled).
    std::optional<fs::path> saveAnswer;

    void warn(QWidget*, const QString& message, const QString& informative) override {
        warnings.push_back({message, informative});
    }
    void chooseSaveFile(QWidget*, const QString& name,
                        std::function<void(std::optional<fs::path>)> done) override {
        ++panels;
        proposedName = name;
        done(saveAnswer);
    }
    void beep() override { ++beeps; }
};

class TestStatus final : public ui::HostStatus {
public:
    std::vector<QString> shown;
    QString message;
    bool persistent = false;
    void showMessage(const QString& text, bool isPersistent, double) override {
        shown.push_back(text);
        message = text;
        persistent = isPersistent;
    }
    void clearMessage() override { message.clear(); }
};

class CompareWindowTest : public CompareTest {
protected:
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<TestPresenter> presenter = std::make_shared<TestPresenter>();
    TestStatus status;

    void SetUp() override {
        CompareTest::SetUp();
        test::uiApplication();
        ui::setCompareHost(host);
        ui::setComparePresenter(presenter);
    }
    void TearDown() override {
        auto open = ui::DiffWindowController::openControllers();
        for (auto* controller : open) controller->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ui::setCompareHost(nullptr);
        ui::setComparePresenter(nullptr);
        CompareTest::TearDown();
    }

    // Opens a document on a new file `name` holding `text`, index built.
    std::shared_ptr<document::TavrinDocument> openNamed(
        std::string_view name, std::string_view bytes,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        const fs::path path = file(name, bytes);
        auto made = document::TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
        EXPECT_TRUE(made);
        if (!made) return nullptr;
        opened.push_back(*made);
        buildIndex(**made);
        return *made;
    }
    // The document counts as open in an editor window.
    void showInEditor(const std::shared_ptr<document::TavrinDocument>& doc) {
        host->documents[fs::absolute(doc->url()).lexically_normal()] = doc;
    }

    // Waits until the controller is idle. A comparison that runs into its
    // budget takes tens of seconds in a sanitizer build: a generous limit.
    void settle(ui::DiffWindowController& controller) {
        ASSERT_TRUE(loop().runUntil([&] { return !controller.computeInFlight(); }, 180));
        loop().runPending();
    }
    // Presents a comparison and waits for its first result.
    ui::DiffWindowController& present(const std::shared_ptr<document::TavrinDocument>& left,
                                      const fs::path& rightURL) {
        const size_t before = ui::DiffWindowController::openControllers().size();
        ui::DiffWindowController::present(left, rightURL, &status);
        EXPECT_TRUE(loop().runUntil(
            [&] { return ui::DiffWindowController::openControllers().size() > before; }));
        auto& controller = *ui::DiffWindowController::openControllers().back();
        settle(controller);
        return controller;
    }
    static std::string bytesOf(const document::TavrinDocument& doc) { return text(doc); }
};

}  // namespace tavrin::compare::testing

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
