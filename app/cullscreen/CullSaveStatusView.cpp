/*
 * Tells the user which ratings and flags the catalogue does not have, and why. The controller's
 * unsaved decisions fall into two kinds: waiting ones give a small mark, held back for a short
 * delay, and refused ones give a banner with buttons to retry or discard. refresh sorts them and
 * then calls refreshErrorLine, which leaves out an error the banner already states. Discarding
 * first goes through a confirmation box that does not block, and its answer arrives in a handler.
 */
#include "cullscreen/CullSaveStatusView.h"

#include "culling/CullController.h"
#include "design/QMPalette.h"
#include "design/QMText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace quillmere {

namespace {

// The photographs of a list of decisions, each named once, in the order of
// their first decision.
std::vector<std::string> photographNames(const std::vector<RatingWriteQueue::Unsaved> &decisions, bool refused)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto &decision : decisions) {
        // The caller picks one kind, refused or waiting; the other is passed over.
        if (decision.refused != refused)
            continue;
        // Sameness goes by id, so two photographs that share a filename are both named. Decisions
        // on A, B and A again give "A, B".
        if (seen.insert(decision.decision.photograph.id).second)
            names.push_back(decision.decision.photograph.filename);
    }
    return names;
}

QString joinedNames(const std::vector<std::string> &names)
{
    QStringList list;
    for (const std::string &name : names)
        list.push_back(QString::fromStdString(name));
    return list.join(QStringLiteral(", "));
}

// What the mark says of decisions still waiting for the catalogue.
QString waitingText(std::size_t photographs, bool currentAmong)
{
    // One photograph that is on screen gives "this photograph", three with it among them give
    // "this photograph and 2 others", and two elsewhere give "2 photographs".
    const QString waiting = QStringLiteral(" — waiting for the catalogue.");
    if (currentAmong && photographs <= 1)
        return QStringLiteral("Not yet saved: this photograph") + waiting;
    if (currentAmong) {
        // At least two photographs get this far, so the subtraction cannot wrap round.
        const std::size_t others = photographs - 1;
        return QStringLiteral("Not yet saved: this photograph and %1 %2")
                   .arg(others)
                   .arg(others == 1 ? "other" : "others")
            + waiting;
    }
    return QStringLiteral("Not yet saved: %1 %2").arg(photographs).arg(photographs == 1 ? "photograph" : "photographs")
        + waiting;
}

// The sentence of a refused decision, as the controller's error gives it.
QString refusalSentence(const RatingWriteQueue::Unsaved &decision)
{
    const bool rating = decision.decision.kind == RatingDecision::Kind::rating;
    // refreshErrorLine compares this sentence with the controller's error character by character.
    // If the wording here and there drifts apart, the same refusal shows twice, in the banner and
    // in the error line.
    return (rating ? QStringLiteral("Could not save the rating for ") : QStringLiteral("Could not save the flag for "))
        + QString::fromStdString(decision.decision.photograph.filename) + QStringLiteral(": ")
        + (decision.error ? decision.error->message() : QString());
}

} // namespace

