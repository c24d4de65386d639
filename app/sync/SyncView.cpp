#include "sync/SyncView.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMAccessibility.h"
#include "design/QMButtons.h"
#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/MainThreadContinuation.h"
#include "sync/RestoreSheet.h"
#include "sync/SyncHandoffGuide.h"
#include "sync/SyncHost.h"
#include "sync/SyncIssuesView.h"
#include "sync/XMPSyncService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

namespace quillmere {

namespace {

QFuture<void> readyFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

QVBoxLayout *column(QWidget *owner, int spacing)
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel *wrappingLabel(const QString &text, const QFont &font, bool secondary)
{
    QLabel *label = qmLabel(text, font);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    if (secondary)
        qmSetSecondary(label);
    return label;
}

QString decimal(int value)
{
    return QString::number(value);
}

// A labelled count: the label at the leading edge, the value at the
// trailing one. With a colour, the value is drawn in it and the label in
// its lighter shade.
QWidget *valueRow(const QString &label, int value, const std::optional<QMDynamicColor> &color = std::nullopt)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("valueRow"));
    row->setProperty("label", label);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    QLabel *name = qmLabel(label, QMFont::style(QMTextStyle::body));
    name->setObjectName(QStringLiteral("rowLabel"));
    if (color)
        qmBindColor(name, QPalette::WindowText, *color, 0.7);
    else
        qmSetSecondary(name);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    QLabel *number = qmLabel(decimal(value), QMFont::style(QMTextStyle::body, QFont::Medium));
    number->setObjectName(QStringLiteral("rowValue"));
    if (color)
        qmBindColor(number, QPalette::WindowText, *color);
    layout->addWidget(number, 0, Qt::AlignVCenter);
    return row;
}

QHBoxLayout *progressRow(const QString &text)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new ActivityIndicatorView(16));
    QLabel *label = qmLabel(text, QMFont::style(QMTextStyle::callout));
    label->setObjectName(QStringLiteral("progressText"));
    qmSetSecondary(label);
    layout->addWidget(label);
    return layout;
}

// The hairline between the two columns of the summary.
class VerticalRule : public QWidget {
public:
    explicit VerticalRule(QWidget *parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QMPalette::stroke.resolve(this)); }
};

// One method of the Lightroom route as a card whose whole rectangle is the
// button; selected when its method is the one in effect.
class MethodCard : public QAbstractButton {
public:
    static constexpr int minimumCardHeight = 88;

    MethodCard(SyncMethod method, bool selected, QWidget *parent) : QAbstractButton(parent), m_selected(selected)
    {
        setObjectName(QStringLiteral("methodCard-") + toString(method));
        setCheckable(true);
        setChecked(selected);
        setText(displayLabel(method));
        setAccessibleName(displayLabel(method));
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(minimumCardHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(10);
        auto *symbol = new QMSymbolView(selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                                        15, selected ? QMPalette::accent : QMPalette::secondaryText, QSize(18, 18));
        layout->addWidget(symbol, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(6);
        QLabel *title = qmLabel(displayLabel(method), QMFont::style(QMTextStyle::callout, QFont::DemiBold));
        texts->addWidget(title);
        QLabel *subtitle = wrappingLabel(method == SyncMethod::lightroomPlugin
                                             ? QStringLiteral("Transfer stars only. Keep Lightroom edits untouched.")
                                             : QStringLiteral("Save beside your RAWs, then read metadata in your "
                                                              "photo app."),
                                         QMFont::style(QMTextStyle::caption), true);
        texts->addWidget(subtitle);
        texts->addStretch(1);
        layout->addLayout(texts, 1);
        for (QWidget *child :
             {static_cast<QWidget *>(symbol), static_cast<QWidget *>(title), static_cast<QWidget *>(subtitle)}) {
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
            qmAccessibilityHidden(child);
        }
    }

    QSize sizeHint() const override { return layout()->sizeHint().expandedTo({0, minimumCardHeight}); }
    bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override
    {
        return std::max(minimumCardHeight, layout()->heightForWidth(width));
    }

protected:
    // The selection follows the stored method, never a click by itself.
    void nextCheckState() override {}

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(isEnabled() ? 1.0 : 0.5);
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(bounds, 10, 10);
        p.fillPath(shape, m_selected ? QMPalette::accent.resolve(this, 0.08) : QMPalette::inset.resolve(this, 0.4));
        p.setPen(QPen(m_selected ? QMPalette::accent.resolve(this) : QMPalette::stroke.resolve(this), 1));
        p.drawPath(shape);
    }

private:
    bool m_selected;
};

} // namespace

