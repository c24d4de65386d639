/*
 * Shows how much disk space a shoot's preview files take and how much a full set would take. The
 * panel condenses host state into a key, starts a new measurement in its model when that key
 * differs from the one last started, and gathers usage, estimates and error into one value struct.
 * The summary compares that struct with the one it already shows and rebuilds its body only when
 * they differ. A click on the refresh button travels back through a callback that gives the key a
 * new identifier. No measurement starts before the panel has first been shown.
 */
#include "previews/PreviewStorageView.h"

#include "catalogue/CatalogueWorkGate.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMText.h"
#include "platform/ByteCountFormatter.h"
#include "platform/PathConversion.h"
#include "previews/PreviewPageHost.h"
#include "previews/PreviewStorageModel.h"

#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

namespace {

QString pathText(const std::filesystem::path &path)
{
    return qPath(path);
}

// The Minimum vertical policy makes the height of the wrapped text a lower bound, so a tight
// layout does not cut off its last lines.
QLabel *captionLabel(const QString &text, QWidget *parent)
{
    QLabel *label = qmLabel(text, QMFont::style(QMTextStyle::caption), parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    qmSetSecondary(label);
    return label;
}

// Uses the separators of the default locale: 12345 becomes "12,345" in US English.
QString grouped(std::int64_t count)
{
    return QLocale().toString(static_cast<qlonglong>(count));
}

// A row: leading text, flexible space, trailing text.
QWidget *spreadRow(QWidget *leading, QWidget *trailing, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(leading);
    layout->addStretch(1);
    layout->addWidget(trailing);
    return row;
}

// A measurement that found zero files counts as nothing stored, the same as no measurement at all.
// The headline then falls back to the estimate and the breakdown is left out.
bool hasStoredFiles(const PreviewStorageSummaryValues &values)
{
    return values.usage && totalFiles(*values.usage) > 0;
}

} // namespace

QString displayLabel(PreviewStorageTier tier)
{
    switch (tier) {
    case PreviewStorageTier::screen: return QStringLiteral("Screen");
    case PreviewStorageTier::compare: return QStringLiteral("Compare");
    case PreviewStorageTier::native: return QStringLiteral("Native");
    case PreviewStorageTier::ai: return QStringLiteral("AI inputs");
    case PreviewStorageTier::focus: return QStringLiteral("Focus crops");
    case PreviewStorageTier::other: return QStringLiteral("Other preview files");
    }
    // Reached only by a value outside the tiers listed above, which gets an empty label.
    return {};
}

// ---- Summary --------------------------------------------------------------

PreviewStorageSummary::PreviewStorageSummary(PreviewStorageSummaryValues values, std::function<void()> refresh,
                                             QWidget *parent)
    : QWidget(parent), m_values(std::move(values)), m_refresh(std::move(refresh))
{
    setObjectName(QStringLiteral("PreviewStorageSummary"));
    auto *content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(12);

    auto *header = new QWidget(content);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    auto *headline = new QWidget(header);
    auto *headlineLayout = new QVBoxLayout(headline);
    headlineLayout->setContentsMargins(0, 0, 0, 0);
    headlineLayout->setSpacing(5);
    m_title = qmLabel({}, QMFont::style(QMTextStyle::callout), headline);
    m_title->setObjectName(QStringLiteral("headlineTitle"));
    qmSetSecondary(m_title);
    m_value = qmLabel({}, QMFont::system(28, QFont::DemiBold), headline);
    m_value->setObjectName(QStringLiteral("headlineValue"));
    headlineLayout->addWidget(m_title);
    headlineLayout->addWidget(m_value);
    headerLayout->addWidget(headline, 0, Qt::AlignTop);
    headerLayout->addStretch(1);
    m_refreshButton = new QMSymbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh preview storage"),
                                         14, QMPalette::secondaryText, header);
    m_refreshButton->setObjectName(QStringLiteral("refreshPreviewStorage"));
    m_refreshButton->setToolTip(QStringLiteral("Measure preview files again"));
    connect(m_refreshButton, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a summary built without a callback ignores the
        // click.
        if (m_refresh)
            m_refresh();
    });
    headerLayout->addWidget(m_refreshButton, 0, Qt::AlignTop);
    m_column->addWidget(header);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(qmPanel(content, this));
    // Writes to the labels, the button and the column, so it has to come after all of them exist.
    rebuild();
}

void PreviewStorageSummary::setValues(PreviewStorageSummaryValues values)
{
    // The panel passes its values on after every signal it listens to, often unchanged. Returning
    // here keeps the present widgets instead of replacing them with identical ones.
    if (values == m_values)
        return;
    m_values = std::move(values);
    rebuild();
}

