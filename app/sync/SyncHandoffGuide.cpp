/*
 * Builds the panel that explains how the next photo app gets to read the saved sidecars. The
 * destination is fixed at construction and decides the wording, and whether the workflow picker
 * and the help link exist. After that two things can change: a new readiness replaces only the
 * status symbol and text, and a new workflow clears and rebuilds the list of steps. A click in the
 * picker goes through setWorkflow, which also sets the picker, so both ways of changing the
 * workflow end in the same state.
 */
#include "sync/SyncHandoffGuide.h"

#include "design/QMAccessibility.h"
#include "design/QMButtons.h"
#include "design/QMNotice.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The vertical Minimum policy makes the label's size hint its least height, so a crowded layout
// does not squeeze the text below it.
QLabel *wrappingLabel(const QString &text, QMTextStyle style, bool secondary, QFont::Weight weight = QFont::Normal)
{
    QLabel *label = qmLabel(text, QMFont::style(style, weight));
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    if (secondary)
        qmSetSecondary(label);
    return label;
}

// The step number in a small filled circle.
class StepBadge : public QWidget {
public:
    StepBadge(int number, QWidget *parent) : QWidget(parent), m_number(number)
    {
        // A square of fixed size, so the ellipse drawn into the widget's rectangle comes out as a
        // circle.
        setFixedSize(26, 26);
        setFont(QMFont::style(QMTextStyle::caption, QFont::DemiBold));
        qmAccessibilityHidden(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The circle has no outline. The pen has to be set again before the number, because text
        // is drawn with the pen and would not show with NoPen.
        p.setPen(Qt::NoPen);
        // Both colours are resolved on each paint instead of being stored, so a repaint uses the
        // ones that apply at that time.
        p.setBrush(QMPalette::inset.resolve(this));
        p.drawEllipse(rect());
        p.setPen(QMPalette::primaryText.resolve(this));
        p.drawText(rect(), Qt::AlignCenter, QString::number(m_number));
    }

private:
    int m_number;
};

struct Step {
    QString title;
    QString detail;
};

// The row is created without a parent and gets one when the caller adds it to a layout that
// belongs to a widget. The badge is aligned to the top, so it stays beside the title when the
// detail wraps over several lines, and the texts take the spare width.
QWidget *stepRow(int number, const Step &step)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("guideStep"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new StepBadge(number, row), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel *title = wrappingLabel(step.title, QMTextStyle::callout, false, QFont::DemiBold);
    title->setObjectName(QStringLiteral("stepTitle"));
    texts->addWidget(title);
    texts->addWidget(wrappingLabel(step.detail, QMTextStyle::callout, true));
    layout->addLayout(texts, 1);
    return row;
}

// The position in the array is the step number on screen, so reordering the entries renumbers
// them. This list is shown for the alreadyImported workflow, followed by a warning and a note on
// the commands to avoid.
const Step alreadyImportedSteps[] = {
    {QStringLiteral("Open Library in Lightroom Classic"),
     QStringLiteral("Press G for Grid view. Select the correct shoot folder, then the photos whose ratings you want "
                    "to update.")},
    {QStringLiteral("Metadata \u2192 Read Metadata from Files"),
     QStringLiteral("Choose this in Lightroom\u2019s menu bar, then confirm Read. For a single photo the command may "
                    "say \u2018File\u2019.")},
    {QStringLiteral("Check the stars"),
     QStringLiteral("Confirm a few known ratings before continuing your edit. Quillmere does not automatically "
                    "update an open Lightroom catalogue.")},
};

// Shown for the newImport workflow. Saving comes first because the sidecars are read during the
// import and have to be in place by then.
const Step newImportSteps[] = {
    {QStringLiteral("Finish Save XMP sidecars above"),
     QStringLiteral("Resolve any failed or pending items. Each sidecar must stay beside its matching original RAW, "
                    "with the same base filename.")},
    {QStringLiteral("Import the original RAW folder"),
     QStringLiteral("In Lightroom Classic, use File \u2192 Import Photos and Video. Import the RAWs, not "
                    "Quillmere\u2019s generated previews; Lightroom reads their sidecars during import.")},
    {QStringLiteral("Confirm the imported stars"),
     QStringLiteral("Check a few known ratings. Avoid applying an import metadata preset that sets a different "
                    "rating.")},
};

// Shown for another photo app whatever the workflow is, with two notices below it. The wording
// stays general, as the menus and the XMP support differ from app to app.
const Step otherAppSteps[] = {
    {QStringLiteral("Keep each sidecar with its original"),
     QStringLiteral("Use the original RAW folder, not Quillmere\u2019s generated JPEG previews. The .xmp file needs "
                    "the same base filename as its RAW.")},
    {QStringLiteral("Import or refresh metadata in your app"),
     QStringLiteral("Check your app\u2019s support for XMP ratings and its metadata-import instructions. Already "
                    "imported? Use its read or reload metadata action\u2014not a write or save action back to "
                    "disk.")},
    {QStringLiteral("Test one photograph first"),
     QStringLiteral("Check a known star rating before applying the workflow to a whole shoot. Pick flags stay in "
                    "Quillmere; reject handling varies between apps.")},
};

} // namespace

