#pragma once

#include <QMainWindow>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "render/ui/MinimapView.h"
#include "render/ui/PaneDocument.h"

namespace tavrin::app {

// The application's top-level window. Until the editor window exists it
// shows one document read-only in a text pane, or nothing.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens a file read-only and shows it; the error text when it cannot be
    // opened (the window then stays empty).
    std::optional<std::string> showDocument(const std::filesystem::path& path);

    render::PaneDocument* paneDocument() const { return pane_.get(); }
    // The overview strip right of the pane (hidden when the settings or the
    // document's size say so), or none without a document.
    render::MinimapView* minimap() const { return minimap_; }

private:
    std::unique_ptr<render::PaneDocument> pane_;
    QPointer<render::MinimapView> minimap_;
};

// Sets a fresh pane's renderer inputs the way the editor window does: the
// syntax language (by extension, else a log sniffed from the first 4,096
// bytes of a txt or extension-less file), keyword-only colouring above
// 50 MiB, the log severity rules, the marker store, the tab width, the
// invisibles setting and soft wrapping.
void configurePane(render::PaneDocument& pane, const std::filesystem::path& path);

}  // namespace tavrin::app
