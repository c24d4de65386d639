/*
 * Asks what to do about unsaved ratings and flags before a close or a quit. The write queue
 * decides what is shown: its changed signal runs refresh(), which recounts the unsaved decisions
 * and rewrites the texts and buttons. When none are left, refresh() accepts the sheet through a
 * queued call; until then the user can give up, which accepts, or stay, which rejects. The
 * catalogue is held weakly, and once it is gone nothing counts as unsaved.
 */
#include "shell/UnsavedDecisionsSheet.h"

#include "culling/RatingWriteQueue.h"
#include "design/QMText.h"
#include "shell/AppState.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace quillmere {

namespace {

// "2 ratings and 1 flag", "1 rating", "3 flags".
QString decisionsText(std::size_t ratings, std::size_t flags)
{
    const auto counted = [](std::size_t n, const char *one, const char *many) {
        return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    };
    if (ratings > 0 && flags > 0)
        return counted(ratings, "rating", "ratings") + QStringLiteral(" and ") + counted(flags, "flag", "flags");
    // Two zero counts would give "0 flags"; refresh() avoids that by asking only when something is
    // waiting.
    return ratings > 0 ? counted(ratings, "rating", "ratings") : counted(flags, "flag", "flags");
}

} // namespace

// False when no catalogue is open. Refused decisions count as well as waiting ones, since the
// queue's list holds both.
bool UnsavedDecisionsSheet::isNeeded(const AppState &app)
{
    const std::shared_ptr<AppDatabase> &catalogue = app.database();
    return catalogue && !app.ratingWrites().unsaved(catalogue.get()).empty();
}

