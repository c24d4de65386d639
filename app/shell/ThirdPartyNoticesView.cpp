/*
 * Shows the licence documents and exports the RAW library's source archive. Choosing in the picker
 * sets the selected id, and showSelection() brings the picker and the text pane in line with it.
 * An export goes from exportSource(), which has the archive checked on a worker thread, to
 * finishVerification() on the main thread, which asks for a destination and passes the checked
 * bytes to writeAtomically(). The exporting flag blocks a second run until that chain ends.
 * Failures go to setExportError(), which keeps the stored error and the alert in step.
 */
#include "shell/ThirdPartyNoticesView.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMText.h"
#include "shell/WindowPlacement.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace quillmere {

namespace {

constexpr int largeTitleSize = 26;

// Refers to the window without owning it. The QPointer turns null when the window is destroyed,
// which is how showWindow() knows to build a new one.
QPointer<ThirdPartyNoticesView> &sharedNotices()
{
    static QPointer<ThirdPartyNoticesView> window;
    return window;
}

// Blocks in a nested event loop until the user answers. Cancelling and an empty choice both come
// back as nullopt, which finishVerification() takes as nothing to write.
std::optional<QString> defaultSavePanel(const QString &title, const QString &proposedName)
{
    // Free-standing: the export does not tie up the notices window.
    QFileDialog dialog(nullptr, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters({QStringLiteral("application/gzip")});
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

// Both arguments are moved into const members, so the body must read m_documents and m_decoder and
// not the parameters. showSelection() comes last because it needs the picker and the text pane.
ThirdPartyNoticesView::ThirdPartyNoticesView(QList<ThirdPartyNotices::Document> documents, DecoderDistribution decoder,
                                             QWidget *parent)
    : QMCanvas(parent), m_documents(std::move(documents)), m_decoder(std::move(decoder)),
      // The first document of the fixed list, whatever list was given.
      m_selection(QString::fromLatin1(ThirdPartyNotices::recordMappingID)), m_savePanel(defaultSavePanel)
{
    setObjectName(QStringLiteral("ThirdPartyNoticesView"));
    setMinimumSize(minimumContentSize);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    QLabel *title = qmLabel(tr("Third-Party Notices"), QMFont::system(largeTitleSize, QFont::Bold), this);
    title->setObjectName(QStringLiteral("title"));
    qmAccessibilityHeading(title);
    stack->addWidget(title);

    QLabel *subtitle = qmLabel(tr("The open-source components included in this edition of Quillmere."),
                               QMFont::style(QMTextStyle::body), this);
    subtitle->setWordWrap(true);
    qmSetSecondary(subtitle);
    stack->addWidget(subtitle);

    // The decoder box.
    auto *box = new QMSurface(QMPalette::accent, 0.08, 12, this);
    box->setObjectName(QStringLiteral("decoderBox"));
    auto *boxStack = new QVBoxLayout(box);
    boxStack->setContentsMargins(16, 16, 16, 16);
    boxStack->setSpacing(8);
    QLabel *heading = qmLabel(QStringLiteral("LibRaw ") + m_decoder.version + tr(" \u00B7 CDDL 1.0"),
                              QMFont::style(QMTextStyle::body, QFont::DemiBold), box);
    heading->setObjectName(QStringLiteral("decoderHeading"));
    boxStack->addWidget(heading);
    QLabel *about = qmLabel(tr("Unmodified source is included with this app. The decoder runs in a "
                               "separate helper; that separation does not change its licence "
                               "obligations."),
                            QMFont::style(QMTextStyle::body), box);
    about->setWordWrap(true);
    boxStack->addWidget(about);
    m_digest = qmLabel(tr("Source SHA-256: ") + m_decoder.sourceSHA256, QMFont::monospaced(QMFont::captionSize), box);
    m_digest->setObjectName(QStringLiteral("sourceDigest"));
    m_digest->setWordWrap(true);
    m_digest->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    boxStack->addWidget(m_digest);
    auto *row = new QHBoxLayout;
    m_export = new QPushButton(tr("Export matching source\u2026"), box);
    m_export->setObjectName(QStringLiteral("exportSource"));
    row->addWidget(m_export, 0, Qt::AlignVCenter);
    m_upstream = new QMLabel(box);
    m_upstream->setObjectName(QStringLiteral("upstreamSource"));
    m_upstream->setTextFormat(Qt::RichText);
    // Both values are escaped because the label parses them as HTML. The two-argument arg() fills
    // both markers in one pass, so a percent code such as %2F in the address is not mistaken for
    // the second marker.
    m_upstream->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                            .arg(m_decoder.sourceDownloadURL.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                 tr("Upstream source").toHtmlEscaped()));
    m_upstream->setAccessibleName(tr("Upstream source"));
    m_upstream->setOpenExternalLinks(true);
    m_upstream->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    row->addWidget(m_upstream, 0, Qt::AlignVCenter);
    row->addStretch(1);
    boxStack->addLayout(row);
    stack->addWidget(box);

    // The document picker.
    auto *pickerRow = new QHBoxLayout;
    QLabel *pickerLabel = qmLabel(tr("Licence document"), QMFont::style(QMTextStyle::body), this);
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("licenceDocument"));
    m_picker->setAccessibleName(tr("Licence document"));
    pickerLabel->setBuddy(m_picker);
    for (const ThirdPartyNotices::Document &document : m_documents)
        m_picker->addItem(document.title, document.id);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_picker, 1);
    stack->addLayout(pickerRow);

