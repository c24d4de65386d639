/*
 * Builds the start page once from fixed parts and afterwards swaps the content of two areas: the
 * right part, which holds the artwork or the recent shoots, and the failure notices at the end of
 * the welcome column. Host signals start these rebuilds, and the model's openingChanged switches
 * buttons and rows on or off. Clicks go the other way, through the model to the host or the
 * opening flow. The rebuilds read the host's present values, so they can run at any time once the
 * fixed parts exist. Two local widgets supply text with its own line spacing and a scroll area
 * that fits its content.
 */
#include "projects/ProjectPickerView.h"

#include "design/QMAccessibility.h"
#include "design/QMAppIcon.h"
#include "design/QMButtons.h"
#include "design/QMKey.h"
#include "design/QMNotice.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "design/QMWelcomeArtwork.h"
#include "projects/ProjectPickerModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QTextLayout>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Text that wraps at word boundaries with extra (or less) space between its
// lines, which QLabel cannot do; it never truncates and grows vertically.
class SpacedText : public QWidget {
public:
    // The font is kept on the widget so that measuring and painting in layoutAt use the same one.
    // The text is painted by hand, so it is also set as the accessible name; otherwise a screen
    // reader would find no text here.
    SpacedText(const QString &text, const QFont &font, qreal lineSpacing, bool secondary, QWidget *parent)
        : QWidget(parent), m_text(text), m_lineSpacing(lineSpacing), m_secondary(secondary)
    {
        setFont(font);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        // Makes layouts ask heightForWidth, so the widget gets more height when a narrower width
        // wraps the text into more lines.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(text);
    }

    QString text() const { return m_text; }
    bool hasHeightForWidth() const override { return true; }
    // Rounded up so that a fraction of a pixel does not cut off the last line.
    int heightForWidth(int width) const override { return qCeil(layoutAt(width, nullptr)); }
    QSize sizeHint() const override
    {
        // The welcome column is fixed at this width, so the hinted height is the one needed there.
        const int width = ProjectPickerView::welcomeColumnWidth;
        return {width, heightForWidth(width)};
    }
    // The height belongs to the present width, not to the 100 pixels, so a layout does not squeeze
    // the text below what its current wrapping takes.
    QSize minimumSizeHint() const override { return {100, heightForWidth(width())}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The colour is looked up anew for each paint instead of being stored, so a repaint uses
        // the present one.
        p.setPen((m_secondary ? QMPalette::secondaryText : QMPalette::primaryText).resolve(this));
        layoutAt(width(), &p);
    }

private:
    // Lays out every paragraph at the width; paints when given a painter;
    // answers the height used.
    qreal layoutAt(int width, QPainter *painter) const
    {
        qreal y = 0;
        // Spacing goes between lines, not above the first one, and the flag carries over from
        // paragraph to paragraph. Two headline lines of height h with a spacing of -2 take 2h - 2;
        // three introduction lines with a spacing of 5 take 3h + 10.
        bool first = true;
        const QFontMetricsF metrics(font());
        // QTextLayout does not break at a newline by itself, so each paragraph gets a layout of
        // its own while y runs on through all of them.
        for (const QString &paragraph : m_text.split(QLatin1Char('\n'))) {
            QTextLayout layout(paragraph, font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                if (!first)
                    y += m_lineSpacing;
                first = false;
                // The width decides which words the line holds, so it is set before the height is
                // read. At least 1 is used because a widget without a width yet can ask with 0.
                line.setLineWidth(qMax(1, width));
                line.setPosition(QPointF(0, y));
                y += line.height();
            }
            layout.endLayout();
            if (paragraph.isEmpty()) {
                if (!first)
                    y += m_lineSpacing;
                first = false;
                y += metrics.height();
            }
            // The lines already hold their y within the whole text, so each paragraph is drawn
            // from the same origin.
            if (painter)
                layout.draw(painter, QPointF(0, 0));
        }
        return qMax<qreal>(y, 0);
    }

    QString m_text;
    qreal m_lineSpacing;
    bool m_secondary;
};

// A scroll area as tall as its content, up to its maximum height, after
// which the content scrolls (scroll bar shown).
class FittingScrollArea : public QScrollArea {
public:
    // Takes ownership of the content: setWidget makes it a child of the viewport, so it may be
    // created without a parent and is destroyed with this area.
    FittingScrollArea(QWidget *content, int maximumHeight, QWidget *parent)
        : QScrollArea(parent), m_maximum(maximumHeight)
    {
        setFrameShape(QFrame::NoFrame);
        // Keeps the content as wide as the viewport, so its text wraps there instead of running
        // out to the side, where no scroll bar would reach it.
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The height is set by refit alone; the layout may stretch the width but not the height.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        setWidget(content);
        content->installEventFilter(this);
    }

