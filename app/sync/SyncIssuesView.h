#pragma once

#include "sync/XMPSyncRecords.h"

#include <QWidget>

#include <vector>

class QPushButton;
class QScrollArea;

namespace quillmere {

// The photographs whose ratings did not reach their sidecars, with what went
// wrong, and a button that copies the whole list as plain text. It only
// shows; it never retries a write.
class SyncIssuesView : public QWidget {
    Q_OBJECT
public:
    static constexpr int entryHeight = 145;
    static constexpr int maximumListHeight = 320;

    // fromPreviousSession: the issues are the ones earlier runs recorded,
    // not those of the run just finished.
    SyncIssuesView(std::vector<XMPSyncIssue> issues, bool fromPreviousSession, QWidget *parent = nullptr);

    const std::vector<XMPSyncIssue> &issues() const { return m_issues; }
    bool fromPreviousSession() const { return m_fromPreviousSession; }

    // Replaces the clipboard's contents with the report of every issue.
    void copyDetails() const;

    // The height of the scrolling list for a number of issues.
    static int listHeight(std::size_t count);
    // An issue's time in the user's locale and time zone, to the second.
    static QString displayTime(Timestamp time);

    QPushButton *copyButton() const { return m_copy; }
    QScrollArea *listArea() const { return m_list; }

private:
    std::vector<XMPSyncIssue> m_issues;
    bool m_fromPreviousSession;
    QPushButton *m_copy = nullptr;
    QScrollArea *m_list = nullptr;
};

} // namespace quillmere
