/*
 * Shows the registry's jobs in a small tool window and lets the selected one be cancelled. The
 * constructor builds the widgets and subscribes to the registry's change notification; a visible
 * window is then rebuilt from the registry on each post, while a hidden one waits for show, which
 * refreshes first. Rows carry no job identity: row N of the list stands for job N of the registry,
 * so the Cancel code reads the current row and checks it against the job list. Cancelling goes
 * through the token, whose end posts a change and leads back to refresh.
 */
#include "app/JobsPanelController.h"

#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/NotificationCenter.h"
#include "render/EditorTheme.h"
#include "render/ui/EscapeToClose.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/WindowStacking.h"

namespace tavrin::app {

JobsPanelController::JobsPanelController(std::shared_ptr<JobRegistry> registry)
    : registry_(std::move(registry)) {
    window_ = new QWidget(nullptr, Qt::Tool);
    window_->setWindowTitle(QStringLiteral("Jobs"));
    render::EscapeToClose::install(window_);

    tableView_ = new QListWidget(window_);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setMinimumSize(kMinimumWidth - 24, 120);
    // Created after the list, so it stacks above it in the grid cell they share.
    emptyLabel_ = new QLabel(QString::fromUtf8(kEmptyText), window_);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setWordWrap(true);
    // Lets clicks on the message reach the list beneath.
    emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont emptyFont = emptyLabel_->font();
    emptyFont.setPointSizeF(render::uiPointSize(12));
    emptyLabel_->setFont(emptyFont);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), window_);
    cancelButton_->setEnabled(false);
    cancelButton_->setFocusPolicy(Qt::TabFocus);
    summariesLabel_ = new QLabel(window_);
    summariesLabel_->setWordWrap(true);
    QFont small = summariesLabel_->font();
    small.setPointSizeF(render::uiPointSize(11));
    summariesLabel_->setFont(small);

    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* table = new QGridLayout();
    // The empty label lies over the list, centred, narrower by 48 points.
    table->addWidget(tableView_, 0, 0);
    table->addWidget(emptyLabel_, 0, 0, Qt::AlignCenter);
    emptyLabel_->setMaximumWidth(kWidth - 24 - 48);
    layout->addLayout(table, 1);
    layout->addWidget(cancelButton_, 0, Qt::AlignLeft);
    layout->addWidget(summariesLabel_);

    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelClicked(); });
    connect(tableView_, &QListWidget::currentRowChanged, this, [this] { updateCancelButton(); });
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        JobRegistry::kJobsChanged, alive_.guard([this](const platform::Notification&) {
            // window_ is a QPointer and turns null if the window is destroyed before the
            // controller.
            if (window_ && window_->isVisible()) refresh();
        }));
}

JobsPanelController::~JobsPanelController() {
    // The subscription goes before the window its callback reads. Deleting the window also deletes
    // its child widgets, and deleting null does nothing.
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    delete window_.data();
}

void JobsPanelController::refresh() {
    const int selected = tableView_->currentRow();
    const auto& jobs = registry_->jobs();
    {
        // clear and setCurrentRow would emit currentRowChanged while the rows are being rebuilt;
        // the button is set once below instead.
        const QSignalBlocker blocker(tableView_);
        tableView_->clear();
        for (const auto& job : jobs) {
            tableView_->addItem(QString::fromStdString(JobRegistry::rowText(*job)));
        }
        // The selection is kept by position. With row 1 selected and one job left, it is not
        // restored and Cancel becomes disabled.
        if (selected >= 0 && selected < static_cast<int>(jobs.size())) {
            tableView_->setCurrentRow(selected);
        }
    }
    emptyLabel_->setVisible(jobs.empty());
    summariesLabel_->setText(QString::fromStdString(registry_->summariesText()));
    updateCancelButton();
    // The recent summaries come and go: the window grows to show them all.
    if (QLayout* layout = window_->layout()) layout->activate();
    // Word-wrapped labels make the height depend on the width. A layout without such a dependence
    // gives -1 and nothing changes; the window grows here but is not shrunk.
    const int needed = window_->heightForWidth(window_->width());
    if (needed > window_->height()) window_->resize(window_->width(), needed);
}

void JobsPanelController::updateCancelButton() {
    const int row = tableView_->currentRow();
    const auto& jobs = registry_->jobs();
    // currentRow is -1 without a selection, so the bounds are tested before the index is used. A
    // job begun without a cancel action leaves the button disabled.
    cancelButton_->setEnabled(row >= 0 && row < static_cast<int>(jobs.size()) &&
                              static_cast<bool>(jobs[static_cast<size_t>(row)]->cancelAction));
}

void JobsPanelController::cancelClicked() {
    const int row = tableView_->currentRow();
    const auto jobs = registry_->jobs();  // the cancel changes the list
    if (row < 0 || row >= static_cast<int>(jobs.size())) return;
    // The copied list shares ownership of the token, keeping it alive while cancel removes it from
    // the registry.
    jobs[static_cast<size_t>(row)]->cancel();
}

void JobsPanelController::show(QWidget* owner) {
    refresh();
    // The editor theme's colours: the status bar's background behind the
    // panel, the theme's text, and dimmed text for the two labels.
    const auto theme = render::EditorTheme::current();
    auto color = [](const render::Rgba& c, double alpha = 1.0) {
        // Scales the colour's own alpha: 0.5 at a factor of 0.7 gives 0.35.
        return render::toQColor(c.withAlpha(c.alpha * alpha));
    };
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, color(theme.statusBarBackground));
    palette.setColor(QPalette::WindowText, color(theme.text));
    palette.setColor(QPalette::Base, color(theme.background));
    palette.setColor(QPalette::Text, color(theme.text));
    palette.setColor(QPalette::Button, color(theme.tabActiveBackground));
    palette.setColor(QPalette::ButtonText, color(theme.text));
    palette.setColor(QPalette::Highlight, color(theme.selection));
    palette.setColor(QPalette::HighlightedText, color(theme.text));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    // Later showings skip this, so the window keeps the size and place it was given since.
    if (!placed_) {
        // The first showing: sized to its contents and centred on the screen.
        placed_ = true;
        render::sizeWindowToContents(*window_, QSize(kWidth, kHeight));
        if (auto* screen = window_->screen())
            window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    QPalette secondary = palette;
    secondary.setColor(QPalette::WindowText, color(theme.mutedText));
    summariesLabel_->setPalette(secondary);
    QPalette tertiary = palette;
    tertiary.setColor(QPalette::WindowText, color(theme.mutedText, 0.7));
    tertiary.setColor(QPalette::Text, color(theme.mutedText, 0.7));
    emptyLabel_->setPalette(tertiary);
    render::presentPanel(*window_, owner);
    // No control starts focused.
    if (QWidget* focused = window_->focusWidget()) focused->clearFocus();
}

}  // namespace tavrin::app