    QSize sizeHint() const override
    {
        // Wrapping content needs a width before it can tell its height. While the viewport is 10
        // pixels wide or less, the width hinted by the base class is used instead.
        const int width = viewport()->width() > 10 ? viewport()->width() : QScrollArea::sizeHint().width();
        QWidget *content = widget();
        int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // With a maximum of 140, content 90 high gives an area of 90, while content 200 high gives
        // 140 and scrolls.
        return {QScrollArea::sizeHint().width(), qMin(height, m_maximum)};
    }
    QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The content gets a layout request when something inside it changes its size needs, such
        // as a label or a row, and the area then takes the new height. The event still goes on to
        // QScrollArea, which handles it for its own scrolling.
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            refit();
        return QScrollArea::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        // A new width can wrap the content into more or fewer lines and so change the height it
        // needs.
        refit();
    }

private:
    void refit()
    {
        const int wanted = sizeHint().height();
        // setFixedHeight brings another resize event and with it another refit; the comparison
        // ends that round once the height is right.
        if (wanted != height())
            setFixedHeight(wanted);
    }
    int m_maximum;
};

// Without wrapping the label keeps to one line, as the header and footer texts do; with it the
// label grows taller when space is narrow.
QLabel *caption(const QString &text, QWidget *parent, bool wrap = true)
{
    QLabel *label = qmLabel(text, QMFont::style(QMTextStyle::caption), parent);
    label->setWordWrap(wrap);
    qmSetSecondary(label);
    return label;
}

} // namespace

// --- the page ---

ProjectPickerView::ProjectPickerView(ProjectHost &host, ProjectService::FolderChooser chooseFolder, QWidget *parent)
    : QMCanvas(parent), m_app(host), m_model(new ProjectPickerModel(host, std::move(chooseFolder), this))
{
    setObjectName(QStringLiteral("ProjectPickerView"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    page->addWidget(makeHeader());
    // This spacer and the one below the hero take up the spare height, which keeps the hero
    // between the header and the feature strip.
    page->addSpacerItem(new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto *heroHolder = new QWidget(this);
    heroHolder->setObjectName(QStringLiteral("hero"));
    // With the recent panel the hero needs 36 + 450 + 56 + 410 + 36 = 988 pixels, which fits
    // within the 1000 allowed. A wider column, panel or gap has to be checked against this sum.
    heroHolder->setMaximumWidth(heroMaximumWidth);
    m_hero = new QHBoxLayout(heroHolder);
    m_hero->setContentsMargins(36, 0, 36, 0);
    m_hero->setSpacing(heroSpacing);
    m_hero->addStretch(1);
    m_hero->addWidget(makeWelcomeColumn(), 0, Qt::AlignVCenter);
    // This holder stays for the page's whole life; rebuildRightPart replaces only what its layout
    // contains, so the layout has to exist before the first call.
    m_right = new QWidget(heroHolder);
    m_right->setObjectName(QStringLiteral("heroRight"));
    auto *rightLayout = new QVBoxLayout(m_right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    m_hero->addWidget(m_right, 0, Qt::AlignVCenter);
    m_hero->addStretch(1);
    page->addWidget(heroHolder, 0, Qt::AlignHCenter);

    page->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));
    page->addWidget(makeFeatureStrip());
    page->addWidget(makeFooter());

    // The first fill, since the signals connected below tell only of later changes. It has to
    // follow the make functions, which set the buttons, the welcome layout and the failure area
    // used here. updateEnabled is called as well because rebuildRightPart returns before its own
    // call when it shows the artwork.
    rebuildRightPart();
    rebuildFailure();
    updateEnabled();

    // The list and its error together decide between artwork and panel, so a change of either runs
    // the same rebuild.
    connect(&m_app, &ProjectHost::recentProjectsChanged, this, &ProjectPickerView::rebuildRightPart);
    connect(&m_app, &ProjectHost::recentProjectsErrorChanged, this, &ProjectPickerView::rebuildRightPart);
    connect(&m_app, &ProjectHost::scanProgressChanged, this, &ProjectPickerView::rebuildFailure);
    connect(&m_app, &ProjectHost::cleanupErrorChanged, this, &ProjectPickerView::rebuildFailure);
    connect(m_model, &ProjectPickerModel::openingChanged, this, &ProjectPickerView::updateEnabled);
}

void ProjectPickerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window restored from the taskbar is not the page being shown again.
    if (!event->spontaneous())
        m_model->refreshOnShow();
}

QWidget *ProjectPickerView::makeHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(42, 26, 42, 0);
    row->setSpacing(9);
    row->addWidget(new QMAppIcon(28, header));
    QLabel *name = qmLabel(QStringLiteral("Quillmere"), QMFont::system(14, QFont::DemiBold), header);
    name->setObjectName(QStringLiteral("appName"));
    row->addWidget(name);
    row->addStretch(1);
    QLabel *tagline = caption(tr("Less looking. More seeing."), header, false);
    tagline->setObjectName(QStringLiteral("tagline"));
    row->addWidget(tagline);
    return header;
}