// Stored files decide first, so an error beside an older measurement leaves the title on the
// measured storage. For example, 120 files while measuring give "last measured", and 120 files at
// rest give "Actual preview storage". Zero files without an error give the estimate title, even
// while busy.
QString PreviewStorageSummary::headlineTitle(const PreviewStorageSummaryValues &values)
{
    if (values.usage) {
        if (totalFiles(*values.usage) >= 1)
            return values.isBusy || values.isMeasuring ? QStringLiteral("Preview storage · last measured")
                                                       : QStringLiteral("Actual preview storage");
        return values.error ? QStringLiteral("Preview storage unavailable")
                            : QStringLiteral("Estimated full-set preview space");
    }
    return values.error ? QStringLiteral("Preview storage unavailable") : QStringLiteral("Preview storage");
}

// Follows the order of headlineTitle(): stored files, then the error, then the waiting texts, then
// the estimate. Without a usage the text is "Measuring…" even if no measurement has started yet,
// as before the first showing.
QString PreviewStorageSummary::headlineValue(const PreviewStorageSummaryValues &values)
{
    if (hasStoredFiles(values))
        return formatFileByteCount(std::max<std::int64_t>(values.usage->totalBytes(), 0));
    if (values.error)
        return QStringLiteral("Unavailable");
    if (!values.usage || values.isBusy)
        return values.isBusy ? QStringLiteral("Updating…") : QStringLiteral("Measuring…");
    // From here on a measurement exists and found no files, so the estimate stands in for the
    // size.
    if (!values.estimate)
        return QStringLiteral("Not estimated");
    return formatStorageBytes(values.estimate->lowerBytes, values.estimate->upperBytes);
}