    // The complete text.
    auto *panel = new QMSurface(QMPalette::panel, 1.0, 10, this);
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    m_text = new QPlainTextEdit(panel);
    m_text->setObjectName(QStringLiteral("licenceText"));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setFont(QMFont::monospaced(QMFont::bodySize));
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_text->document()->setDocumentMargin(16);
    m_text->setAccessibleName(tr("Complete licence text"));
    m_text->viewport()->setAutoFillBackground(false);
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    panelLayout->addWidget(m_text);
    stack->addWidget(panel, 1);

    // The activated signal follows the user's choice and not setCurrentIndex(), so showSelection()
    // can move the picker without calling back into setSelection().
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            setSelection(m_picker->itemData(index).toString());
    });
    connect(m_export, &QPushButton::clicked, this, &ThirdPartyNoticesView::exportSource);
    showSelection();
}

// Destroys an open alert while this object's members are still alive. Left to the QWidget
// destructor, it would outlast m_alert and the stored error, which its finished handler uses.
ThirdPartyNoticesView::~ThirdPartyNoticesView()
{
    if (m_alert)
        delete m_alert.data();
}

void ThirdPartyNoticesView::setSelection(const QString &id)
{
    m_selection = id;
    showSelection();
}

// The first document with the selected id wins. Without a match, as with an empty list, the result
// is the prompt and not an empty text.
QString ThirdPartyNoticesView::displayedText() const
{
    for (const ThirdPartyNotices::Document &document : m_documents)
        if (document.id == m_selection)
            return document.text;
    return tr("Select a licence document.");
}

void ThirdPartyNoticesView::showSelection()
{
    // For an id that is not in the list findData() gives -1, and setCurrentIndex(-1) leaves the
    // picker blank above the prompt text.
    const int index = m_picker->findData(m_selection);
    m_picker->setCurrentIndex(index);
    m_text->setPlainText(displayedText());
}

void ThirdPartyNoticesView::setExporting(bool exporting)
{
    m_exporting = exporting;
    m_export->setText(exporting ? tr("Checking source\u2026") : tr("Export matching source\u2026"));
    m_export->setEnabled(!exporting);
    Q_EMIT exportingChanged(exporting);
}