QWidget *ProjectPickerView::makeWelcomeColumn()
{
    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("welcomeColumn"));
    // Fixed, so the headline and the introduction wrap the same way whatever the window's width.
    column->setFixedWidth(welcomeColumnWidth);
    m_welcome = new QVBoxLayout(column);
    m_welcome->setContentsMargins(0, 0, 0, 0);
    m_welcome->setSpacing(spacingWithoutFailure);

    QFont eyebrowFont = QMFont::system(10, QFont::Bold);
    eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    QLabel *eyebrow = qmLabel(tr("YOUR NEXT GREAT EDIT STARTS HERE"), eyebrowFont, column);
    eyebrow->setObjectName(QStringLiteral("eyebrow"));
    qmBindColor(eyebrow, QPalette::WindowText, QMPalette::accent);
    m_welcome->addWidget(eyebrow);

    QFont headlineFont = QMFont::system(46, QFont::DemiBold);
    headlineFont.setLetterSpacing(QFont::AbsoluteSpacing, -1.8);
    // The line break is part of the translated text, so each translation can place its own. Words
    // that still do not fit the column wrap further.
    auto *headline = new SpacedText(tr("Find the ones\nworth keeping."), headlineFont, -2, false, column);
    headline->setObjectName(QStringLiteral("headline"));
    qmAccessibilityHeading(headline);
    m_welcome->addWidget(headline);

    auto *intro = new SpacedText(tr("Move quickly through your RAW or JPEG shoot.\nFollow your eye, find your "
                                    "favourites, and take\nyour ratings straight into Lightroom."),
                                 QMFont::system(15), 5, true, column);
    intro->setObjectName(QStringLiteral("introduction"));
    m_welcome->addWidget(intro);

    auto *openRow = new QHBoxLayout;
    openRow->setSpacing(14);
    m_open = new QMProminentButton(QStringLiteral("folder"), tr("Open a shoot…"), column);
    m_open->setObjectName(QStringLiteral("openShoot"));
    m_open->setToolTip(tr("Choose a folder of RAW or JPEG photographs, or reopen an existing project (Ctrl+O)"));
    connect(m_open, &QPushButton::clicked, this, [this] { m_model->chooseFolderAndOpen(); });
    openRow->addWidget(m_open);
    openRow->addWidget(new QMKey(QStringLiteral("Ctrl+O"), column));
    openRow->addStretch(1);
    m_welcome->addLayout(openRow);

    QLabel *hint = caption(tr("Choose a folder to begin, or pick up an existing project."), column);
    hint->setObjectName(QStringLiteral("openHint"));
    m_welcome->addWidget(hint);

    m_storage = new QMLinkButton(tr("Manage preview storage…"), column);
    m_storage->setObjectName(QStringLiteral("manageStorage"));
    connect(m_storage, &QPushButton::clicked, m_model, &ProjectPickerModel::showStorageManager);
    m_welcome->addWidget(m_storage);

    // rebuildFailure fills this area and adjusts the spacing of the whole column along with it.
    m_failureArea = new QWidget(column);
    m_failureArea->setObjectName(QStringLiteral("failureArea"));
    auto *failureLayout = new QVBoxLayout(m_failureArea);
    failureLayout->setContentsMargins(0, 0, 0, 0);
    m_welcome->addWidget(m_failureArea);
    return column;
}