void PreviewStorageSummary::rebuild()
{
    m_title->setText(headlineTitle());
    m_value->setText(headlineValue());
    // Disabled while a measurement or other work runs; the other triggers of a refresh do not pass
    // through this button.
    m_refreshButton->setEnabled(!m_values.isMeasuring && !m_values.isBusy);

    if (m_body) {
        // Deleted later: this may run while the toolkit walks these widgets
        // (showing them, or delivering the click that changed the values).
        m_column->removeWidget(m_body);
        // Leaving the layout does not hide a widget. Without this the old body would stay visible
        // over the new one until the event loop deletes it.
        m_body->hide();
        m_body->deleteLater();
        // The group is a child of the old body, and the new body may have none. Clearing the
        // pointer keeps breakdownGroup() from returning a widget that is about to be deleted.
        m_breakdown = nullptr;
    }
    m_body = new QWidget(m_column->parentWidget());
    m_body->setObjectName(QStringLiteral("storageBody"));
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);

    // Status: at most one line.
    if (m_values.isBusy) {
        // Busy is tested before measuring, so when both are set only this line appears.
        body->addWidget(captionLabel(QStringLiteral("Storage will refresh when the current work finishes."), m_body));
    } else if (m_values.isMeasuring) {
        auto *row = new QWidget(m_body);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(8);
        rowLayout->addWidget(new ActivityIndicatorView(14, row), 0, Qt::AlignVCenter);
        QLabel *text = captionLabel(QStringLiteral("Measuring files on disk…"), row);
        // Beside the stretch a wrapping label could be laid out narrow and break into several
        // lines.
        text->setWordWrap(false);
        rowLayout->addWidget(text, 0, Qt::AlignVCenter);
        rowLayout->addStretch(1);
        body->addWidget(row);
    }

    // Shown in addition to the breakdown below, which stays as long as the values still carry an
    // earlier usage.
    if (m_values.error) {
        QLabel *error = qmLabel(*m_values.error, QMFont::style(QMTextStyle::callout), m_body);
        error->setObjectName(QStringLiteral("storageError"));
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        qmBindColor(error, QPalette::WindowText, QMPalette::systemOrange);
        body->addWidget(error);
    }

    if (hasStoredFiles(m_values)) {
        const PreviewStorageUsage &usage = *m_values.usage;
        body->addWidget(
            captionLabel(grouped(totalFiles(usage))
                             + QStringLiteral(" files currently stored · same preview total as Storage Manager"),
                         m_body));

        auto *rows = new QWidget;
        auto *rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 8, 0, 0);
        rowsLayout->setSpacing(8);
        // Rows follow the fixed tier order, not the order of the usage map. A tier that is absent
        // from the map or has no files gets no row.
        for (PreviewStorageTier tier : allPreviewStorageTiers) {
            const auto found = usage.tiers.find(tier);
            if (found == usage.tiers.end() || found->second.files <= 0)
                continue;
            const PreviewStorageBucket &bucket = found->second;
            auto *row = new QWidget(rows);
            // The size goes along with the pointer, so the tier's text need not end in a null
            // character.
            row->setObjectName(QStringLiteral("tier-") + QLatin1String(toString(tier).data(), toString(tier).size()));
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(8);
            rowLayout->addWidget(qmLabel(displayLabel(tier), QMFont::style(QMTextStyle::callout), row), 0,
                                 Qt::AlignVCenter);
            QLabel *files = qmLabel(grouped(bucket.files)
                                        + (bucket.files == 1 ? QStringLiteral(" file") : QStringLiteral(" files")),
                                    QMFont::style(QMTextStyle::callout), row);
            qmSetSecondary(files);
            rowLayout->addWidget(files, 0, Qt::AlignVCenter);
            rowLayout->addStretch(1);
            rowLayout->addWidget(qmLabel(formatFileByteCount(std::max<std::int64_t>(bucket.bytes, 0)),
                                         QMFont::style(QMTextStyle::callout), row),
                                 0, Qt::AlignVCenter);
            rowsLayout->addWidget(row);
        }
        rowsLayout->addWidget(captionLabel(
            QStringLiteral("Includes older and unreferenced preview files, even if that tier is now switched off. "
                           "Originals, ratings, catalogues, logs and backups are not included. JPEG originals are "
                           "used directly for 1:1 and need no Native cache."),
            rows));
        // Every rebuild makes a new group, so the remembered state is passed in here and updated
        // by the connection below. Otherwise each change of values would close a breakdown the
        // user had opened.
        m_breakdown = new QMDisclosureGroup(QStringLiteral("Storage breakdown"), rows, m_isBreakdownExpanded, m_body);
        m_breakdown->setObjectName(QStringLiteral("storageBreakdown"));
        connect(m_breakdown, &QMDisclosureGroup::expandedChanged, this,
                [this](bool expanded) { m_isBreakdownExpanded = expanded; });
        body->addWidget(m_breakdown);
        if (m_values.estimate)
            body->addWidget(qmDivider(m_body));
    }

    // Left out while busy or after an error, but kept during a measurement, when the last known
    // sources still give a range.
    if (m_values.estimate && !m_values.isBusy && !m_values.error) {
        const PreviewStorageEstimate &estimate = *m_values.estimate;
        auto *details = new QWidget(m_body);
        details->setObjectName(QStringLiteral("storageEstimate"));
        auto *detailsLayout = new QVBoxLayout(details);
        detailsLayout->setContentsMargins(0, 0, 0, 0);
        detailsLayout->setSpacing(6);
        // With files stored the headline shows their size, so the range needs a row of its own.
        // With none stored the headline already shows the range, and a short note replaces the
        // row.
        if (hasStoredFiles(m_values)) {
            // The two labels are made without a parent; the row's layout gives them one when
            // spreadRow() adds them.
            detailsLayout->addWidget(spreadRow(qmLabel(QStringLiteral("Estimated full set with current settings"),
                                                       QMFont::style(QMTextStyle::callout)),
                                               qmLabel(formatStorageBytes(estimate.lowerBytes, estimate.upperBytes),
                                                       QMFont::style(QMTextStyle::callout)),
                                               details));
        } else {
            detailsLayout->addWidget(captionLabel(QStringLiteral("No preview files stored yet."), details));
        }
        detailsLayout->addWidget(captionLabel(grouped(estimate.imageCount)
                                                  + QStringLiteral(" available photos · Screen + Compare")
                                                  + (m_values.nativeEstimate ? QStringLiteral(" + Native") : QString()),
                                              details));
        if (m_values.nativeEstimate)
            detailsLayout->addWidget(captionLabel(
                QStringLiteral("Native portion: ")
                    + formatStorageBytes(m_values.nativeEstimate->lowerBytes, m_values.nativeEstimate->upperBytes),
                details));
        detailsLayout->addWidget(captionLabel(
            QStringLiteral("Planning range, not additional space needed or a size limit. JPEG detail and noise affect "
                           "the result; focus-detail crops are excluded from this estimate."),
            details));
        if (estimate.assumesDimensions)
            detailsLayout->addWidget(captionLabel(
                QStringLiteral("Where source dimensions are unknown, assumes 3:2 images; Match source Native uses a "
                               "broad 24–64 MP range."),
                details));
        body->addWidget(details);
    }

    m_column->addWidget(m_body);
    // The body is empty when nothing is busy, measured, estimated or failed. A hidden widget takes
    // no part in the layout, so the column's 12 pixels of spacing below the header go away too.
    m_body->setVisible(body->count() > 0);
}

// ---- Panel ----------------------------------------------------------------

