#pragma once

#include "loupe/RAWDiagnosticsLogSession.h"

#include <QDialog>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillmere {

class QMDisclosureGroup;
class QMSymbolView;

// The report of one attempt in a sheet: a privacy note over the whole text,
// which scrolls both ways and keeps each line on one row.
class RAWDiagnosticsSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize sheetSize{760, 540};
    static const QString privacyNote;

    RAWDiagnosticsSheet(const QString &report, QWidget *parent = nullptr);

    QPlainTextEdit *report() const { return m_report; }
    QPushButton *doneButton() const { return m_done; }

private:
    QPlainTextEdit *m_report;
    QPushButton *m_done;
};

// The "Troubleshooting" group under the RAW pixels: view, copy or reveal the
// diagnostics report of the current attempt, and the log's warning. It reads
// a snapshot of the session each time its inputs change, it is opened, or
// the sheet is shown. Main thread only.
class RAWDiagnosticsControls : public QWidget {
    Q_OBJECT
public:
    using RevealAction = std::function<void(const std::filesystem::path &)>;

    explicit RAWDiagnosticsControls(QWidget *parent = nullptr);

    // Given again whenever the attempt's state changes.
    void setInputs(std::shared_ptr<RAWDiagnosticSession> session, bool busy, bool revealOnFailure);
    // Takes a new snapshot and shows it.
    void refresh();
    // What "Show log in file manager" does; the desktop's file manager by default.
    void setRevealAction(RevealAction reveal) { m_reveal = std::move(reveal); }

    const std::shared_ptr<RAWDiagnosticSession> &session() const { return m_session; }
    bool isExpanded() const;
    bool isCopied() const { return m_copied; }
    bool labelIsPrimary() const { return m_revealOnFailure; }
    QMDisclosureGroup *group() const { return m_group; }
    QPushButton *viewButton() const { return m_view; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *revealButton() const { return m_revealButton; }
    QLabel *warningLabel() const { return m_warning; }
    QWidget *buttonRow() const { return m_row; }
    RAWDiagnosticsSheet *sheet() const { return m_sheet; }

    void showSheet();
    void copyDiagnostics();
    void revealLog();

private:
    void applyLabelStyle();

    std::shared_ptr<RAWDiagnosticSession> m_session;
    std::optional<QUuid> m_sessionID;
    bool m_busy = false;
    bool m_revealOnFailure = false;
    bool m_copied = false;
    bool m_shownOnce = false;
    RAWDiagnosticSession::Snapshot m_snapshot;
    RevealAction m_reveal;

    QMDisclosureGroup *m_group;
    QLabel *m_title;
    QMSymbolView *m_primarySymbol;
    QMSymbolView *m_secondarySymbol;
    QWidget *m_row;
    QPushButton *m_view;
    QPushButton *m_copy;
    QPushButton *m_revealButton;
    QLabel *m_warning;
    QPointer<RAWDiagnosticsSheet> m_sheet;
};

} // namespace quillmere
