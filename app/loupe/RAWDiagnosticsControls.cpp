/*
 * Offers the diagnostics of one RAW attempt in a collapsible group, with buttons to view them in a
 * sheet, copy them or reveal the log file. setInputs stores the session and its flags, then
 * refresh takes a snapshot and updates the buttons, the warning and an open sheet from it. Each of
 * the three actions calls refresh first, so it works on the session's current text and path rather
 * than on what was last drawn. The sheet holds no session; it shows the text it is handed.
 */
#include "loupe/RAWDiagnosticsControls.h"

#include "design/QMDisclosureGroup.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/FileRevealer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The quaternary fill behind the report, at 40 %.
constexpr QMDynamicColor reportFill{{0.0f, 0.0f, 0.0f, 0.1f * 0.4f}, {1.0f, 1.0f, 1.0f, 0.1f * 0.4f}};

// Paints the rounded backing for the report. The text editor laid over it is made transparent so
// that this fill shows through, and the colour is resolved at each paint rather than stored.
class ReportBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(path, reportFill.resolve(this));
    }
};

} // namespace

const QString RAWDiagnosticsSheet::privacyNote = QStringLiteral(
    "Local technical report for this attempt. Includes the filename and camera model, not photograph pixels, GPS or "
    "serial numbers. Review it before sharing. Logs remain in the project\u2019s .Quillmere/logs folder after preview "
    "cleanup.");

