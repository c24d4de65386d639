/*
 * Shows a list of sync issues in a scrolling panel, with a button that copies them as text. The
 * constructor takes over the list and builds one entry for each issue from it. copyDetails formats
 * the same stored list, so the copied report covers the issues on show, including those scrolled
 * out of sight. The two static helpers work from their arguments alone: one sizes the list, the
 * other formats an entry's time.
 */
#include "sync/SyncIssuesView.h"

#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

namespace {

// Changes the label it is given and returns that same label, so it can be wrapped around the call
// that creates one.
QLabel *selectable(QLabel *label)
{
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

QWidget *issueEntry(const XMPSyncIssue &issue, QWidget *parent)
{
    auto *entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("syncIssue"));
    // With a vertical Maximum policy an entry does not grow past its size hint, so spare height
    // goes to the stretch at the end of the list and not into the entries.
    entry->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *column = new QVBoxLayout(entry);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);

    auto *head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(12);
    QLabel *path = selectable(
        qmLabel(QString::fromStdString(issue.imagePath), QMFont::style(QMTextStyle::callout, QFont::DemiBold)));
    path->setObjectName(QStringLiteral("issuePath"));
    // The path and the time have different font sizes, so they are lined up on the baseline. The
    // path takes the spare width and wraps; the time keeps its own.
    head->addWidget(path, 1, Qt::AlignBaseline);
    QLabel *time = qmLabel(SyncIssuesView::displayTime(issue.createdAt), QMFont::style(QMTextStyle::caption));
    time->setObjectName(QStringLiteral("issueTime"));
    // Set directly and not through selectable(), which would also let the time wrap.
    time->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qmSetSecondary(time);
    head->addWidget(time, 0, Qt::AlignBaseline);
    column->addLayout(head);

    QLabel *message = selectable(qmLabel(issue.message, QMFont::style(QMTextStyle::callout)));
    message->setObjectName(QStringLiteral("issueMessage"));
    // Keeps the kind of issue readable from the widget itself, apart from the colour: red for a
    // failure, orange for the rest.
    message->setProperty("failure", issue.isFailure);
    qmBindColor(message, QPalette::WindowText, issue.isFailure ? QMPalette::systemRed : QMPalette::systemOrange);
    column->addWidget(message);

    // An issue may have no sidecar path; its entry then ends with the message and leaves no empty
    // line.
    if (issue.xmpPath) {
        QLabel *xmp = selectable(qmLabel(QStringLiteral("XMP: ") + QString::fromStdString(*issue.xmpPath),
                                         QMFont::monospaced(QMFont::captionSize)));
        xmp->setObjectName(QStringLiteral("issueXMP"));
        qmSetSecondary(xmp);
        column->addWidget(xmp);
    }
    return entry;
}

} // namespace

// Grows by entryHeight for each issue until maximumListHeight, after which the list scrolls. The
// minimum is taken as std::size_t before the conversion to int, so a large product is capped
// first. No issues give a height of 0.
int SyncIssuesView::listHeight(std::size_t count)
{
    return int(std::min<std::size_t>(count * entryHeight, maximumListHeight));
}

QString SyncIssuesView::displayTime(Timestamp time)
{
    // Rounds down to whole milliseconds, also for times before the epoch: 1.9996 s becomes 1999
    // ms, and -0.5 ms becomes -1 ms.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const QLocale locale;
    // The locale's own short time, with seconds where it leaves them out.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A format such as "h:mm AP" becomes "h:mm:ss AP", while one that already has seconds stays as
    // it is, so they do not appear twice.
    if (!timeFormat.contains(u's'))
        timeFormat.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    // The order of the date is fixed and only the month name follows the locale. In US English a
    // result looks like "Mar 5, 2024, 2:07:09 PM".
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ")
        + locale.toString(local.time(), timeFormat);
}

SyncIssuesView::SyncIssuesView(std::vector<XMPSyncIssue> issues, bool fromPreviousSession, QWidget *parent)
    : QWidget(parent), m_issues(std::move(issues)), m_fromPreviousSession(fromPreviousSession)
{
    // The issues parameter has been moved from by now, so the code below has to use m_issues.
    setObjectName(QStringLiteral("SyncIssuesView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    header->addWidget(
        new QMSymbolView(QStringLiteral("exclamationmark.triangle"), 14, QMPalette::systemOrange, QSize(18, 18)), 0,
        Qt::AlignVCenter);
    // The count is written the way the locale groups digits, so 1234 issues read as "1,234" in US
    // English.
    QLabel *title =
        qmLabel(QStringLiteral("Sync issues (") + QLocale().toString(qulonglong(m_issues.size())) + QStringLiteral(")"),
                QMFont::style(QMTextStyle::body, QFont::DemiBold));
    title->setObjectName(QStringLiteral("issuesTitle"));
    qmBindColor(title, QPalette::WindowText, QMPalette::systemOrange);
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_copy = new QPushButton(QStringLiteral("Copy details"));
    m_copy->setObjectName(QStringLiteral("copyDetails"));
    m_copy->setIcon(QIcon(
        qmSymbolPixmap(QStringLiteral("doc.on.doc"), 14, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    m_copy->setToolTip(QStringLiteral("Copy all listed filenames, XMP paths, timestamps and error messages. Nothing "
                                      "is sent automatically."));
    connect(m_copy, &QPushButton::clicked, this, &SyncIssuesView::copyDetails);
    header->addWidget(m_copy, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // The flag changes only this text. It tells the user whether the entries come from the latest
    // run or were saved earlier, as the list itself looks the same in both cases.
    QLabel *explanation = qmLabel(
        m_fromPreviousSession ? QStringLiteral("Latest recorded issues for photographs still awaiting sync. These "
                                               "are saved errors, not a new sync attempt.")
                              : QStringLiteral("Details from the latest sync attempt. Reviewing or copying them does "
                                               "not retry any writes."),
        QMFont::style(QMTextStyle::callout));
    explanation->setObjectName(QStringLiteral("issuesExplanation"));
    explanation->setWordWrap(true);
    qmSetSecondary(explanation);
    column->addWidget(explanation);

    auto *entries = new QWidget;
    entries->setAutoFillBackground(false);
    auto *list = new QVBoxLayout(entries);
    list->setContentsMargins(0, 0, 8, 0);
    list->setSpacing(14);
    for (const XMPSyncIssue &issue : m_issues) {
        list->addWidget(issueEntry(issue, entries));
        list->addWidget(qmDivider(entries));
    }
    // Takes up the height left over when the entries are shorter than the list, which keeps them
    // together at the top.
    list->addStretch(1);
    m_list = new QScrollArea;
    m_list->setObjectName(QStringLiteral("issuesList"));
    m_list->setFrameShape(QFrame::NoFrame);
    // Lets the entries follow the width of the viewport, so long paths wrap. That matters because
    // the horizontal scroll bar is switched off below.
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->viewport()->setAutoFillBackground(false);
    // The scroll area takes ownership of the widget, whose layout has to be set before this call.
    m_list->setWidget(entries);
    m_list->setFixedHeight(listHeight(m_issues.size()));
    column->addWidget(m_list);

    outer->addWidget(qmPanel(content, this));
}

void SyncIssuesView::copyDetails() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(XMPSyncIssue::reportText(m_issues));
}

} // namespace quillmere
