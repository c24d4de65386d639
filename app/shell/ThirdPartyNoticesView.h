#pragma once

#include "design/QMCanvas.h"
#include "shell/ThirdPartyNotices.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
#include <QMessageBox>
class QPlainTextEdit;
class QPushButton;

namespace quillmere {

// The licence notices window's content: the decoder's version, licence and
// pinned source digest with the source export, and a picker over the
// licence documents with the chosen one's complete text.
class ThirdPartyNoticesView : public QMCanvas {
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{680, 560};
    static constexpr QSize defaultWindowSize{780, 700};

    // Asks where to save the archive, given the panel's title and the
    // proposed file name; none when the user cancels.
    using SavePanel = std::function<std::optional<QString>(const QString &title, const QString &proposedName)>;

    ThirdPartyNoticesView(QList<ThirdPartyNotices::Document> documents,
                          DecoderDistribution decoder = DecoderDistribution::linked(), QWidget *parent = nullptr);
    ~ThirdPartyNoticesView() override;

    const QList<ThirdPartyNotices::Document> &documents() const { return m_documents; }
    QString selection() const { return m_selection; }
    void setSelection(const QString &id);
    std::optional<QString> exportError() const { return m_exportError; }
    bool exporting() const { return m_exporting; }

    // Verifies the archive off the main thread, then asks where to save it
    // and writes exactly the verified bytes there, atomically.
    void exportSource();
    // Replaces the save dialog (tests).
    void setSavePanel(SavePanel panel) { m_savePanel = std::move(panel); }

    // The text shown for the current selection.
    QString displayedText() const;

    QPushButton *exportButton() const { return m_export; }
    QLabel *upstreamLink() const { return m_upstream; }
    QLabel *digestLabel() const { return m_digest; }
    QComboBox *documentPicker() const { return m_picker; }
    QPlainTextEdit *textView() const { return m_text; }
    // The "Could not export source" alert while it is shown.
    QMessageBox *exportAlert() const { return m_alert; }

    // The one notices window: created with freshly read documents when it
    // is not open, brought forward when it is.
    static ThirdPartyNoticesView *showWindow();
    static ThirdPartyNoticesView *sharedWindow();

    // Writes through a temporary sibling that replaces the destination;
    // the error's description on failure.
    [[nodiscard]] static std::expected<void, QString> writeAtomically(const QString &path, const QByteArray &bytes);

Q_SIGNALS:
    void exportingChanged(bool exporting);
    void exportErrorChanged();

private:
    void finishVerification(std::expected<QByteArray, QString> archive);
    void setExporting(bool exporting);
    void setExportError(std::optional<QString> error);
    void showSelection();

    const QList<ThirdPartyNotices::Document> m_documents;
    const DecoderDistribution m_decoder;
    QString m_selection;
    std::optional<QString> m_exportError;
    bool m_exporting = false;
    SavePanel m_savePanel;

    QPushButton *m_export;
    QLabel *m_upstream;
    QLabel *m_digest;
    QComboBox *m_picker;
    QPlainTextEdit *m_text;
    QPointer<QMessageBox> m_alert;
};

} // namespace quillmere
