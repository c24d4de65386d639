/*
 * Stacks three labels, each with its own font, and ties the eyebrow's text colour to the accent so
 * that it follows later palette changes.
 */
#include "design/QMPageHeader.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMText.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

QMPageHeader::QMPageHeader(const QString &eyebrow, const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    // Only the bottom has a margin, so the header lines up with the views around it on the other
    // sides.
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(10);

    QFont eyebrowFont = QMFont::system(10, QFont::Bold);
    eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    // The text is upper-cased before it reaches the label, not by the font.
    m_eyebrow = qmLabel(eyebrow.toUpper(), eyebrowFont, this);
    m_eyebrow->setObjectName(QStringLiteral("eyebrow"));
    qmBindColor(m_eyebrow, QPalette::WindowText, QMPalette::accent);

    QFont titleFont = QMFont::system(30, QFont::DemiBold);
    // Negative spacing draws the large letters closer together, where the eyebrow's are spread
    // apart.
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    m_title = qmLabel(title, titleFont, this);
    m_title->setObjectName(QStringLiteral("title"));
    qmAccessibilityHeading(m_title);

    m_subtitle = qmLabel(subtitle, QMFont::system(13), this);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_subtitle->setWordWrap(true);
    m_subtitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    qmSetSecondary(m_subtitle);

    layout->addWidget(m_eyebrow);
    layout->addWidget(m_title);
    layout->addWidget(m_subtitle);
}

} // namespace quillmere
