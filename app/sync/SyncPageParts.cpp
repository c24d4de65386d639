/*
 * Builds the panels and rows of the sync page from plain values. The two panel functions turn a
 * summary or a result into a finished widget that is a snapshot: nothing here updates it later, so
 * new numbers mean clearing the layout and building again. Both panels are put together from the
 * same value rows. Object names and the "label" property set here are what SyncView searches for,
 * so they must change together with its lookups.
 */
#include "sync/SyncPageParts.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The hairline between the two columns of the summary.
class SyncVerticalRule : public QWidget {
public:
    // Only the width is fixed; the height comes from the columns on either side.
    explicit SyncVerticalRule(QWidget *parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QMPalette::stroke.resolve(this)); }
};

} // namespace

void clearSyncLayout(QLayout *layout)
{
    // Taking the first item moves the others up, so index 0 is asked for until the layout is
    // empty.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Deletion waits for the event loop because the widget may be the button whose click
            // led to this rebuild. Hiding and detaching it now keeps it off the screen and out of
            // findChild() searches until then.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            // A nested layout is its own layout item, so it is emptied here and then freed by the
            // delete below. For a widget, that delete frees only the item that held it.
            clearSyncLayout(inner);
        }
        delete item;
    }
}

QVBoxLayout *syncColumn(QWidget *owner, int spacing)
{
    auto *layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel *syncWrappingLabel(const QString &text, const QFont &font, bool secondary)
{
    QLabel *label = qmLabel(text, font);
    label->setWordWrap(true);
    // With a Minimum vertical policy the size hint is also the least height, so wrapped lines are
    // not squeezed when space is short.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    if (secondary)
        qmSetSecondary(label);
    return label;
}

QWidget *syncValueRow(const QString &label, int value, const std::optional<QMDynamicColor> &color)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("valueRow"));
    // SyncView::rowValue() compares this property with the label it is asked for; the name
    // "valueRow" alone is shared by all the rows.
    row->setProperty("label", label);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    QLabel *name = qmLabel(label, QMFont::style(QMTextStyle::body));
    name->setObjectName(QStringLiteral("rowLabel"));
    // Without a colour the label takes the secondary style and the number keeps its default one.
    if (color)
        qmBindColor(name, QPalette::WindowText, *color, 0.7);
    else
        qmSetSecondary(name);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    QLabel *number = qmLabel(QString::number(value), QMFont::style(QMTextStyle::body, QFont::Medium));
    number->setObjectName(QStringLiteral("rowValue"));
    if (color)
        qmBindColor(number, QPalette::WindowText, *color);
    layout->addWidget(number, 0, Qt::AlignVCenter);
    return row;
}

// The layout and its widgets have no parent yet. They gain one when the caller adds the layout to
// one that belongs to a widget.
QHBoxLayout *syncProgressRow(const QString &text)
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