UnsavedDecisionsSheet::UnsavedDecisionsSheet(AppState &app, Purpose purpose, QWidget *parent)
    : QDialog(parent), m_app(app), m_purpose(purpose), m_catalogue(app.database())
{
    setObjectName(QStringLiteral("unsavedDecisionsSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(purpose == Purpose::quit ? QStringLiteral("Quit Quillmere") : QStringLiteral("Close project"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 20, 22, 18);
    stack->setSpacing(10);
    m_heading = qmLabel(QString(), QMFont::style(QMTextStyle::title3, QFont::DemiBold), this);
    m_heading->setObjectName(QStringLiteral("heading"));
    stack->addWidget(m_heading);
    m_message = qmLabel(QString(), QMFont::style(QMTextStyle::body), this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setMinimumWidth(420);
    stack->addWidget(m_message);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_giveUp = new QPushButton(this);
    m_giveUp->setObjectName(QStringLiteral("giveUp"));
    m_giveUp->setAutoDefault(false);
    buttons->addWidget(m_giveUp);
    buttons->addStretch(1);
    m_tryAgain = new QPushButton(QStringLiteral("Try Again"), this);
    m_tryAgain->setObjectName(QStringLiteral("tryAgain"));
    m_tryAgain->setAutoDefault(false);
    buttons->addWidget(m_tryAgain);
    m_stay = new QPushButton(
        purpose == Purpose::quit ? QStringLiteral("Don't Quit") : QStringLiteral("Keep Project Open"), this);
    m_stay->setObjectName(QStringLiteral("stay"));
    // Staying is the default and the other two buttons have autoDefault off, so Return keeps the
    // changes even when the focus is on the button that gives them up.
    m_stay->setDefault(true);
    buttons->addWidget(m_stay);
    stack->addLayout(buttons);

    connect(m_stay, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_tryAgain, &QPushButton::clicked, this, [this] {
        if (auto catalogue = m_catalogue.lock())
            (void)m_app.ratingWrites().retryRefused(catalogue);
    });
    connect(m_giveUp, &QPushButton::clicked, this, [this] {
        // Set before abandon(), because a changed signal from the queue would run refresh() on an
        // empty list and schedule an accept. The flag makes that late call do nothing, as accept()
        // is called below.
        m_gaveUp = true;
        if (auto catalogue = m_catalogue.lock())
            m_app.ratingWrites().abandon(catalogue.get());
        accept();
    });
    connect(&app.ratingWrites(), &RatingWriteQueue::changed, this, &UnsavedDecisionsSheet::refresh);
    refresh();
}

UnsavedDecisionsSheet::~UnsavedDecisionsSheet() = default;

void UnsavedDecisionsSheet::refresh()
{
    const auto catalogue = m_catalogue.lock();
    const std::vector<RatingWriteQueue::Unsaved> unsaved =
        catalogue ? m_app.ratingWrites().unsaved(catalogue.get()) : std::vector<RatingWriteQueue::Unsaved>{};
    if (unsaved.empty()) {
        // Saved: what was asked goes on. Later than the signal, so that the
        // queue has finished telling everyone else.
        QTimer::singleShot(0, this, [this] {
            // By the time this runs the user may have chosen to stay, or an earlier queued call
            // may have accepted the sheet. A hidden sheet is left with the result it has.
            if (isVisible() && !m_gaveUp)
                accept();
        });
        return;
    }
    std::size_t refused = 0;
    std::size_t waitingRatings = 0;
    std::size_t waitingFlags = 0;
    // Points into the local list, which must stay unchanged until the message is built. The last
    // refusal in list order wins.
    const RatingWriteQueue::Unsaved *latestRefusal = nullptr;
    QStringList refusedNames;
    std::set<std::string> named;
    for (const auto &decision : unsaved) {
        if (!decision.refused) {
            ++(decision.decision.kind == RatingDecision::Kind::rating ? waitingRatings : waitingFlags);
            continue;
        }
        ++refused;
        latestRefusal = &decision;
        // Names are made unique by photograph id, not by filename. A photograph whose rating and
        // flag were both refused is listed once, while two photographs that share a filename are
        // both listed.
        if (named.insert(decision.decision.photograph.id).second)
            refusedNames.push_back(QString::fromStdString(decision.decision.photograph.filename));
    }
    // Five unsaved decisions with two refused leave three waiting, the same as the two waiting
    // counters added together.
    const std::size_t waiting = unsaved.size() - refused;
    const bool quit = m_purpose == Purpose::quit;
    QStringList paragraphs;
    // Waiting decisions set the heading even when others were refused; the message then has the
    // waiting paragraph first and the refusal paragraphs after it.
    if (waiting > 0) {
        m_heading->setText(QStringLiteral("Saving ratings and flags…"));
        paragraphs.push_back(decisionsText(waitingRatings, waitingFlags)
                             + (waiting == 1 ? QStringLiteral(" is") : QStringLiteral(" are"))
                             + QStringLiteral(" waiting for the catalogue, which another program is using. Quillmere "
                                              "saves them in the order you gave them, then ")
                             + (quit ? QStringLiteral("quits.") : QStringLiteral("closes the project.")));
    } else {
        m_heading->setText(QStringLiteral("Some ratings and flags were not saved"));
    }
    if (latestRefusal) {
        const bool rating = latestRefusal->decision.kind == RatingDecision::Kind::rating;
        paragraphs.push_back(
            (rating ? QStringLiteral("Could not save the rating for ") : QStringLiteral("Could not save the flag for "))
            + QString::fromStdString(latestRefusal->decision.photograph.filename) + QStringLiteral(": ")
            + (latestRefusal->error ? latestRefusal->error->message() : QString()));
        paragraphs.push_back(QStringLiteral("Not saved: ") + refusedNames.join(QStringLiteral(", ")));
    }
    m_message->setText(paragraphs.join(QStringLiteral("\n\n")));
    m_tryAgain->setVisible(refused > 0);
    // Giving up loses waiting and refused decisions alike, so the button counts both: three
    // waiting and two refused read "5 Changes".
    const std::size_t lost = unsaved.size();
    m_giveUp->setText((quit ? QStringLiteral("Quit Without Saving ") : QStringLiteral("Close Without Saving "))
                      + (lost == 1 ? QStringLiteral("1 Change") : QStringLiteral("%1 Changes").arg(lost)));
}

} // namespace quillmere