SyncView::SyncView(SyncHost &host, XMPSyncService &service, RatingsTransferServices transferServices, QWidget *parent)
    : QWidget(parent), m_host(host), m_service(service), m_transferServices(std::move(transferServices)),
      m_route(host.storedRoute())
{
    setObjectName(QStringLiteral("SyncView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage({}, this);
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("Finish / Sync"), QStringLiteral("Take your edit with you."),
        QStringLiteral("Choose your next app and how to transfer your ratings. Follow one route\u2014not both.")));

    auto *chooser = new QWidget;
    m_chooserLayout = column(chooser, 16);
    m_chooser = qmPanel(chooser);
    m_chooser->setObjectName(QStringLiteral("routeChooser"));
    m_page->addContent(m_chooser);

    auto *route = new QWidget;
    route->setObjectName(QStringLiteral("routeContent"));
    m_routeLayout = column(route, QMPage::spacing);
    m_page->addContent(route);

    rebuildChooser();
    rebuildRouteContent();

    connect(&m_service, &XMPSyncService::summaryChanged, this, [this] {
        rebuildSummary();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::lastResultChanged, this, [this] {
        rebuildResult();
        rebuildIssues();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::recordedIssuesChanged, this, [this] {
        rebuildIssues();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::errorChanged, this, [this] {
        refreshError();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::isSyncingChanged, this, [this] {
        rebuildSummary();
        refreshBusy();
    });
    for (auto signal :
         {&SyncHost::isCleanupWorkingChanged, &SyncHost::scanProgressChanged, &SyncHost::previewProgressChanged,
          &SyncHost::coreCatalogWorkCountChanged, &SyncHost::isManagingStorageChanged,
          &SyncHost::optionalCapabilityWorkInProgressChanged, &SyncHost::isClosingProjectChanged})
        connect(&m_host, signal, this, &SyncView::refreshBusy);
    connect(&m_host, &SyncHost::storedRouteChanged, this, [this] {
        const SyncRoute route = m_host.storedRoute();
        if (route == m_route)
            return;
        m_route = route;
        switchRoute();
        if (isVisible())
            routeTriggered();
    });
    // The Lightroom route starts afresh for another project.
    connect(&m_host, &SyncHost::projectChanged, this, [this] {
        if (m_transfer) {
            const auto id = m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
            if (id != m_transferProjectID)
                rebuildRouteContent();
        }
    });
}

SyncView::~SyncView()
{
    if (m_restoreSheet)
        m_restoreSheet->deleteLater();
}

void SyncView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        routeTriggered();
}

void SyncView::routeTriggered()
{
    if (m_host.storedRoute().usesXMP())
        (void)refreshSummary();
}

bool SyncView::isBusy() const
{
    return m_service.isSyncing() || m_host.isCleanupWorking() || m_host.isScanRunning() || m_host.isPreviewRunning()
        || m_host.coreCatalogWorkCount() >= 1 || m_host.isManagingStorage() || m_host.optionalCapabilityWorkInProgress()
        || m_host.isClosingProject();
}

// ---- Jobs ---------------------------------------------------------------------------

namespace {

bool stillSame(const SyncHost &host, const std::shared_ptr<AppDatabase> &database, const std::string &projectID)
{
    return !host.isClosingProject() && host.database() == database && host.project() && host.project()->id == projectID;
}

} // namespace

void SyncView::setPreparing(bool preparing)
{
    if (preparing == m_preparing)
        return;
    m_preparing = preparing;
    rebuildSummary();
    refreshBusy();
}

QFuture<void> SyncView::refreshSummary()
{
    const std::optional<ProjectRecord> project = m_host.project();
    if (!project)
        return readyFuture();
    const std::shared_ptr<AppDatabase> database = m_host.database();
    if (!database)
        return readyFuture();
    const std::optional<std::filesystem::path> root = m_host.rootURL();
    if (!root)
        return readyFuture();
    if (isBusy())
        return readyFuture();
    // Marked before the unit of work is taken and cleared after it is given
    // back, so the route choice is never disabled for the page's own
    // reading, not even for a moment.
    m_readingOwnSummary = true;
    if (!m_host.beginCoreCatalogWork()) {
        m_readingOwnSummary = false;
        return readyFuture();
    }
    setPreparing(true);

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<SyncView> self(this);
    SyncHost *host = &m_host;
    XMPSyncService *service = &m_service;
    // The job lives on the host, which outlives the page: its unit of work
    // is given back even when the page has gone meanwhile.
    QMetaObject::invokeMethod(
        host,
        [self, host, service, project = *project, database, root = *root, promise] {
            const auto finish = [self, host, promise] {
                if (self)
                    self->setPreparing(false);
                host->endCoreCatalogWork();
                if (self) {
                    self->m_readingOwnSummary = false;
                    self->refreshBusy();
                }
                promise->finish();
            };
            if (!stillSame(*host, database, project.id)) {
                finish();
                return;
            }
            (void)continueOnContext(service->prepareSummary(project, database, root), host, finish);
        },
        Qt::QueuedConnection);
    return done;
}

QFuture<void> SyncView::startSync()
{
    const std::optional<ProjectRecord> project = m_host.project();
    const std::shared_ptr<AppDatabase> database = m_host.database();
    const std::optional<std::filesystem::path> root = m_host.rootURL();
    if (!project || !database || !root)
        return readyFuture();
    if (isBusy())
        return readyFuture();
    if (!m_host.beginCoreCatalogWork())
        return readyFuture();

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    SyncHost *host = &m_host;
    XMPSyncService *service = &m_service;
    QMetaObject::invokeMethod(
        host,
        [host, service, project = *project, database, root = *root, promise] {
            const auto finish = [host, promise] {
                host->endCoreCatalogWork();
                promise->finish();
            };
            if (!stillSame(*host, database, project.id)) {
                finish();
                return;
            }
            (void)continueOnContext(
                service->sync(project, database, root), host, [host, service, project, database, root, finish] {
                    // What is left after the run.
                    if (!stillSame(*host, database, project.id)) {
                        finish();
                        return;
                    }
                    (void)continueOnContext(service->prepareSummary(project, database, root), host, finish);
                });
        },
        Qt::QueuedConnection);
    return done;
}

// ---- Reading the service -------------------------------------------------------------

const std::vector<XMPSyncIssue> &SyncView::shownIssues() const
{
    if (const auto &result = m_service.lastResult())
        return result->issues;
    return m_service.recordedIssues();
}

SyncHandoffReadiness SyncView::handoffReadiness(bool busy, const std::optional<XMPSyncSummary> &summary,
                                                const std::optional<QString> &error,
                                                const std::vector<XMPSyncIssue> &issues)
{
    if (!summary || busy)
        return SyncHandoffReadiness::notChecked;
    if (summary->pendingChanges != 0 || !issues.empty() || error)
        return SyncHandoffReadiness::pending;
    return SyncHandoffReadiness::sidecarsReady;
}

SyncHandoffReadiness SyncView::handoffReadiness() const
{
    return handoffReadiness(isBusy(), m_service.summary(), m_service.error(), shownIssues());
}

// ---- Layout ---------------------------------------------------------------------------

void SyncView::rebuildChooser()
{
    clearLayout(m_chooserLayout);
    m_destinationPicker = nullptr;
    m_methodCards = nullptr;
    QWidget *owner = m_chooserLayout->parentWidget();

    QStringList labels;
    for (SyncDestination destination : allSyncDestinations)
        labels << displayLabel(destination);
    m_destinationPicker = new SyncSegmentedPicker(QStringLiteral("Where are you going next?"),
                                                  QStringLiteral("Next photo app"), labels, owner);
    m_destinationPicker->setObjectName(QStringLiteral("destinationPicker"));
    m_destinationPicker->setCurrentIndex(m_route.destination == SyncDestination::otherApp ? 1 : 0);
    connect(m_destinationPicker, &SyncSegmentedPicker::activated, this,
            [this](int index) { m_host.setSyncDestination(allSyncDestinations[std::size_t(index)]); });
    m_chooserLayout->addWidget(m_destinationPicker);

    if (m_route.destination == SyncDestination::otherApp) {
        auto *line = new QWidget(owner);
        line->setObjectName(QStringLiteral("xmpDescription"));
        auto *layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(new QMSymbolView(QStringLiteral("doc.on.doc"), 12, QMPalette::secondaryText, QSize(16, 16)),
                          0, Qt::AlignTop);
        layout->addWidget(
            wrappingLabel(QStringLiteral("XMP sidecars \u00b7 for apps that support reading RAW ratings from metadata"),
                          QMFont::style(QMTextStyle::callout), true),
            1);
        m_chooserLayout->addWidget(line);
        return;
    }
    m_methodCards = new QWidget(owner);
    m_methodCards->setObjectName(QStringLiteral("methodCards"));
    auto *cards = new QHBoxLayout(m_methodCards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);
    for (SyncMethod method : allSyncMethods) {
        auto *card = new MethodCard(method, method == m_route.effectiveMethod(), m_methodCards);
        connect(card, &QAbstractButton::clicked, this, [this, method] { m_host.setSyncMethod(method); });
        cards->addWidget(card, 1, Qt::AlignTop);
    }
    m_chooserLayout->addWidget(m_methodCards);
}

QAbstractButton *SyncView::methodCard(SyncMethod method) const
{
    if (!m_methodCards)
        return nullptr;
    return m_methodCards->findChild<QAbstractButton *>(QStringLiteral("methodCard-") + toString(method));
}

void SyncView::rebuildRouteContent()
{
    const std::optional<std::string> projectID =
        m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
    if (!m_route.usesXMP()) {
        if (m_transfer && m_transferProjectID == projectID)
            return;
        clearLayout(m_routeLayout);
        m_xmpRoute = nullptr;
        m_issues = nullptr;
        m_guide = nullptr;
        m_error = nullptr;
        m_restoreButton = nullptr;
        m_transfer = new RatingsTransferView(m_host.ratingsTransferHost(), isBusy(), m_host.handoffSupportURL(),
                                             std::nullopt, m_transferServices);
        m_transferProjectID = projectID;
        m_routeLayout->addWidget(m_transfer);
        return;
    }
    if (m_xmpRoute) {
        // The same blocks for another destination: only what names it changes.
        rebuildSummary();
        refreshGuide();
        return;
    }
    clearLayout(m_routeLayout);
    m_transfer = nullptr;
    m_transferProjectID.reset();

    m_xmpRoute = new QWidget;
    m_xmpRoute->setObjectName(QStringLiteral("xmpRoute"));
    QVBoxLayout *blocks = column(m_xmpRoute, QMPage::spacing);
    blocks->addWidget(new QMNotice(QStringLiteral("Your ratings travel. Your originals stay untouched."),
                                   QStringLiteral("RAW ratings are saved to XMP sidecars. JPEGs are excluded. Existing "
                                                  "sidecars are backed up automatically, so you can restore an earlier "
                                                  "edit."),
                                   QStringLiteral("checkmark.shield"), QMPalette::accent));
    const auto container = [&](const QString &name) {
        auto *holder = new QWidget;
        holder->setObjectName(name);
        QVBoxLayout *layout = column(holder, QMPage::spacing);
        blocks->addWidget(holder);
        return layout;
    };
    m_summaryLayout = container(QStringLiteral("summaryBlock"));
    m_resultLayout = container(QStringLiteral("resultBlock"));
    m_issuesLayout = container(QStringLiteral("issuesBlock"));
    m_error = wrappingLabel(QString(), QMFont::style(QMTextStyle::body), false);
    m_error->setObjectName(QStringLiteral("syncError"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qmBindColor(m_error, QPalette::WindowText, QMPalette::systemRed);
    blocks->addWidget(m_error);
    m_guideLayout = container(QStringLiteral("guideBlock"));

    auto *restoreRow = new QWidget;
    auto *restoreLayout = new QHBoxLayout(restoreRow);
    restoreLayout->setContentsMargins(0, 8, 0, 0);
    m_restoreButton = new QPushButton(QStringLiteral("Restore from backup\u2026"));
    m_restoreButton->setObjectName(QStringLiteral("restoreFromBackup"));
    m_restoreButton->setIcon(QIcon(qmSymbolPixmap(QStringLiteral("clock.arrow.circlepath"), 14,
                                                  palette().color(QPalette::ButtonText), devicePixelRatioF())));
    m_restoreButton->setToolTip(QStringLiteral("Roll back a previous sync by restoring an XMP from "
                                               ".Quillmere/backups/xmp-before-sync/"));
    connect(m_restoreButton, &QPushButton::clicked, this, &SyncView::showRestore);
    restoreLayout->addWidget(m_restoreButton);
    restoreLayout->addStretch(1);
    blocks->addWidget(restoreRow);
    m_routeLayout->addWidget(m_xmpRoute);

    rebuildSummary();
    rebuildResult();
    rebuildIssues();
    refreshError();
    refreshGuide();
    refreshBusy();
}

void SyncView::rebuildSummary()
{
    if (!m_xmpRoute)
        return;
    clearLayout(m_summaryLayout);
    const bool busy = isBusy();
    const auto &summary = m_service.summary();
    if (!summary) {
        auto *block = new QWidget;
        QVBoxLayout *layout = column(block, 10);
        auto *prepare = new QMProminentButton(QStringLiteral("doc.text.magnifyingglass"),
                                              QStringLiteral("Prepare Sync Summary"), block);
        prepare->setObjectName(QStringLiteral("prepareSummary"));
        prepare->setFixedWidth(std::max(prepare->sizeHint().width(), 220 + 2 * QMProminentButton::horizontalPadding));
        prepare->setEnabled(!busy);
        connect(prepare, &QPushButton::clicked, this, [this] { (void)refreshSummary(); });
        layout->addWidget(prepare, 0, Qt::AlignLeft);
        if (m_preparing)
            layout->addLayout(progressRow(QStringLiteral("Checking XMP sidecars\u2026")));
        m_summaryLayout->addWidget(block);
        return;
    }

    if (summary->jpegImageCount >= 1) {
        auto *notice = new QWidget;
        QVBoxLayout *layout = column(notice, 10);
        layout->addWidget(new QMNotice(
            QStringLiteral("JPEG ratings use a different route"),
            decimal(summary->jpegImageCount)
                + QStringLiteral(" JPEG photographs are excluded from XMP sidecar sync. Their ratings are saved in "
                                 "Quillmere. For Lightroom Classic, import the originals and use the Lightroom "
                                 "plug-in above. Exporting JPEG ratings to other apps or writing them inside the "
                                 "originals is not yet supported."),
            QStringLiteral("info.circle"), QMPalette::accent));
        if (m_route.destination == SyncDestination::lightroomClassic) {
            auto *use = new QPushButton(QStringLiteral("Use Lightroom plug-in"));
            use->setObjectName(QStringLiteral("useLightroomPlugin"));
            connect(use, &QPushButton::clicked, this, [this] { m_host.setSyncMethod(SyncMethod::lightroomPlugin); });
            layout->addWidget(use, 0, Qt::AlignLeft);
        }
        m_summaryLayout->addWidget(notice);
    }

    auto *panel = new QWidget;
    QVBoxLayout *layout = column(panel, 18);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new QMSectionTitle(QStringLiteral("1 \u00b7 Save XMP sidecars"),
                                         summary->pendingChanges == 0
                                             ? QStringLiteral("No pending XMP changes")
                                             : QStringLiteral("Review what will be saved beside your RAWs")),
                      1, Qt::AlignTop);
    header->addStretch(1);
    QLabel *pending =
        qmLabel(QLocale().toString(summary->pendingChanges)
                    + (summary->pendingChanges == 1 ? QStringLiteral(" change") : QStringLiteral(" changes")),
                QMFont::system(22, QFont::Medium));
    pending->setObjectName(QStringLiteral("pendingChanges"));
    qmBindColor(pending, QPalette::WindowText, QMPalette::accent);
    header->addWidget(pending, 0, Qt::AlignTop);
    layout->addLayout(header);
    layout->addWidget(qmDivider(panel));

    auto *columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(16);
    auto *left = new QVBoxLayout;
    left->setSpacing(10);
    left->addWidget(new QMSectionTitle(QStringLiteral("XMP sidecars")));
    left->addWidget(valueRow(QStringLiteral("Create"), summary->xmpToCreate));
    left->addWidget(valueRow(QStringLiteral("Update"), summary->xmpToUpdate));
    left->addWidget(valueRow(QStringLiteral("Back up first"), summary->existingXMPBackupsToCreate));
    if (summary->noWriteNeeded >= 1)
        left->addWidget(valueRow(QStringLiteral("Already matching"), summary->noWriteNeeded));
    left->addStretch(1);
    auto *right = new QVBoxLayout;
    right->setSpacing(10);
    right->addWidget(new QMSectionTitle(QStringLiteral("Your edit")));
    right->addWidget(valueRow(QStringLiteral("Photographs"), summary->totalImagesInProject));
    if (summary->jpegImageCount >= 1)
        right->addWidget(valueRow(QStringLiteral("JPEGs \u00b7 excluded"), summary->jpegImageCount));
    right->addWidget(valueRow(QStringLiteral("Rated"), summary->ratedImages));
    right->addWidget(valueRow(QStringLiteral("Rejected"), summary->rejectedImages));
    right->addWidget(valueRow(QStringLiteral("Picked \u00b7 local only"), summary->pickedImages));
    right->addStretch(1);
    columns->addLayout(left, 1);
    columns->addWidget(new VerticalRule(panel));
    columns->addLayout(right, 1);
    layout->addLayout(columns);

    if (!summary->ratedByStar.empty()) {
        auto *stars = new QHBoxLayout;
        stars->setContentsMargins(0, 0, 0, 0);
        stars->setSpacing(18);
        stars->addStretch(1);
        for (int value = 5; value >= 1; --value) {
            const auto found = summary->ratedByStar.find(value);
            if (found == summary->ratedByStar.end() || found->second <= 0)
                continue;
            QLabel *label =
                qmLabel(QString::number(value) + QStringLiteral("\u2605  \u00b7  ") + QLocale().toString(found->second),
                        QMFont::style(QMTextStyle::caption));
            label->setObjectName(QStringLiteral("starCount"));
            qmSetSecondary(label);
            stars->addWidget(label);
        }
        stars->addStretch(1);
        layout->addLayout(stars);
    }

    if (summary->sidecarConflictImages >= 1)
        layout->addWidget(
            new QMNotice(decimal(summary->sidecarConflictImages) + QStringLiteral(" shared sidecars need attention"),
                         QStringLiteral("These ambiguous targets will be left untouched."),
                         QStringLiteral("exclamationmark.triangle"), QMPalette::systemOrange));
    m_summaryLayout->addWidget(qmPanel(panel));

    auto *actions = new QWidget;
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addStretch(1);
    auto *save = new QMProminentButton(QStringLiteral("arrow.triangle.2.circlepath"),
                                       QStringLiteral("Save XMP sidecars"), actions);
    save->setObjectName(QStringLiteral("saveSidecars"));
    save->setFixedWidth(std::max(save->sizeHint().width(), 180 + 2 * QMProminentButton::horizontalPadding));
    save->setEnabled(!busy && summary->pendingChanges != 0);
    connect(save, &QPushButton::clicked, this, [this] { (void)startSync(); });
    row->addWidget(save, 0, Qt::AlignVCenter);
    if (m_service.isSyncing())
        row->addLayout(progressRow(m_preparing ? QStringLiteral("Checking XMP sidecars\u2026")
                                               : QStringLiteral("Saving your edit\u2026")));
    auto *refresh = new QPushButton(QStringLiteral("Refresh Summary"), actions);
    refresh->setObjectName(QStringLiteral("refreshSummary"));
    refresh->setEnabled(!busy);
    connect(refresh, &QPushButton::clicked, this, [this] { (void)refreshSummary(); });
    row->addWidget(refresh, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_summaryLayout->addWidget(actions);
}

void SyncView::rebuildResult()
{
    if (!m_xmpRoute)
        return;
    clearLayout(m_resultLayout);
    const auto &result = m_service.lastResult();
    m_resultLayout->parentWidget()->setVisible(result.has_value());
    if (!result)
        return;
    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("resultPanel"));
    QVBoxLayout *layout = column(panel, 6);
    layout->addWidget(qmLabel(QStringLiteral("XMP save result"), QMFont::style(QMTextStyle::body, QFont::DemiBold)));
    layout->addWidget(valueRow(QStringLiteral("Created"), result->created, QMPalette::systemGreen));
    layout->addWidget(valueRow(QStringLiteral("Updated"), result->updated, QMPalette::systemBlue));
    layout->addWidget(valueRow(QStringLiteral("Skipped"), result->skipped));
    if (result->jpegSkipped >= 1)
        layout->addWidget(valueRow(QStringLiteral("JPEG ratings \u00b7 not exported"), result->jpegSkipped));
    if (result->skippedReadOnly >= 1) {
        QWidget *row = valueRow(QStringLiteral("  \u00b7 read-only target"), result->skippedReadOnly);
        row->setMaximumWidth(480);
        auto *label = row->findChild<QLabel *>(QStringLiteral("rowLabel"));
        label->setFont(QMFont::style(QMTextStyle::callout));
        qmBindColor(row->findChild<QLabel *>(QStringLiteral("rowValue")), QPalette::WindowText,
                    QMPalette::systemOrange);
        layout->addWidget(row, 0, Qt::AlignLeft);
    }
    layout->addWidget(valueRow(QStringLiteral("Failed"), result->failed,
                               result->failed > 0 ? QMPalette::systemRed : QMPalette::secondaryText));
    if (result->concurrentChanges >= 1)
        layout->addWidget(valueRow(QStringLiteral("Changed during sync (still pending)"), result->concurrentChanges,
                                   QMPalette::systemOrange));
    if (result->catalogUpdateFailures >= 1)
        layout->addWidget(
            valueRow(QStringLiteral("Catalogue updates failed"), result->catalogUpdateFailures, QMPalette::systemRed));
    m_resultLayout->addWidget(qmPanel(panel));
}

void SyncView::rebuildIssues()
{
    if (!m_xmpRoute)
        return;
    clearLayout(m_issuesLayout);
    m_issues = nullptr;
    const std::vector<XMPSyncIssue> &issues = shownIssues();
    m_issuesLayout->parentWidget()->setVisible(!issues.empty());
    if (issues.empty())
        return;
    m_issues = new SyncIssuesView(issues, !m_service.lastResult().has_value());
    m_issuesLayout->addWidget(m_issues);
}

void SyncView::refreshError()
{
    if (!m_error)
        return;
    const auto &error = m_service.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

void SyncView::refreshGuide()
{
    if (!m_xmpRoute)
        return;
    const auto &summary = m_service.summary();
    const bool hidden = summary && summary->jpegImageCount >= summary->totalImagesInProject;
    if (hidden) {
        clearLayout(m_guideLayout);
        m_guide = nullptr;
        m_guideLayout->parentWidget()->hide();
        return;
    }
    const SyncHandoffReadiness readiness = handoffReadiness();
    if (m_guide && m_guide->destination() != m_route.destination) {
        // Another destination's guide, keeping the workflow chosen.
        const SyncHandoffGuide::Workflow workflow = m_guide->workflow();
        clearLayout(m_guideLayout);
        m_guide = new SyncHandoffGuide(readiness, m_route.destination);
        m_guide->setWorkflow(workflow);
        m_guideLayout->addWidget(m_guide);
    } else if (!m_guide) {
        m_guide = new SyncHandoffGuide(readiness, m_route.destination);
        m_guideLayout->addWidget(m_guide);
    } else {
        m_guide->setReadiness(readiness);
    }
    m_guideLayout->parentWidget()->show();
}

void SyncView::switchRoute()
{
    // The route is chosen with the controls being replaced: a focused one
    // that goes would hand the focus on down the page and scroll to it.
    // The choice keeps its place on screen and the keyboard focus instead.
    QScrollBar *bar = m_page->verticalScrollBar();
    const int scrolled = bar->value();
    QWidget *focused = QApplication::focusWidget();
    const bool onDestination = focused && m_destinationPicker && m_destinationPicker->isAncestorOf(focused);
    const bool onMethod = focused && m_methodCards && m_methodCards->isAncestorOf(focused);
    if (onDestination || onMethod)
        m_page->setFocus(Qt::OtherFocusReason);

    rebuildChooser();
    rebuildRouteContent();

    // The new content is shown now rather than from the event loop, as its
    // layout would, so the page has its full height before it scrolls back.
    for (QLayout *layout : {static_cast<QLayout *>(m_chooserLayout), static_cast<QLayout *>(m_routeLayout)}) {
        for (int i = 0; i < layout->count(); ++i) {
            QWidget *widget = layout->itemAt(i)->widget();
            if (widget && widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
                widget->show();
        }
    }
    m_page->widget()->layout()->activate();
    bar->setValue(scrolled);
    QAbstractButton *chosen = nullptr;
    if (onMethod)
        chosen = methodCard(m_route.effectiveMethod());
    if (onDestination || (onMethod && !chosen))
        chosen = m_destinationPicker->segment(m_destinationPicker->currentIndex());
    if (chosen)
        chosen->setFocus(Qt::OtherFocusReason);
}

bool SyncView::routeChoiceBlocked() const
{
    // The page's own summary is only a reading: a new route may replace it,
    // and a photographer's choice is never held up by it.
    if (!m_readingOwnSummary)
        return isBusy();
    return m_host.isCleanupWorking() || m_host.isScanRunning() || m_host.isPreviewRunning()
        || m_host.coreCatalogWorkCount() >= 2 || m_host.isManagingStorage() || m_host.optionalCapabilityWorkInProgress()
        || m_host.isClosingProject();
}

void SyncView::refreshBusy()
{
    const bool busy = isBusy();
    m_chooser->setEnabled(!routeChoiceBlocked());
    if (m_transfer)
        m_transfer->setBlocked(busy);
    if (!m_xmpRoute)
        return;
    const auto &summary = m_service.summary();
    if (QPushButton *button = prepareButton())
        button->setEnabled(!busy);
    if (QPushButton *button = saveButton())
        button->setEnabled(!busy && summary && summary->pendingChanges != 0);
    if (QPushButton *button = refreshButton())
        button->setEnabled(!busy);
    m_restoreButton->setEnabled(!busy);
    refreshGuide();
}

// ---- Restore sheet ------------------------------------------------------------------

void SyncView::showRestore()
{
    if (m_restoreSheet)
        return;
    auto *sheet = new RestoreSheet(m_host, m_service, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_restoreSheet = sheet;
    sheet->open();
}

// ---- Parts ----------------------------------------------------------------------------

QPushButton *SyncView::prepareButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("prepareSummary")) : nullptr;
}

QPushButton *SyncView::saveButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("saveSidecars")) : nullptr;
}

QPushButton *SyncView::refreshButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("refreshSummary")) : nullptr;
}

QPushButton *SyncView::useLightroomPluginButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("useLightroomPlugin")) : nullptr;
}

QWidget *SyncView::resultPanel() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QWidget *>(QStringLiteral("resultPanel")) : nullptr;
}

QString SyncView::rowValue(const QString &label) const
{
    if (!m_xmpRoute)
        return {};
    for (QWidget *row : m_xmpRoute->findChildren<QWidget *>(QStringLiteral("valueRow")))
        if (row->property("label").toString() == label && !row->isHidden() && row->parent())
            if (auto *value = row->findChild<QLabel *>(QStringLiteral("rowValue")))
                return value->text();
    return {};
}

QStringList SyncView::starLabels() const
{
    QStringList labels;
    if (!m_xmpRoute)
        return labels;
    for (QLabel *label : m_xmpRoute->findChildren<QLabel *>(QStringLiteral("starCount")))
        labels << label->text();
    return labels;
}

} // namespace quillmere