RAWDiagnosticsSheet::RAWDiagnosticsSheet(const QString &report, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("rawDiagnosticsSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("RAW diagnostics"));
    // The size is fixed, so a long report scrolls inside the editor instead of growing the sheet.
    setFixedSize(sheetSize);
    setSizeGripEnabled(false);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(14);
    stack->addWidget(qmLabel(tr("RAW diagnostics"), QMFont::style(QMTextStyle::title2, QFont::DemiBold), this));
    auto *note = qmLabel(privacyNote, QMFont::style(QMTextStyle::callout), this);
    note->setObjectName(QStringLiteral("rawDiagnosticsPrivacyNote"));
    note->setWordWrap(true);
    qmSetSecondary(note);
    stack->addWidget(note);

    auto *background = new ReportBackground(this);
    auto *inset = new QVBoxLayout(background);
    inset->setContentsMargins(0, 0, 0, 0);
    m_report = new QPlainTextEdit(background);
    m_report->setObjectName(QStringLiteral("rawDiagnosticsReport"));
    m_report->setReadOnly(true);
    // Read-only text can still be selected by mouse and keyboard, so a part of the report can be
    // copied by hand.
    m_report->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_report->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_report->setFont(QMFont::monospaced(QMFont::captionSize));
    m_report->setFrameShape(QFrame::NoFrame);
    m_report->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_report->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_report->document()->setDocumentMargin(12);
    // Both this and the style sheet below keep the editor from painting its own background over
    // the rounded fill.
    m_report->viewport()->setAutoFillBackground(false);
    m_report->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Set as plain text, so a filename or message that looks like markup appears exactly as
    // written.
    m_report->setPlainText(report);
    inset->addWidget(m_report);
    // The stretch factor gives the report all the height that the title, note and buttons leave.
    stack->addWidget(background, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_done = new QPushButton(tr("Done"), this);
    m_done->setObjectName(QStringLiteral("rawDiagnosticsDone"));
    m_done->setDefault(true);
    // Escape rejects the dialog, which closes it like Done.
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(m_done);
    stack->addLayout(buttons);
}

// Builds the group with no session yet. The default reveal action can be replaced through
// setRevealAction, for instance to observe the path without opening a file manager.
RAWDiagnosticsControls::RAWDiagnosticsControls(QWidget *parent)
    : QWidget(parent), m_reveal([](const std::filesystem::path &file) { revealInFileManager(file); })
{
    setObjectName(QStringLiteral("rawDiagnosticsControls"));
    const QFont caption = QMFont::style(QMTextStyle::caption);

    auto *label = new QWidget;
    auto *labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    // The same symbol is made twice, once in each colour. applyLabelStyle shows exactly one of
    // them, so the pair must be switched together.
    m_primarySymbol =
        new QMSymbolView(QStringLiteral("wrench.and.screwdriver"), 11, QMPalette::primaryText, QSize(13, 13), label);
    m_secondarySymbol =
        new QMSymbolView(QStringLiteral("wrench.and.screwdriver"), 11, QMPalette::secondaryText, QSize(13, 13), label);
    labelRow->addWidget(m_primarySymbol);
    labelRow->addWidget(m_secondarySymbol);
    m_title = qmLabel(tr("Troubleshooting"), caption, label);
    m_title->setObjectName(QStringLiteral("troubleshootingLabel"));
    labelRow->addWidget(m_title);
    labelRow->addStretch(1);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_row = new QWidget(content);
    m_row->setObjectName(QStringLiteral("troubleshootingActions"));
    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(0, 0, 0, 0);
    m_view = new QPushButton(tr("View diagnostics\u2026"), m_row);
    m_copy = new QPushButton(tr("Copy diagnostics"), m_row);
    m_revealButton = new QPushButton(tr("Show log in file manager"), m_row);
    for (QPushButton *button : {m_view, m_copy, m_revealButton}) {
        button->setFont(caption);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    column->addWidget(m_row);
    m_warning = qmLabel(QString(), caption, content);
    m_warning->setObjectName(QStringLiteral("troubleshootingWarning"));
    m_warning->setWordWrap(true);
    qmBindColor(m_warning, QPalette::WindowText, QMPalette::systemOrange);
    column->addWidget(m_warning);

    m_group = new QMDisclosureGroup(label, content, false, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_group);

    connect(m_view, &QPushButton::clicked, this, &RAWDiagnosticsControls::showSheet);
    connect(m_copy, &QPushButton::clicked, this, &RAWDiagnosticsControls::copyDiagnostics);
    connect(m_revealButton, &QPushButton::clicked, this, &RAWDiagnosticsControls::revealLog);
    // The session may have gained lines while the group was closed, so opening it takes a new
    // snapshot.
    connect(m_group, &QMDisclosureGroup::expandedChanged, this, [this](bool expanded) {
        if (expanded)
            refresh();
    });
    // With no session and m_revealOnFailure still false, these two calls give the label its
    // secondary colour and hide the log button and the warning.
    applyLabelStyle();
    refresh();
}

bool RAWDiagnosticsControls::isExpanded() const
{
    return m_group->isExpanded();
}

void RAWDiagnosticsControls::setInputs(std::shared_ptr<RAWDiagnosticSession> session, bool busy, bool revealOnFailure)
{
    // "Copied" belongs to one attempt. Passing the same session again keeps it, while a different
    // session, or none after one, clears it. The identifiers are compared because the state of one
    // attempt may be passed in many times.
    const std::optional<QUuid> id = session ? std::optional(session->id()) : std::nullopt;
    if (id != m_sessionID)
        m_copied = false;
    m_sessionID = id;
    m_session = std::move(session);
    m_busy = busy;
    // The old flag is kept to detect the change from false to true. All members are stored before
    // setExpanded below, because expanding can run refresh through expandedChanged and must find
    // the new session.
    const bool wasRevealing = m_revealOnFailure;
    m_revealOnFailure = revealOnFailure;
    if (!m_shownOnce) {
        // A failed attempt opens with the group open; any other closed.
        m_shownOnce = true;
        m_group->setExpanded(revealOnFailure);
    } else if (revealOnFailure && !wasRevealing) {
        // Opens the group only at the moment failure is first reported. With flags false, true,
        // true it opens on the second call, and a user who then closes it is not overruled by the
        // third. A flag that goes back to false does not close it.
        m_group->setExpanded(true);
    }
    applyLabelStyle();
    refresh();
}

// Depends on m_revealOnFailure alone, so it has to run after that flag changes.
void RAWDiagnosticsControls::applyLabelStyle()
{
    qmBindColor(m_title, QPalette::WindowText, m_revealOnFailure ? QMPalette::primaryText : QMPalette::secondaryText);
    m_primarySymbol->setVisible(m_revealOnFailure);
    m_secondarySymbol->setVisible(!m_revealOnFailure);
}

void RAWDiagnosticsControls::refresh()
{
    // Without a session an empty snapshot is used, which clears the text and hides the log button
    // and the warning instead of leaving those of an earlier attempt.
    m_snapshot = m_session ? m_session->snapshot() : RAWDiagnosticSession::Snapshot{};
    // Disabling the row disables all three buttons while an attempt is busy.
    m_row->setEnabled(!m_busy);
    m_copy->setText(m_copied ? tr("Copied") : tr("Copy diagnostics"));
    // The path exists only once a log file was created, so there is no button for a file that was
    // never made.
    m_revealButton->setVisible(m_snapshot.logPath.has_value());
    m_warning->setText(m_snapshot.warning.value_or(QString()));
    m_warning->setVisible(m_snapshot.warning.has_value());
    if (m_sheet)
        m_sheet->report()->setPlainText(m_snapshot.text);
}

void RAWDiagnosticsControls::showSheet()
{
    refresh();
    // An open sheet has already received the new text from refresh, so a second one is not made.
    if (m_sheet)
        return;
    auto *sheet = new RAWDiagnosticsSheet(m_snapshot.text, window());
    // The sheet deletes itself when closed. m_sheet is a QPointer and becomes null at that point,
    // which lets the next call make a new sheet and keeps refresh from touching a deleted one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    // open() returns at once and the sheet stays window-modal, so later refreshes can still update
    // it.
    sheet->open();
}

void RAWDiagnosticsControls::copyDiagnostics()
{
    refresh();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Cleared first, so text left from an earlier copy cannot make the comparison below succeed if
    // setText has no effect.
    clipboard->clear();
    clipboard->setText(m_snapshot.text);
    // Whether the pasteboard took the text, as far as it tells.
    m_copied = clipboard->text() == m_snapshot.text;
    m_copy->setText(m_copied ? tr("Copied") : tr("Copy diagnostics"));
}

void RAWDiagnosticsControls::revealLog()
{
    refresh();
    // A session without a log file has no path, and calling an empty std::function would throw, so
    // both are checked.
    if (m_snapshot.logPath && m_reveal)
        m_reveal(*m_snapshot.logPath);
}

} // namespace quillmere