// ---- Segmented picker ---------------------------------------------------------

SyncSegmentedPicker::SyncSegmentedPicker(const QString &title, const QString &accessibleLabel,
                                         const QStringList &options, QWidget *parent)
    : QWidget(parent), m_group(new QButtonGroup(this))
{
    setAccessibleName(accessibleLabel);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(qmLabel(title, QMFont::style(QMTextStyle::body)), 0, Qt::AlignVCenter);
    auto *segments = new QHBoxLayout;
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // The group keeps at most one segment checked. None is checked at first, so the code that
    // creates the picker has to choose the starting one.
    m_group->setExclusive(true);
    for (int i = 0; i < options.size(); ++i) {
        auto *segment = new QPushButton(options[i], this);
        segment->setObjectName(QStringLiteral("segment"));
        segment->setCheckable(true);
        segment->setFont(QMFont::style(QMTextStyle::callout));
        segment->setAccessibleDescription(accessibleLabel);
        // The button's id in the group is its index in the options, which lets checkedId and
        // idClicked be used as indexes without a lookup.
        m_group->addButton(segment, i);
        segments->addWidget(segment);
        m_segments.append(segment);
    }
    layout->addLayout(segments);
    layout->addStretch(1);
    // idClicked comes from a click, not from setChecked. The signal therefore reports the user's
    // choice only, and setCurrentIndex can be called from a handler of it without starting a loop.
    connect(m_group, &QButtonGroup::idClicked, this, &SyncSegmentedPicker::activated);
}

int SyncSegmentedPicker::currentIndex() const
{
    // Gives -1 as long as no segment is checked.
    return m_group->checkedId();
}

void SyncSegmentedPicker::setCurrentIndex(int index)
{
    // value() returns null for an index outside the list, so with two segments an index of 2 or -1
    // leaves the choice as it was.
    if (QAbstractButton *segment = m_segments.value(index))
        segment->setChecked(true);
}

// ---- Guide --------------------------------------------------------------------------

QString SyncHandoffGuide::label(Workflow workflow)
{
    switch (workflow) {
    case Workflow::alreadyImported: return QStringLiteral("Already in Lightroom");
    case Workflow::newImport: return QStringLiteral("Not imported yet");
    }
    // Reached only by a value that is not one of the enumerators. There is no default case, so a
    // compiler can warn when a new workflow has no label.
    return {};
}

// Picks one of six texts, from three readiness states and two kinds of destination. The
// constructor and setReadiness both take the text from here, so a guide created as ready reads the
// same as one that becomes ready later. Even the ready text says that the app still has to read
// the files, because readiness covers only the sidecars and not the other app's catalogue.
QString SyncHandoffGuide::statusMessage(SyncDestination destination, SyncHandoffReadiness readiness)
{
    const bool lightroom = destination == SyncDestination::lightroomClassic;
    switch (readiness) {
    case SyncHandoffReadiness::notChecked:
        return lightroom ? QStringLiteral("First, check the summary and sync any pending changes above.")
                         : QStringLiteral("Check the XMP summary and save any pending changes above.");
    case SyncHandoffReadiness::pending:
        return lightroom ? QStringLiteral("Some changes still need attention. Resolve any sync issues above before "
                                          "reading metadata in Lightroom.")
                         : QStringLiteral("Resolve pending changes or XMP issues above before reading the sidecars "
                                          "in your photo app.");
    case SyncHandoffReadiness::sidecarsReady:
        return lightroom ? QStringLiteral("No pending XMP changes. Lightroom still needs to read the sidecars; "
                                          "Quillmere cannot confirm its catalogue is up to date.")
                         : QStringLiteral("No pending XMP changes. Your photo app still needs to read the sidecars; "
                                          "Quillmere cannot confirm its catalogue is up to date.");
    }
    return {};
}

