/*
 * Builds the two coloured strips and hands each back as one widget owned by the given parent. Both
 * makers follow the same path: a Banner paints the background, a row layout holds symbol, text and
 * button, and the button's click runs the caller's callback. Nothing here hides or removes a
 * strip, so that is left to the caller.
 */
#include "shell/WorkspaceBanners.h"

#include "design/PathTextView.h"
#include "design/QMButtons.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The texts belong with the workspace's own.
QString tr(const char *text)
{
    return QCoreApplication::translate("ProjectWorkspaceView", text);
}

// A strip with a wash of a colour and, optionally, a line along its bottom.
class Banner : public QWidget {
public:
    // Keeps the dynamic colour rather than a resolved one, since paintEvent resolves it anew for
    // this widget at each paint.
    Banner(const QMDynamicColor &color, qreal opacity, qreal lineOpacity, QWidget *parent)
        : QWidget(parent), m_color(color), m_opacity(opacity), m_lineOpacity(lineOpacity)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_color.resolve(this, m_opacity));
        // The line is painted over the wash in the bottom pixel row; an opacity of 0, as the
        // notice strip passes, leaves it out.
        if (m_lineOpacity > 0)
            p.fillRect(QRect(0, height() - 1, width(), 1), m_color.resolve(this, m_lineOpacity));
    }

private:
    QMDynamicColor m_color;
    qreal m_opacity;
    qreal m_lineOpacity;
};

} // namespace

QWidget *makeOfflineBanner(const std::filesystem::path *root, std::function<void()> reconnect, QWidget *parent)
{
    auto *banner = new Banner(QMPalette::systemOrange, 0.15, 0.4, parent);
    banner->setObjectName(QStringLiteral("offlineBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    row->addWidget(
        new QMSymbolView(QStringLiteral("wifi.exclamationmark"), 16, QMPalette::systemOrange, QSize(20, 20), banner));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(
        qmLabel(tr("Project folder offline"), QMFont::style(QMTextStyle::callout, QFont::DemiBold), banner));
    // A null root leaves the path line out. The path is turned into a string here, so the pointer
    // need only be valid during this call.
    if (root) {
        auto *path = new PathTextView(QFile::decodeName(root->string().c_str()),
                                      QMFont::monospaced(QMFont::captionSize), banner);
        path->setObjectName(QStringLiteral("offlinePath"));
        path->setMaximumLines(1);
        texts->addWidget(path);
    }
    QLabel *explain = qmLabel(tr("Reconnect the source drive then click Reconnect. Existing records aren't lost; "
                                 "preview / sync work resumes once the path is reachable."),
                              QMFont::style(QMTextStyle::caption), banner);
    explain->setWordWrap(true);
    qmSetSecondary(explain);
    texts->addWidget(explain);
    // The stretch of 1 gives spare width to the texts, so the button stays at the right edge.
    row->addLayout(texts, 1);
    auto *button = new QPushButton(tr("Reconnect"), banner);
    button->setObjectName(QStringLiteral("reconnect"));
    button->setFont(QMFont::system(11));
    // The banner is the context object, so the connection ends with it. The callback is called
    // without a check and must not be empty.
    QObject::connect(button, &QPushButton::clicked, banner, std::move(reconnect));
    row->addWidget(button, 0, Qt::AlignVCenter);
    return banner;
}

QWidget *makeOpenNoticeBanner(const QString &notice, std::function<void()> dismiss, QWidget *parent)
{
    auto *banner = new Banner(QMPalette::accent, 0.08, 0, parent);
    banner->setObjectName(QStringLiteral("openNoticeBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    // Symbol, text and button line up at the top, so they stay beside the first line when a long
    // notice wraps.
    row->addWidget(new QMSymbolView(QStringLiteral("info.circle"), 16, QMPalette::accent, QSize(20, 20), banner), 0,
                   Qt::AlignTop);
    QLabel *text = qmLabel(notice, QMFont::style(QMTextStyle::callout), banner);
    text->setObjectName(QStringLiteral("noticeText"));
    text->setWordWrap(true);
    row->addWidget(text, 1, Qt::AlignTop);
    auto *button = new QMSymbolButton(QStringLiteral("xmark"), tr("Dismiss reopen information"), 12,
                                      QMPalette::secondaryText, banner);
    button->setObjectName(QStringLiteral("dismissNotice"));
    QObject::connect(button, &QPushButton::clicked, banner, std::move(dismiss));
    row->addWidget(button, 0, Qt::AlignTop);
    return banner;
}

} // namespace quillmere