CullSaveStatusView::CullSaveStatusView(CullController &controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_errorLine = qmLabel(QString(), QMFont::style(QMTextStyle::callout), this);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setContentsMargins(16, 6, 16, 6);
    m_errorLine->setWordWrap(true);
    qmBindColor(m_errorLine, QPalette::WindowText, QMPalette::systemRed);
    stack->addWidget(m_errorLine);

    // Small, under the error line, in every layout: the decisions on screen
    // that the catalogue does not have yet.
    m_unsavedLine = qmLabel(QString(), QMFont::style(QMTextStyle::caption), this);
    m_unsavedLine->setObjectName(QStringLiteral("unsavedLine"));
    m_unsavedLine->setContentsMargins(16, 3, 16, 3);
    m_unsavedLine->setWordWrap(true);
    m_unsavedLine->setToolTip(QStringLiteral("Another program is using the catalogue. Quillmere keeps these ratings "
                                             "and flags and saves them, in the order you gave them, as soon as it "
                                             "can."));
    qmBindColor(m_unsavedLine, QPalette::WindowText, QMPalette::systemOrange);
    m_unsavedLine->hide();
    stack->addWidget(m_unsavedLine);
    m_unsavedMarkDelay = new QTimer(this);
    m_unsavedMarkDelay->setSingleShot(true);
    // No signal need arrive while a decision simply goes on waiting, so the timer runs refresh
    // again when the delay is over.
    connect(m_unsavedMarkDelay, &QTimer::timeout, this, &CullSaveStatusView::refresh);

    // What the catalogue refused stays until it is saved or discarded.
    m_refusedBanner = new QWidget(this);
    m_refusedBanner->setObjectName(QStringLiteral("refusedBanner"));
    auto *row = new QHBoxLayout(m_refusedBanner);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_refusedHeadline = qmLabel(QString(), QMFont::style(QMTextStyle::callout), m_refusedBanner);
    m_refusedHeadline->setObjectName(QStringLiteral("refusedHeadline"));
    m_refusedHeadline->setWordWrap(true);
    qmBindColor(m_refusedHeadline, QPalette::WindowText, QMPalette::systemRed);
    texts->addWidget(m_refusedHeadline);
    // Every photograph is named; a long list scrolls rather than push the
    // photograph off the screen.
    auto *scroll = new QScrollArea(m_refusedBanner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    // Made without a parent, because setWidget hands the label to the scroll area, which then owns
    // it.
    m_refusedNames = qmLabel(QString(), QMFont::style(QMTextStyle::caption));
    m_refusedNames->setObjectName(QStringLiteral("refusedNames"));
    m_refusedNames->setWordWrap(true);
    m_refusedNames->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scroll->setWidget(m_refusedNames);
    // Room for about three lines of names; more than that scrolls.
    scroll->setMaximumHeight(3 * QFontMetrics(m_refusedNames->font()).lineSpacing() + 4);
    scroll->viewport()->setAutoFillBackground(false);
    // setWidget turns the label's background filling on, so it has to be turned off after that
    // call for the banner to show through.
    m_refusedNames->setAutoFillBackground(false);
    texts->addWidget(scroll);
    row->addLayout(texts, 1);
    m_tryAgainButton = new QPushButton(QStringLiteral("Try Again"), m_refusedBanner);
    m_tryAgainButton->setObjectName(QStringLiteral("tryAgain"));
    // The buttons take no focus, so a click on them leaves the keyboard where it was.
    m_tryAgainButton->setFocusPolicy(Qt::NoFocus);
    m_tryAgainButton->setToolTip(QStringLiteral("Save these ratings and flags again, in the order you gave them"));
    // False only when no catalogue work is admitted; the banner stays up then.
    connect(m_tryAgainButton, &QAbstractButton::clicked, this, [this] { (void)m_controller.retryRefusedDecisions(); });
    row->addWidget(m_tryAgainButton, 0, Qt::AlignTop);
    m_discardButton = new QPushButton(QStringLiteral("Discard…"), m_refusedBanner);
    m_discardButton->setObjectName(QStringLiteral("discardUnsaved"));
    m_discardButton->setFocusPolicy(Qt::NoFocus);
    m_discardButton->setToolTip(QStringLiteral("Leave these photographs as the catalogue has them"));
    connect(m_discardButton, &QAbstractButton::clicked, this, &CullSaveStatusView::confirmDiscard);
    row->addWidget(m_discardButton, 0, Qt::AlignTop);
    m_refusedBanner->hide();
    stack->addWidget(m_refusedBanner);

    connect(&controller, &CullController::errorChanged, this, &CullSaveStatusView::refreshErrorLine);
    connect(&controller, &CullController::unsavedDecisionsChanged, this, &CullSaveStatusView::refresh);
    // What is shown decides which errors and marks concern it.
    for (auto signal : {&CullController::currentIndexChanged, &CullController::compareActiveTileChanged,
                        &CullController::modeChanged, &CullController::imagesChanged})
        connect(&controller, signal, this, [this] {
            refreshErrorLine();
            refresh();
        });
}

void CullSaveStatusView::refresh()
{
    const std::vector<RatingWriteQueue::Unsaved> unsaved = m_controller.unsavedDecisions();
    const auto current = m_controller.currentImage();
    const auto active = m_controller.activeImage();
    // A set of ids, so several decisions on one photograph count as one in the mark.
    std::set<std::string> waiting;
    bool metBusy = false;
    bool shownAmong = false;
    // Points into the local list above, which stays unchanged for the rest of this method.
    const RatingWriteQueue::Unsaved *latestRefusal = nullptr;
    for (const auto &decision : unsaved) {
        const std::string &id = decision.decision.photograph.id;
        if (decision.refused) {
            // Later entries overwrite earlier ones, so the headline speaks of the last refusal in
            // the list.
            latestRefusal = &decision;
            continue;
        }
        waiting.insert(id);
        metBusy = metBusy || decision.metBusyCatalogue;
        // In compare mode the active tile may be another photograph than the current one, so
        // either of them counts as "this photograph".
        shownAmong = shownAmong || (current && current->id == id) || (active && active->id == id);
    }

    if (waiting.empty()) {
        m_unsavedMarkDelay->stop();
        // The next decision that has to wait then starts its own full delay.
        m_waitingSince.invalidate();
        m_unsavedLine->hide();
    } else {
        // Started once per spell of waiting. Further decisions do not restart it, so a quick run
        // of ratings cannot put off the mark for ever.
        if (!m_waitingSince.isValid())
            m_waitingSince.start();
        const qint64 waited = m_waitingSince.elapsed();
        // A catalogue found busy shows the mark at once; otherwise a short wait passes without
        // one, which spares a flicker at each normal save.
        if (metBusy || waited >= unsavedMarkDelayMs) {
            m_unsavedMarkDelay->stop();
            m_unsavedLine->setText(waitingText(waiting.size(), shownAmong));
            m_unsavedLine->show();
        } else if (!m_unsavedMarkDelay->isActive()) {
            // Only the rest of the delay is set: after 200 ms of waiting, the timer runs for
            // unsavedMarkDelayMs less 200. A timer already running is left alone.
            m_unsavedMarkDelay->start(int(unsavedMarkDelayMs - waited));
        }
    }

    if (latestRefusal) {
        m_refusedHeadline->setText(refusalSentence(*latestRefusal));
        // The headline gives one refusal with its reason; this line names every photograph that
        // has one.
        m_refusedNames->setText(QStringLiteral("Not saved: ") + joinedNames(photographNames(unsaved, true)));
        m_refusedBanner->show();
    } else {
        // With no refusal left there is nothing to discard, so an open confirmation is closed
        // along with the banner.
        m_refusedBanner->hide();
        if (m_discardConfirmation)
            m_discardConfirmation->reject();
    }
    // Comes last, because the error line depends on the banner's visibility and headline set just
    // above.
    refreshErrorLine();
}

void CullSaveStatusView::refreshErrorLine()
{
    const auto &error = m_controller.error();
    const auto &about = m_controller.errorPhotograph();
    const auto current = m_controller.currentImage();
    const auto active = m_controller.activeImage();
    // An error about one photograph shows only while that photograph does;
    // the banner already says what the catalogue refused.
    const bool aboutShown = !about || (current && current->id == *about) || (active && active->id == *about);
    // isVisibleTo asks whether the banner would show if this view did, so the answer also holds
    // while the whole view is hidden.
    const bool inBanner = error && m_refusedBanner->isVisibleTo(this) && m_refusedHeadline->text() == *error;
    const bool shown = error.has_value() && aboutShown && !inBanner;
    m_errorLine->setVisible(shown);
    m_errorLine->setText(shown ? *error : QString());
}

// Asks before the refused decisions are dropped. The box counts photographs and not decisions: a
// rating and a flag refused for one photograph read as "1 photograph".
void CullSaveStatusView::confirmDiscard()
{
    const std::vector<std::string> names = photographNames(m_controller.unsavedDecisions(), true);
    if (names.empty())
        return;
    // At most one confirmation is tracked; an earlier one is deleted once control is back in the
    // event loop.
    if (m_discardConfirmation)
        m_discardConfirmation->deleteLater();
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("discardConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Discard unsaved ratings and flags?"));
    box->setText(QStringLiteral("Discard the unsaved ratings and flags of %1 %2?")
                     .arg(names.size())
                     .arg(names.size() == 1 ? "photograph" : "photographs"));
    box->setInformativeText(QStringLiteral("The catalogue did not save them. These photographs stay as the catalogue "
                                           "has them: ")
                            + joinedNames(names) + QStringLiteral("."));
    QPushButton *discard = box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discard"));
    QPushButton *keep = box->addButton(QStringLiteral("Keep"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keep"));
    // Enter keeps the decisions, and so does Escape, since Keep is the only button with the reject
    // role.
    box->setDefaultButton(keep);
    m_discardConfirmation = box;
    // The handler captures its own box, because m_discardConfirmation may point to a newer one by
    // the time this one finishes.
    connect(box, &QMessageBox::finished, this, [this, box, discard] {
        // Only a click on Discard drops anything; closing the box in another way leaves the
        // decisions refused and the banner up.
        if (box->clickedButton() == discard)
            m_controller.discardRefusedDecisions();
        box->deleteLater();
        // Emitted whatever the answer was, after any discarding is done.
        Q_EMIT confirmationClosed();
    });
    // open returns at once, so nothing has been decided yet when this method ends.
    box->open();
}

} // namespace quillmere