QUrl SyncHandoffGuide::vendorHelpURL()
{
    return QUrl(QStringLiteral("https://helpx.adobe.com/lightroom-classic/help/advanced-metadata-actions.html"));
}

SyncHandoffGuide::SyncHandoffGuide(SyncHandoffReadiness readiness, SyncDestination destination, QWidget *parent)
    : QWidget(parent), m_readiness(readiness), m_destination(destination)
{
    setObjectName(QStringLiteral("SyncHandoffGuide"));
    const bool lightroom = destination == SyncDestination::lightroomClassic;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->addWidget(new QMSectionTitle(lightroom ? QStringLiteral("2 \u00b7 Read the ratings in Lightroom")
                                                   : QStringLiteral("2 \u00b7 Read the ratings in your photo app"),
                                         QStringLiteral("Saving sidecars does not update an app\u2019s catalogue")));

    auto *status = new QHBoxLayout;
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    const bool ready = readiness == SyncHandoffReadiness::sidecarsReady;
    // The same choice of symbol is made in setReadiness; a change to one has to be made in the
    // other, or the symbol will depend on how the state was reached.
    m_statusSymbol = new QMSymbolView(ready ? QStringLiteral("checkmark.circle") : QStringLiteral("info.circle"), 13,
                                      QMPalette::secondaryText, QSize(16, 16));
    m_statusSymbol->setObjectName(QStringLiteral("guideStatusSymbol"));
    status->addWidget(m_statusSymbol, 0, Qt::AlignTop);
    m_status = wrappingLabel(statusMessage(destination, readiness), QMTextStyle::callout, true);
    m_status->setObjectName(QStringLiteral("guideStatus"));
    status->addWidget(m_status, 1);
    column->addLayout(status);

    // For another app this block is skipped and m_picker stays null, which the code that uses it
    // later has to allow for.
    if (lightroom) {
        column->addWidget(wrappingLabel(
            QStringLiteral("Sidecars are for proprietary RAWs such as ARW, CR3 and NEF. Lightroom normally stores JPEG "
                           "and DNG metadata inside the image file; for these formats, use the ratings-only plug-in "
                           "after import instead. JPEGs are excluded from sidecar sync."),
            QMTextStyle::caption, true));
        // The order of the labels sets the indexes: 0 is alreadyImported and 1 is newImport. The
        // click handler below and setWorkflow rely on the same mapping.
        m_picker = new SyncSegmentedPicker(QStringLiteral("Where are your photos?"),
                                           QStringLiteral("Lightroom import workflow"),
                                           {label(Workflow::alreadyImported), label(Workflow::newImport)}, content);
        m_picker->setObjectName(QStringLiteral("workflowPicker"));
        // Matches the initial value of m_workflow, so the checked segment and the first list of
        // steps agree.
        m_picker->setCurrentIndex(0);
        connect(m_picker, &SyncSegmentedPicker::activated, this,
                [this](int index) { setWorkflow(index == 1 ? Workflow::newImport : Workflow::alreadyImported); });
        column->addWidget(m_picker);
    }

    auto *steps = new QWidget;
    m_steps = new QVBoxLayout(steps);
    m_steps->setContentsMargins(0, 0, 0, 0);
    m_steps->setSpacing(18);
    column->addWidget(steps);
    // Called directly, because setWorkflow would return early for the workflow that is already
    // set. The steps layout has to exist by now.
    rebuildSteps();

    if (lightroom) {
        m_link = new QMLinkButton(QStringLiteral("Adobe\u2019s metadata and conflict guidance \u2197"), content);
        m_link->setObjectName(QStringLiteral("vendorLink"));
        m_link->setFont(QMFont::style(QMTextStyle::caption));
        connect(m_link, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(vendorHelpURL()); });
        column->addWidget(m_link, 0, Qt::AlignLeft);
    }

    outer->addWidget(qmPanel(content, this));
}

