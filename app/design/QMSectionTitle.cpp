/*
 * Builds a heading label and, on request, a wrapping line beneath it.
 */
#include "design/QMSectionTitle.h"

#include "design/QMAccessibility.h"
#include "design/QMText.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

QMSectionTitle::QMSectionTitle(const QString &title, const std::optional<QString> &subtitle, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    m_title = qmLabel(title, QMFont::system(14, QFont::DemiBold), this);
    m_title->setObjectName(QStringLiteral("title"));
    qmAccessibilityHeading(m_title);
    layout->addWidget(m_title);

    // Presence decides, not length: an empty string still creates a label, whereas nullopt leaves
    // m_subtitle null for callers of subtitleLabel() to check.
    if (subtitle) {
        m_subtitle = qmLabel(*subtitle, QMFont::style(QMTextStyle::callout), this);
        m_subtitle->setObjectName(QStringLiteral("subtitle"));
        m_subtitle->setWordWrap(true);
        // A Minimum vertical policy makes the height hint a lower limit, so wrapped lines are not
        // squeezed.
        m_subtitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        qmSetSecondary(m_subtitle);
        layout->addWidget(m_subtitle);
    }
}

} // namespace quillmere
