#pragma once
// The floating Jobs panel: the running jobs of the registry with their
// progress, Cancel for the selected one, and the latest summaries. It
// refreshes on "TavrinJobsChanged" while it is visible.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

#include "app/JobRegistry.h"
#include "platform/OwnerToken.h"

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

namespace tavrin::app {

class JobsPanelController final : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 300;
    static constexpr int kMinimumWidth = 360;
    static constexpr int kMinimumHeight = 220;
    static constexpr const char* kEmptyText =
        "No jobs running.\nLong saves, sorts, and extracts report their progress here.";

    explicit JobsPanelController(std::shared_ptr<JobRegistry> registry);
    ~JobsPanelController() override;

    // Refreshes, takes the editor theme's look and comes forward.
    // Above `owner`'s window (else the active one).
    void show(QWidget* owner = nullptr);
    void refresh();
    void cancelClicked();
    void updateCancelButton();

    QWidget* window() const { return window_.data(); }
    QListWidget* tableView() const { return tableView_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* summariesLabel() const { return summariesLabel_; }
    QLabel* emptyLabel() const { return emptyLabel_; }

private:
    std::shared_ptr<JobRegistry> registry_;
    QPointer<QWidget> window_;
    QListWidget* tableView_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* summariesLabel_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    uint64_t observer_ = 0;
    bool placed_ = false;
    // Notifications that come after the panel has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