// Handles three changes: a first error opens an alert, a further error while one is open replaces
// its details, and clearing the error removes the alert. The signal goes out even when the value
// is the same as before.
void ThirdPartyNoticesView::setExportError(std::optional<QString> error)
{
    m_exportError = std::move(error);
    if (m_exportError && !m_alert) {
        auto *alert = new QMessageBox(this);
        alert->setWindowModality(Qt::WindowModal);
        alert->setIcon(QMessageBox::Warning);
        alert->setWindowTitle(tr("Could not export source"));
        alert->setText(tr("Could not export source"));
        alert->setInformativeText(*m_exportError);
        alert->setTextFormat(Qt::PlainText);
        alert->addButton(tr("OK"), QMessageBox::AcceptRole);
        // However the alert goes away, the error goes with it.
        connect(alert, &QMessageBox::finished, this, [this, alert] {
            alert->deleteLater();
            if (m_alert == alert) {
                // Cleared before the nested call, so that setExportError() finds no alert to
                // remove and just drops the error and emits its signal. Otherwise the alert would
                // be scheduled for deletion twice.
                m_alert = nullptr;
                setExportError(std::nullopt);
            }
        });
        m_alert = alert;
        // Unlike exec(), open() returns at once, so the export can clear its busy state while the
        // alert is still up.
        alert->open();
    } else if (m_exportError && m_alert) {
        m_alert->setInformativeText(*m_exportError);
    } else if (!m_exportError && m_alert) {
        QMessageBox *alert = m_alert;
        m_alert = nullptr;
        alert->deleteLater();
    }
    Q_EMIT exportErrorChanged();
}

// Returns before the check is done. A call during a running export is ignored, even while the save
// dialog is open.
void ThirdPartyNoticesView::exportSource()
{
    if (m_exporting)
        return;
    setExporting(true);
    // The worker gets its own copy of the function and does not capture this. The watcher is a
    // child of the window, so if the window is destroyed during the check, the watcher goes too
    // and finishVerification() is not called.
    auto verify = m_decoder.verifiedSourceArchive;
    auto *watcher = new QFutureWatcher<std::expected<QByteArray, QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        finishVerification(watcher->result());
    });
    // Set after the connection is made, so that a quick finish is not missed.
    watcher->setFuture(QtConcurrent::run([verify]() -> std::expected<QByteArray, QString> {
        // Calling an empty std::function would throw, so this case becomes an error text like the
        // other failures.
        if (!verify)
            return std::unexpected(tr("The bundled LibRaw distribution resources are missing. "
                                      "Please reinstall Quillmere."));
        return verify();
    }));
}

// The busy state lasts through the dialog and the write, and both ways out clear it. A cancelled
// dialog or an empty m_savePanel writes nothing and reports no error.
void ThirdPartyNoticesView::finishVerification(std::expected<QByteArray, QString> archive)
{
    if (!archive) {
        // Nothing is asked and nothing written for an archive that failed.
        setExportError(archive.error());
        setExporting(false);
        return;
    }
    const std::optional<QString> destination = m_savePanel
        ? m_savePanel(tr("Export LibRaw source"),
                      QStringLiteral("LibRaw-") + m_decoder.version + QStringLiteral(".tar.gz"))
        : std::nullopt;
    if (destination && !destination->isEmpty()) {
        // The bytes that passed verification, not a second read.
        if (auto written = writeAtomically(*destination, *archive); !written)
            setExportError(written.error());
    }
    setExporting(false);
}

// Until commit() succeeds, a file already at the path keeps its contents, whichever step fails. An
// empty array passes the size check, 0 against 0, and gives an empty file.
std::expected<void, QString> ThirdPartyNoticesView::writeAtomically(const QString &path, const QByteArray &bytes)
{
    const auto failure = [&](const QString &why) {
        return std::unexpected(tr("Could not write \u201C%1\u201D: %2").arg(path, why));
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failure(file.errorString());
    // A short count fails just as -1 does: 600 of 1000 bytes written ends here and does not reach
    // commit().
    if (file.write(bytes) != bytes.size()) {
        // Copied first, so that cancelling cannot alter the reason that is reported.
        const QString why = file.errorString();
        file.cancelWriting();
        return failure(why);
    }
    if (!file.commit())
        return failure(file.errorString());
    return {};
}

ThirdPartyNoticesView *ThirdPartyNoticesView::sharedWindow()
{
    return sharedNotices();
}

ThirdPartyNoticesView *ThirdPartyNoticesView::showWindow()
{
    QPointer<ThirdPartyNoticesView> &window = sharedNotices();
    if (!window) {
        window = new ThirdPartyNoticesView(ThirdPartyNotices::load());
        // Closing destroys the window and so nulls the shared pointer; the next showWindow() then
        // loads the documents again.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(tr("Third-Party Notices"));
        placeOnMainWindowScreen(window, defaultWindowSize);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace quillmere