QWidget *ProjectPickerView::makeFeatureStrip()
{
    auto *holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("featureStrip"));
    auto *outer = new QHBoxLayout(holder);
    outer->setContentsMargins(42, 0, 42, 0);
    auto *row = new QHBoxLayout;
    row->setSpacing(36);
    QMPanel *strip = qmPanel(row, holder);
    // 24 points in all: the panel's own padding and two more.
    const int inset = 24 - QMPanel::padding;
    row->setContentsMargins(inset, inset, inset, inset);
    strip->setMaximumWidth(960);
    // With 100 against 1 on each side the strip gets nearly all the width: of 816 pixels it takes
    // 800 and leaves 8 on either side. Once it reaches its maximum of 960 the outer stretches
    // share the rest, which keeps it centred.
    outer->addStretch(1);
    outer->addWidget(strip, 100);
    outer->addStretch(1);
    struct Feature {
        // Kept outside tr, so the numbers are the same in every language; they must stay within
        // Latin-1 for the conversion below.
        const char *number;
        QString title;
        QString text;
    };
    const Feature features[] = {
        {"01", tr("Make it fast"), tr("Lightweight previews. Full attention.")},
        {"02", tr("Trust your eye"), tr("Rate, compare, and keep your flow.")},
        {"03", tr("Take it with you"), tr("Your ratings, ready for Lightroom.")},
    };
    for (const Feature &feature : features) {
        auto *item = new QWidget(strip);
        item->setObjectName(QStringLiteral("feature"));
        auto *itemRow = new QHBoxLayout(item);
        itemRow->setContentsMargins(0, 0, 0, 0);
        itemRow->setSpacing(12);
        QLabel *number = qmLabel(QString::fromLatin1(feature.number), QMFont::monospaced(10, QFont::DemiBold), item);
        // Number and title are aligned at the top, so this margin moves the smaller number down
        // beside the larger title.
        number->setContentsMargins(0, 3, 0, 0);
        qmBindColor(number, QPalette::WindowText, QMPalette::accent);
        itemRow->addWidget(number, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(5);
        texts->addWidget(qmLabel(feature.title, QMFont::system(13, QFont::DemiBold), item));
        texts->addWidget(caption(feature.text, item));
        texts->addStretch(1);
        itemRow->addLayout(texts, 1);
        qmAccessibilityCombine(item);
        // Equal stretch shares the width evenly among the features, and the top alignment keeps
        // their titles level when one text wraps to more lines than another.
        row->addWidget(item, 1, Qt::AlignTop);
    }
    return holder;
}

QWidget *ProjectPickerView::makeFooter()
{
    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 24, 0, 24);
    row->setSpacing(6);
    row->addStretch(1);
    row->addWidget(
        new QMSymbolView(QStringLiteral("checkmark.shield"), 12, QMPalette::secondaryText, QSize(14, 14), footer));
    QLabel *text = caption(tr("Your originals stay untouched. Always."), footer, false);
    text->setObjectName(QStringLiteral("footerNote"));
    row->addWidget(text);
    row->addStretch(1);
    return footer;
}

QList<RecentShootRow *> ProjectPickerView::recentRows() const
{
    // Without a holder the artwork is shown and there are no rows. Searching the present holder
    // only also leaves out rows of an earlier panel that still wait to be deleted.
    if (!m_rowsHolder)
        return {};
    return m_rowsHolder->findChildren<RecentShootRow *>();
}

