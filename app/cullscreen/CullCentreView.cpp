/*
 * Stacks a black page, an empty-state page and one page for each view mode, and shows one of them
 * at a time. The constructor builds the pages and records each mode's view in m_modeViews, where
 * showCurrent finds it. showCurrent reads the controller and the host afresh on every call, so it
 * has to be called again after they change. The Play page alone is replaced during the stack's
 * life, and the size hints follow whichever page is showing.
 */
#include "cullscreen/CullCentreView.h"

#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullEmptyState.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullScreenHost.h"
#include "design/QMPalette.h"
#include "grid/CompareView.h"
#include "grid/GridView.h"
#include "grid/ImageInfoOverlay.h"
#include "keeper/KeeperModeEngine.h"
#include "keeper/KeeperModeView.h"
#include "keeper/PlayModeView.h"
#include "loupe/LoupeView.h"

namespace quillmere {

CullCentreView::CullCentreView(CullController &controller, Preferences &preferences, CullScreenHost &host,
                               LoupeZoomState &loupeZoom, KeeperModeEngine &keeperEngine, LoupeLayout layout,
                               QWidget *parent)
    : QStackedWidget(parent), m_controller(controller), m_preferences(preferences), m_host(host)
{
    setObjectName(QStringLiteral("modeContent"));
    // The size hints below depend on the current page, so the surrounding layout must ask for them
    // again after a change.
    connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    m_presentationBlack = new QWidget(this);
    // Without this a plain child widget does not paint its window colour, and the black set below
    // would not show.
    m_presentationBlack->setAutoFillBackground(true);
    QPalette black = m_presentationBlack->palette();
    black.setColor(QPalette::Window, Qt::black);
    m_presentationBlack->setPalette(black);
    // The first page added to an empty stack becomes the current one, so the view is black until
    // showCurrent picks another.
    addWidget(m_presentationBlack);
    m_emptyState = new CullEmptyStateView(this);
    addWidget(m_emptyState);
    for (CullViewMode mode : allCullViewModes) {
        QWidget *view = nullptr;
        switch (mode) {
        case CullViewMode::grid:
            view = new GridView(
                m_controller, [this] { Q_EMIT keeperModeRequested(); }, ImageCache::shared(), this);
            break;
        case CullViewMode::compare:
            view = new CompareView(m_controller, m_preferences, ImageCache::shared(), this);
            break;
        case CullViewMode::loupe:
            m_loupe = new LoupeView(m_controller, loupeZoom, layout, m_preferences, m_host.focusService(),
                                    ImageCache::shared(), this);
            connect(m_loupe, &LoupeView::photographPainted, this, [this](const QString &photoID) {
                // A paint that arrives after the selection has moved on belongs to another
                // photograph and is not passed on.
                const auto current = m_controller.currentImage();
                if (current && QString::fromStdString(current->id) == photoID)
                    Q_EMIT contentRefreshed();
            });
            view = m_loupe;
            break;
        case CullViewMode::play:
            m_playView = makePlayView();
            view = m_playView;
            break;
        case CullViewMode::keeper:
            m_keeperView = new KeeperModeView(
                m_controller, keeperEngine, m_preferences,
                [this](const std::vector<KeeperModeEngine::PromotionChange> &changes) {
                    std::vector<std::int64_t> oldRatings;
                    oldRatings.reserve(changes.size());
                    for (const auto &change : changes)
                        oldRatings.push_back(change.oldRating);
                    Q_EMIT promotionsApplied(oldRatings);
                },
                this);
            connect(m_keeperView, &KeeperModeView::returningWithoutComparison, this,
                    &CullCentreView::keeperReturnedWithoutComparison);
            view = m_keeperView;
            break;
        }
        addWidget(view);
        m_modeViews.emplace_back(mode, view);
    }
}

// Used by the constructor and again by showCurrent for each replacement, so whatever a Play view
// needs must be set up here.
PlayModeView *CullCentreView::makePlayView()
{
    auto *play = new PlayModeView(m_controller, playHoldThresholdSeconds, m_preferences, this);
    auto *information = new ImageInfoOverlay;
    // Dark over the photograph in either appearance; it takes the pointer's
    // wheel, for its content scrolls.
    information->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    // Reads the controller at each call, so the panel gets the photograph and rating of that
    // moment. The cast relies on being handed the overlay made above.
    play->setInfoOverlay(information, [this](QWidget *panel) {
        const auto current = m_controller.currentImage();
        if (!current)
            return;
        CullHost *cullHost = m_controller.appState();
        static_cast<ImageInfoOverlay *>(panel)->setInputs({current, m_controller.rating(*current),
                                                           m_controller.preview(*current),
                                                           cullHost ? cullHost->rootPath() : std::nullopt});
    });
    return play;
}

// A stacked widget normally takes the largest hint of all its pages; here a hidden page has no
// say.
QSize CullCentreView::sizeHint() const
{
    return currentWidget() ? currentWidget()->sizeHint() : QSize();
}

QSize CullCentreView::minimumSizeHint() const
{
    // Takes the larger value in each dimension: a hint of 300 by 200 with a set minimum of 400 by
    // 100 gives 400 by 200.
    return currentWidget() ? currentWidget()->minimumSizeHint().expandedTo(currentWidget()->minimumSize()) : QSize();
}

// Presentation goes before the empty state, and the empty state before the mode. If no view
// matches the mode, the page on show stays.
void CullCentreView::showCurrent(bool presented)
{
    QWidget *target = nullptr;
    if (presented) {
        target = m_presentationBlack;
    } else if (m_controller.images().empty()) {
        const auto &scan = m_host.scanProgress();
        const auto &previews = m_host.previewProgress();
        // Filled in on every call, even when already showing, so that the progress figures keep
        // up.
        m_emptyState->show(cullEmptyState(hasActiveFilters(m_controller.filter(), m_controller.folderFilter()),
                                          scan.totalFound, previews.canContinue, previews.done));
        target = m_emptyState;
    } else {
        for (const auto &[mode, view] : m_modeViews)
            if (mode == m_controller.mode())
                target = view;
    }
    // Holds only on entering Play, so calls during a visit leave the running view alone. Coming
    // back from the black page counts as a new visit. The first visit uses the view made by the
    // constructor.
    if (target == m_playView && currentWidget() != target) {
        // Every visit to Play starts from a fresh pass: the view that held an
        // earlier one goes, with its ended engine.
        if (m_playViewUsed) {
            PlayModeView *fresh = makePlayView();
            // Goes in at the old view's index, which must be read before that view is removed.
            insertWidget(indexOf(m_playView), fresh);
            removeWidget(m_playView);
            // removeWidget takes the page out of the stack without deleting it. Deletion waits for
            // the event loop, in case the old view is still handling an event.
            m_playView->deleteLater();
            // Without this the next lookup by mode would return the deleted view.
            for (auto &[mode, view] : m_modeViews)
                if (view == m_playView)
                    view = fresh;
            m_playView = fresh;
            target = fresh;
        }
        m_playViewUsed = true;
    }
    if (target && currentWidget() != target)
        setCurrentWidget(target);
}

} // namespace quillmere