PreviewStoragePanel::PreviewStoragePanel(PreviewPageHost &host, QWidget *parent)
    : QWidget(parent), m_host(host), m_model(new PreviewStorageModel(this))
{
    setObjectName(QStringLiteral("PreviewStoragePanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_summary = new PreviewStorageSummary(
        {}, [this] { requestRefresh(); }, this);
    layout->addWidget(m_summary);

    // The key is looked at first: a changed key starts a refresh, and render() then shows the
    // state which that leaves in the model.
    const auto keyAndRender = [this] {
        keyMayHaveChanged();
        render();
    };
    // Only root, project and busy enter the key. A progress signal that leaves these as they were
    // just renders and does not restart the measurement.
    for (auto signal : std::initializer_list<void (PreviewPageHost::*)()>{
             &PreviewPageHost::rootPathChanged, &PreviewPageHost::projectChanged, &PreviewPageHost::databaseChanged,
             &PreviewPageHost::scanProgressChanged, &PreviewPageHost::previewProgressChanged})
        connect(&m_host, signal, this, keyAndRender);
    // Busy is part of the key, so both its start and its end begin a new task: the first makes the
    // model stand by, the second measures.
    connect(&m_host.catalogueWork(), &CatalogueWorkGate::busyChanged, this, keyAndRender);
    // What was measured while the folder was away (its error above all) is
    // measured again once it is back.
    connect(&m_host, &PreviewPageHost::shootReconnected, this, &PreviewStoragePanel::requestRefresh);
    // These lead to render() alone and skip the key, so the changes a refresh makes to the model
    // cannot start another refresh.
    for (auto signal : {&PreviewStorageModel::usageChanged, &PreviewStorageModel::sourcesChanged,
                        &PreviewStorageModel::errorChanged, &PreviewStorageModel::isMeasuringChanged})
        connect(m_model, signal, this, &PreviewStoragePanel::render);
    // Every return to the application measures again.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                requestRefresh();
        });
    render();
}

PreviewStoragePanel::~PreviewStoragePanel()
{
    // Leaving the page ends its measurement.
    if (m_task)
        m_task->cancel();
}

// Two keys are equal only when all four fields are. A missing root or project stays empty, so
// closing a shoot changes the key just as opening one does.
PreviewStoragePanel::RefreshKey PreviewStoragePanel::refreshKey() const
{
    RefreshKey key;
    if (m_host.rootPath())
        key.root = pathText(*m_host.rootPath());
    if (m_host.project())
        key.project = m_host.project()->id;
    key.busy = m_host.catalogueWork().isBusy(Forbids::previewStorage);
    key.refreshID = m_refreshID;
    return key;
}

// None until there is a project and the model has its photographs grouped. It is worked out anew
// at each render, so changed project settings show up without another measurement.
std::optional<PreviewStorageEstimate> PreviewStoragePanel::estimate(bool nativeOnly) const
{
    if (!m_host.project() || !m_model->sources())
        return std::nullopt;
    // A long edge below 1 gives no native estimate, which also removes " + Native" and the native
    // portion from the summary.
    if (nativeOnly && m_host.project()->previewNativeLongEdge < 1)
        return std::nullopt;
    return PreviewStorageEstimate::estimate(*m_host.project(), *m_model->sources(), nativeOnly);
}

// The new identifier makes the key differ from the running task's even when root, project and busy
// are the same, which forces a new measurement. Before the first showing it only changes the
// identifier, and the first task picks that up.
void PreviewStoragePanel::requestRefresh()
{
    m_refreshID = QUuid::createUuid();
    keyMayHaveChanged();
    render();
}

void PreviewStoragePanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Started once the showing is over, so that no widget changes under it.
    if (!m_taskKey)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Tested again because the panel can be shown twice before the queued call runs.
                // The first call sets the key and the second then does nothing.
                if (!m_taskKey)
                    startTask();
            },
            Qt::QueuedConnection);
}

void PreviewStoragePanel::keyMayHaveChanged()
{
    // Nothing runs before the panel first appears.
    if (!m_taskKey)
        return;
    if (refreshKey() != *m_taskKey)
        startTask();
}

// Replaces the running task: the old token is cancelled before the new one is made, so the earlier
// file walk can stop and each refresh has a switch of its own.
void PreviewStoragePanel::startTask()
{
    if (m_task)
        m_task->cancel();
    m_task = std::make_shared<CancelToken>();
    const RefreshKey key = refreshKey();
    // Recorded before refresh() is called. A host signal raised during that call is compared with
    // this key; against the previous one it would look like a change and start yet another task.
    m_taskKey = key;
    m_currentRefresh = m_model->refresh(m_host, key.busy, m_task);
}

void PreviewStoragePanel::render()
{
    PreviewStorageSummaryValues values;
    values.usage = m_model->usage();
    values.estimate = estimate(false);
    values.nativeEstimate = estimate(true);
    values.isMeasuring = m_model->isMeasuring();
    // Read from the host now and not from the running task's key, so the summary is right about
    // busy even before any task has started.
    values.isBusy = refreshKey().busy;
    values.error = m_model->error();
    m_summary->setValues(std::move(values));
}

} // namespace quillmere