void ProjectPickerView::rebuildRightPart()
{
    QLayout *layout = m_right->layout();
    // A rebuild can follow from a click on a row or on the refresh button, and a widget must not
    // be destroyed while its own signal is being delivered; deleteLater waits for the event loop.
    // takeAt gives up the layout item, so that is deleted here at once.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    // The old widgets live on until the event loop runs, so the pointers are cleared now;
    // otherwise updateEnabled and the accessors would reach widgets about to go. Only the parts
    // built below are set again.
    m_recentPanel = nullptr;
    m_refresh = nullptr;
    m_recentError = nullptr;
    m_rowsHolder = nullptr;
    m_artwork = nullptr;

    const auto &projects = m_app.recentProjects();
    const auto &error = m_app.recentProjectsError();
    // An error with an empty list still gets the panel, because that is where the error and the
    // refresh button are shown.
    if (projects.empty() && !error) {
        m_artwork = new QMWelcomeArtwork(m_right);
        m_right->setFixedWidth(QMWelcomeArtwork::frameSize.width());
        layout->addWidget(m_artwork);
        return;
    }

    m_right->setFixedWidth(recentPanelWidth);
    auto *panel = new QWidget(m_right);
    panel->setObjectName(QStringLiteral("recentPanel"));
    m_recentPanel = panel;
    auto *stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel *title =
        qmLabel(tr("Pick up where you left off"), QMFont::style(QMTextStyle::title3, QFont::DemiBold), panel);
    title->setObjectName(QStringLiteral("recentTitle"));
    qmAccessibilityHeading(title);
    titles->addWidget(title);
    QLabel *subtitle = caption(tr("Recent shoots · exact project folders"), panel, false);
    subtitle->setObjectName(QStringLiteral("recentSubtitle"));
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    m_refresh = new QMSymbolButton(QStringLiteral("arrow.clockwise"), tr("Refresh recent shoots"), 14,
                                   QMPalette::secondaryText, panel);
    m_refresh->setObjectName(QStringLiteral("refreshRecent"));
    // Uses refresh and not refreshOnShow, so this read carries no handle and a later showing of
    // the page does not cancel it.
    connect(m_refresh, &QPushButton::clicked, m_model, &ProjectPickerModel::refresh);
    header->addWidget(m_refresh, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    if (error) {
        m_recentError = qmLabel(*error, QMFont::style(QMTextStyle::caption), panel);
        m_recentError->setObjectName(QStringLiteral("recentError"));
        m_recentError->setWordWrap(true);
        qmBindColor(m_recentError, QPalette::WindowText, QMPalette::systemOrange);
        stack->addWidget(m_recentError);
    }

    // Has no parent yet; the FittingScrollArea below takes it over, and it then goes when the
    // panel goes.
    m_rowsHolder = new QWidget;
    m_rowsHolder->setObjectName(QStringLiteral("recentList"));
    auto *rows = new QVBoxLayout(m_rowsHolder);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    for (const StoredProject &project : projects) {
        auto *row = new RecentShootRow(project, m_rowsHolder);
        // The record is copied into the connection, so the row reopens the shoot it shows even if
        // the host has replaced its list meanwhile.
        connect(row, &QAbstractButton::clicked, this, [this, project] { m_model->reopen(project); });
        rows->addWidget(row);
    }
    stack->addWidget(new FittingScrollArea(m_rowsHolder, recentListMaximumHeight, panel));

    QLabel *note = caption(tr("Reconnect external drives before opening. Moved a shoot? Use Storage Manager → "
                              "Locate."),
                           panel);
    note->setObjectName(QStringLiteral("reconnectNote"));
    stack->addWidget(note);
    layout->addWidget(panel);
    // New rows start enabled, so rows made while a shoot is opening have to be switched off here.
    updateEnabled();
}

void ProjectPickerView::rebuildFailure()
{
    const std::optional<QString> &error = m_app.scanProgress().error;
    const std::optional<QString> &cleanupError = m_app.cleanupError();
    // True when the notice already says this text, or when there is neither notice nor text. One
    // without the other means a change, and so does a notice without a detail label.
    const auto shows = [](QMNotice *notice, const std::optional<QString> &text) {
        if (!notice || !text)
            return !notice && !text;
        return notice->detailLabel() && notice->detailLabel()->text() == *text;
    };
    // A scan progress signal that changes neither text ends here, so notices already shown are not
    // rebuilt and keep their scroll position.
    if (shows(m_failure, error) && shows(m_cleanupFailure, cleanupError))
        return;
    QLayout *layout = m_failureArea->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    m_failure = nullptr;
    m_cleanupFailure = nullptr;
    // Added first, so it stands above the opening's failure. Both can show at once, each in a
    // scroll area of its own that is at most 140 pixels high.
    if (cleanupError) {
        m_cleanupFailure = new QMNotice(tr("Cleanup didn’t finish"), *cleanupError,
                                        QStringLiteral("exclamationmark.triangle"), QMPalette::systemRed);
        m_cleanupFailure->setObjectName(QStringLiteral("cleanupFailure"));
        layout->addWidget(new FittingScrollArea(m_cleanupFailure, failureMaximumHeight, m_failureArea));
    }
    if (error) {
        m_failure = new QMNotice(tr("Couldn’t open this folder"), *error, QStringLiteral("exclamationmark.triangle"),
                                 QMPalette::systemRed);
        m_failure->setObjectName(QStringLiteral("openFailure"));
        layout->addWidget(new FittingScrollArea(m_failure, failureMaximumHeight, m_failureArea));
    }
    const bool failed = error || cleanupError;
    m_failureArea->setVisible(failed);
    // With a failure shown the column has seven items and six gaps, so 14 instead of 24 frees 60
    // pixels for the notices.
    m_welcome->setSpacing(failed ? spacingWithFailure : spacingWithoutFailure);
}

void ProjectPickerView::updateEnabled()
{
    // The open button and the rows share one answer. The storage link follows its own, looser rule
    // and is not switched off by the storage manager's work.
    const bool canOpen = m_model->canOpen();
    m_open->setEnabled(canOpen);
    m_storage->setEnabled(m_model->canManageStorage());
    for (RecentShootRow *row : recentRows())
        row->setEnabled(canOpen);
}

} // namespace quillmere
