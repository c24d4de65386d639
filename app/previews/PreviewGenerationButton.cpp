/*
 * Shows one of three stacked buttons according to two flags, running and usable previews, while a
 * third flag blocks the action. The constructor builds all three buttons once; setState() stores
 * new flags and apply() then picks the page and enables or disables the buttons. The text, symbol
 * and style queries work from the same flags, not from the widgets, so their conditions must stay
 * in step with apply().
 */
#include "previews/PreviewGenerationButton.h"

#include "design/QMButtons.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"

#include <QIcon>
#include <QStackedLayout>

namespace quillmere {

PreviewGenerationButton::PreviewGenerationButton(bool isRunning, bool hasUsablePreviews, bool isBlocked,
                                                 std::function<void()> action, QWidget *parent)
    : QWidget(parent), m_isRunning(isRunning), m_hasUsablePreviews(hasUsablePreviews), m_isBlocked(isBlocked),
      m_action(std::move(action))
{
    setObjectName(QStringLiteral("PreviewGenerationButton"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_generate = new QMProminentButton(QStringLiteral("wand.and.rays"), QStringLiteral("Generate Previews"), this);
    m_running = new QMProminentButton(QStringLiteral("wand.and.rays"), QStringLiteral("Generating…"), this);
    m_checkAgain = new QPushButton(QStringLiteral("Check previews again"), this);
    m_checkAgain->setIcon(QIcon(qmSymbolPixmap(QStringLiteral("arrow.clockwise"), 14,
                                               QMPalette::primaryText.resolve(this), devicePixelRatioF())));
    m_checkAgain->setMinimumHeight(QMProminentButton::controlHeight);
    m_checkAgain->setToolTip(QStringLiteral(
        "Check for missing, failed or outdated previews using the current settings. Ready previews are kept."));
    // All three share one minimum width and one click handler, so a change of state needs no
    // reconnecting.
    for (QPushButton *button :
         {static_cast<QPushButton *>(m_generate), static_cast<QPushButton *>(m_running), m_checkAgain}) {
        button->setMinimumWidth(minimumLabelWidth);
        m_stack->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this] {
            // The flags are read at the time of the click, not when the connection was made.
            // Calling an empty std::function would throw, hence the first test.
            if (m_action && !m_isRunning && !m_isBlocked)
                m_action();
        });
    }
    apply();
}

void PreviewGenerationButton::setState(bool isRunning, bool hasUsablePreviews, bool isBlocked)
{
    m_isRunning = isRunning;
    m_hasUsablePreviews = hasUsablePreviews;
    m_isBlocked = isBlocked;
    apply();
}

QString PreviewGenerationButton::text() const
{
    if (m_isRunning)
        return QStringLiteral("Generating…");
    return m_hasUsablePreviews ? QStringLiteral("Check previews again") : QStringLiteral("Generate Previews");
}

QString PreviewGenerationButton::symbolName() const
{
    return !m_isRunning && m_hasUsablePreviews ? QStringLiteral("arrow.clockwise") : QStringLiteral("wand.and.rays");
}

bool PreviewGenerationButton::isProminent() const
{
    return m_isRunning || !m_hasUsablePreviews;
}

QPushButton *PreviewGenerationButton::button() const
{
    // The cast holds because the constructor puts nothing but push buttons into the stack.
    return static_cast<QPushButton *>(m_stack->currentWidget());
}

void PreviewGenerationButton::apply()
{
    // Running goes before the other flag: with both set, the page shown is the running one.
    QPushButton *shown = m_isRunning ? m_running : (m_hasUsablePreviews ? m_checkAgain : m_generate);
    m_stack->setCurrentWidget(shown);
    // Blocking changes no label: a blocked button keeps its page and is merely disabled. The
    // hidden pages get the same setting, so they are right when their turn comes.
    const bool enabled = !m_isRunning && !m_isBlocked;
    for (QPushButton *button :
         {static_cast<QPushButton *>(m_generate), static_cast<QPushButton *>(m_running), m_checkAgain})
        button->setEnabled(enabled);
}

} // namespace quillmere