QWidget *syncSummaryPanel(const XMPSyncSummary &summary)
{
    auto *panel = new QWidget;
    QVBoxLayout *layout = syncColumn(panel, 18);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new QMSectionTitle(QStringLiteral("1 \u00b7 Save XMP sidecars"),
                                         summary.pendingChanges == 0
                                             ? QStringLiteral("No pending XMP changes")
                                             : QStringLiteral("Review what will be saved beside your RAWs")),
                      1, Qt::AlignTop);
    header->addStretch(1);
    // The noun follows the count: 1 gives "1 change", while 0 gives "0 changes". The number is
    // grouped by the locale, so 1200 reads "1,200 changes" in US English.
    QLabel *pending =
        qmLabel(QLocale().toString(summary.pendingChanges)
                    + (summary.pendingChanges == 1 ? QStringLiteral(" change") : QStringLiteral(" changes")),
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
    left->addWidget(syncValueRow(QStringLiteral("Create"), summary.xmpToCreate));
    left->addWidget(syncValueRow(QStringLiteral("Update"), summary.xmpToUpdate));
    left->addWidget(syncValueRow(QStringLiteral("Back up first"), summary.existingXMPBackupsToCreate));
    // This row and the JPEG row appear only for a count of at least one, whereas the other rows
    // show their zeros.
    if (summary.noWriteNeeded >= 1)
        left->addWidget(syncValueRow(QStringLiteral("Already matching"), summary.noWriteNeeded));
    left->addStretch(1);
    auto *right = new QVBoxLayout;
    right->setSpacing(10);
    right->addWidget(new QMSectionTitle(QStringLiteral("Your edit")));
    right->addWidget(syncValueRow(QStringLiteral("Photographs"), summary.totalImagesInProject));
    if (summary.jpegImageCount >= 1)
        right->addWidget(syncValueRow(QStringLiteral("JPEGs \u00b7 excluded"), summary.jpegImageCount));
    right->addWidget(syncValueRow(QStringLiteral("Rated"), summary.ratedImages));
    right->addWidget(syncValueRow(QStringLiteral("Rejected"), summary.rejectedImages));
    right->addWidget(syncValueRow(QStringLiteral("Picked \u00b7 local only"), summary.pickedImages));
    right->addStretch(1);
    columns->addLayout(left, 1);
    // Both columns have a stretch of 1 and the rule has none, so they share the remaining width
    // while the rule keeps its single pixel.
    columns->addWidget(new SyncVerticalRule(panel));
    columns->addLayout(right, 1);
    layout->addLayout(columns);

    if (!summary.ratedByStar.empty()) {
        auto *stars = new QHBoxLayout;
        stars->setContentsMargins(0, 0, 0, 0);
        stars->setSpacing(18);
        stars->addStretch(1);
        // Stars run from high to low, and a rating without photographs is left out. With {5: 12,
        // 4: 0, 3: 4} the row reads 5★ with 12, then 3★ with 4. Keys outside 1 to 5 are not looked
        // up.
        for (int value = 5; value >= 1; --value) {
            const auto found = summary.ratedByStar.find(value);
            if (found == summary.ratedByStar.end() || found->second <= 0)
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

    if (summary.sidecarConflictImages >= 1)
        layout->addWidget(new QMNotice(QString::number(summary.sidecarConflictImages)
                                           + QStringLiteral(" shared sidecars need attention"),
                                       QStringLiteral("These ambiguous targets will be left untouched."),
                                       QStringLiteral("exclamationmark.triangle"), QMPalette::systemOrange));
    return qmPanel(panel);
}

// Created, Updated, Skipped and Failed are present even at zero, so a run that did nothing still
// reports that. The remaining rows appear only when they have something to count.
QWidget *syncResultPanel(const XMPSyncResult &result)
{
    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("resultPanel"));
    QVBoxLayout *layout = syncColumn(panel, 6);
    layout->addWidget(qmLabel(QStringLiteral("XMP save result"), QMFont::style(QMTextStyle::body, QFont::DemiBold)));
    layout->addWidget(syncValueRow(QStringLiteral("Created"), result.created, QMPalette::systemGreen));
    layout->addWidget(syncValueRow(QStringLiteral("Updated"), result.updated, QMPalette::systemBlue));
    layout->addWidget(syncValueRow(QStringLiteral("Skipped"), result.skipped));
    if (result.jpegSkipped >= 1)
        layout->addWidget(syncValueRow(QStringLiteral("JPEG ratings \u00b7 not exported"), result.jpegSkipped));
    if (result.skippedReadOnly >= 1) {
        // Giving syncValueRow() a colour would tint the label too. The row is therefore built
        // plain and then found by its inner names, so that only the number turns orange.
        QWidget *row = syncValueRow(QStringLiteral("  \u00b7 read-only target"), result.skippedReadOnly);
        row->setMaximumWidth(480);
        auto *label = row->findChild<QLabel *>(QStringLiteral("rowLabel"));
        label->setFont(QMFont::style(QMTextStyle::callout));
        qmBindColor(row->findChild<QLabel *>(QStringLiteral("rowValue")), QPalette::WindowText,
                    QMPalette::systemOrange);
        layout->addWidget(row, 0, Qt::AlignLeft);
    }
    // The colour is red only above zero. A run without failures shows its 0 in the secondary
    // colour, so it does not look like an alarm.
    layout->addWidget(syncValueRow(QStringLiteral("Failed"), result.failed,
                                   result.failed > 0 ? QMPalette::systemRed : QMPalette::secondaryText));
    if (result.concurrentChanges >= 1)
        layout->addWidget(syncValueRow(QStringLiteral("Changed during sync (still pending)"), result.concurrentChanges,
                                       QMPalette::systemOrange));
    if (result.catalogUpdateFailures >= 1)
        layout->addWidget(syncValueRow(QStringLiteral("Catalogue updates failed"), result.catalogUpdateFailures,
                                       QMPalette::systemRed));
    return qmPanel(panel);
}

} // namespace quillmere