void SyncHandoffGuide::setReadiness(SyncHandoffReadiness readiness)
{
    // Lets the caller pass the readiness as often as it likes; the labels are touched only on a
    // real change. The steps do not depend on readiness and are left alone.
    if (readiness == m_readiness)
        return;
    m_readiness = readiness;
    m_statusSymbol->setSymbolName(readiness == SyncHandoffReadiness::sidecarsReady ? QStringLiteral("checkmark.circle")
                                                                                   : QStringLiteral("info.circle"));
    m_status->setText(statusMessage(m_destination, readiness));
}

void SyncHandoffGuide::setWorkflow(Workflow workflow)
{
    if (workflow == m_workflow)
        return;
    m_workflow = workflow;
    // After a click the right segment is already checked and this changes nothing; after a call
    // from code it moves the picker along. Without a picker the workflow is still stored, though
    // the steps for another app come out the same.
    if (m_picker)
        m_picker->setCurrentIndex(workflow == Workflow::newImport ? 1 : 0);
    rebuildSteps();
}

void SyncHandoffGuide::rebuildSteps()
{
    // takeAt returns null once the layout is empty, which ends the loop. It also passes the item
    // to the caller, hence the delete below, but the item does not own its widget, which has to be
    // removed separately.
    while (QLayoutItem *item = m_steps->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // deleteLater acts only when control is back in the event loop. Without hiding, the
            // old row would stay visible among the new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Takes the array by reference, so its length is known to the loop and lists of different
    // lengths work. Numbering starts again at 1 for each call: three entries get the badges 1, 2
    // and 3.
    const auto addSteps = [this](const auto &steps) {
        int number = 1;
        for (const Step &step : steps)
            m_steps->addWidget(stepRow(number++, step));
    };
    // The destination is tested before the workflow, which has no meaning for another app.
    if (m_destination == SyncDestination::otherApp) {
        addSteps(otherAppSteps);
        m_steps->addWidget(new QMNotice(
            QStringLiteral("Check compatibility before a bulk import"),
            QStringLiteral("Not every app reads external XMP sidecars, especially for DNG or managed photo libraries. "
                           "The Lightroom plug-in is Classic-only; neither it nor these Classic metadata commands "
                           "apply to cloud Lightroom. Quillmere never edits the original image file."),
            QStringLiteral("info.circle"), QMPalette::accent));
        m_steps->addWidget(new QMNotice(QStringLiteral("Already edited in your next app?"),
                                        QStringLiteral("Reading metadata may replace more than stars. Back up the "
                                                       "catalogue and review that app\u2019s conflict options before "
                                                       "reloading sidecars."),
                                        QStringLiteral("exclamationmark.triangle"), QMPalette::systemOrange));
        return;
    }
    if (m_workflow == Workflow::newImport) {
        addSteps(newImportSteps);
        return;
    }
    // What is left is Lightroom with photos it already knows. Only here can a reading replace
    // edits made there, so the import steps above return without this warning.
    addSteps(alreadyImportedSteps);
    m_steps->addWidget(new QMNotice(
        QStringLiteral("Already edited in Lightroom? Read this first."),
        QStringLiteral("Read Metadata is not ratings-only: it can replace catalogue metadata and Develop settings with "
                       "values from disk. If you have edited these photos in Lightroom, back up the catalogue and "
                       "test one photo first."),
        QStringLiteral("exclamationmark.triangle"), QMPalette::systemOrange));
    m_steps->addWidget(wrappingLabel(
        QStringLiteral("Do not choose Save Metadata to Files (Ctrl+S) or Overwrite Settings first: those send "
                       "Lightroom\u2019s current metadata back to disk, in the opposite direction."),
        QMTextStyle::caption, true));
}

} // namespace quillmere
