/*
 * Shows one timed pass over the photographs: the photo, a bar of figures above, and below either
 * the controls or, once the pass has ended, the summary. Buttons and keys act on the engine, the
 * controller or the preferences, whose change signals lead to refresh(); that rewrites the widgets
 * from the current state and then places the layers. The engine gets its controller in showEvent()
 * and is stopped in hideEvent(), and a later show replaces it, so a pass does not outlive a visit.
 * Keys need this widget to hold the focus, which is why the controls refuse it.
 */
#include "keeper/PlayModeView.h"

#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMText.h"
#include "keeper/ModeWidgets.h"
#include "keeper/PlayModeFormat.h"
#include "preferences/Preferences.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

// A rounded fill behind a bar's contents.
QWidget *roundedBar(const QString &name, const QColor &fill, int radius, QWidget *parent)
{
    auto *bar = new RoundedPanel(fill, radius, parent);
    bar->setObjectName(name);
    return bar;
}

} // namespace

// The controller and the preferences are kept by reference and used again in the destructor, so
// both must outlive the view. The engine made here has no controller until the first showEvent();
// before that, play(), replay() and the marks do nothing.
PlayModeView::PlayModeView(CullController &controller, double holdThreshold, Preferences &preferences, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_preferences(preferences),
      m_engine(std::make_unique<PlayModeEngine>()), m_holdThreshold(holdThreshold),
      m_clock([] { return std::chrono::steady_clock::now(); })
{
    setObjectName(QStringLiteral("playModeView"));
    setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    setFocusPolicy(Qt::StrongFocus);

    m_photo = new AsyncCachedImage(this);
    m_photo->setObjectName(QStringLiteral("playPhoto"));
    m_photo->setContent([](QPainter &p, const QRect &area, const QImage &image) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Fits the whole image into the area and centres it: 4000 by 3000 in 1920 by 1080 becomes
        // 1440 by 1080, with backdrop at both sides.
        const QSize fitted = image.size().scaled(area.size(), Qt::KeepAspectRatio);
        p.drawImage(
            QRect(QPoint(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2), fitted),
            image);
    });
    m_photo->setPlaceholder([](QPainter &, const QRect &) {});
    connect(m_photo, &AsyncCachedImage::loadedChanged, this, [this] { refresh(); });
    m_spinner = new ActivityIndicatorView(28, this);
    m_spinner->setTint(Qt::white);

    m_hud = new QWidget(this);
    auto *column = new QVBoxLayout(m_hud);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(14, 14, 14, 14);
    top->addWidget(buildTopBar());
    column->addLayout(top);
    column->addStretch();
    // The bottom panel is the control bar or, once the pass has ended, the
    // summary, each with its own room around it; only the one shown takes
    // any.
    m_controlSlot = new QWidget(m_hud);
    auto *controls = new QHBoxLayout(m_controlSlot);
    controls->setContentsMargins(16, 16, 16, 16);
    controls->addStretch();
    controls->addWidget(buildControlBar());
    controls->addStretch();
    column->addWidget(m_controlSlot);
    m_summarySlot = new QWidget(m_hud);
    auto *summary = new QHBoxLayout(m_summarySlot);
    summary->setContentsMargins(40, 40, 40, 40);
    summary->addStretch();
    summary->addWidget(buildSummary());
    summary->addStretch();
    column->addWidget(m_summarySlot);

    connect(
        m_engine.get(), &PlayModeEngine::changed, this, [this] { refresh(); });
    connect(
        &m_controller, &CullController::currentIndexChanged, this, [this] { refresh(); });
    connect(
        &m_controller, &CullController::imagesChanged, this, [this] { refresh(); });
    connect(
        &m_controller, &CullController::ratingsChanged, this, [this] { refresh(); });
    connect(
        &m_controller, &CullController::previewsChanged, this, [this] { refresh(); });
    connect(&m_preferences, &Preferences::infoOverlayVisibleChanged, this, [this] { refresh(); });
    // Last, because refresh() writes to widgets that the builders above create.
    refresh();
}

PlayModeView::~PlayModeView()
{
    // The pass ends with the screen; its last change is news to no one here,
    // least of all to panels that go with the window around them.
    QObject::disconnect(m_engine.get(), nullptr, this, nullptr);
    QObject::disconnect(&m_controller, nullptr, this, nullptr);
    QObject::disconnect(&m_preferences, nullptr, this, nullptr);
    // Puts the controller's auto-advance settings back if a pass is still active; the engine's own
    // destructor does not.
    m_engine->stop();
}

QWidget *PlayModeView::buildTopBar()
{
    QWidget *bar = roundedBar(QStringLiteral("playTopBar"), qmBlackAt(0.55), 10, m_hud);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(18);
    m_position = qmColoredLabel(QString(), calloutDigits(QFont::DemiBold), Qt::white, bar);
    m_position->setObjectName(QStringLiteral("playPosition"));
    m_speed = qmColoredLabel(QString(), callout(), Qt::white, bar);
    m_speed->setObjectName(QStringLiteral("playSpeed"));
    m_nameDot = qmColoredLabel(QStringLiteral("\u00B7"), callout(), Qt::white, bar);
    m_filename = new QMElidedLabel(QString(), callout(), bar);
    m_filename->setObjectName(QStringLiteral("playFilename"));
    qmSetTextColor(m_filename, Qt::white);
    m_remaining = qmColoredLabel(QString(), callout(), Qt::white, bar);
    m_remaining->setObjectName(QStringLiteral("playRemaining"));
    m_marked = qmColoredLabel(QString(), callout(), QMPalette::systemGreen.resolve(true), bar);
    m_marked->setObjectName(QStringLiteral("playMarked"));
    m_stars = new StarRowView(QMFont::captionSize, 0.3, bar);
    m_stars->setObjectName(QStringLiteral("playStars"));
    row->addWidget(m_position);
    row->addWidget(m_speed);
    row->addWidget(m_nameDot);
    // The name takes the spare width through its stretch factor. When it is hidden, with no
    // current photograph, the stretch after it keeps the other figures at the right edge.
    row->addWidget(m_filename, 1);
    row->addStretch();
    row->addWidget(m_remaining);
    row->addWidget(qmColoredLabel(QStringLiteral("\u00B7"), callout(), Qt::white, bar));
    row->addWidget(m_marked);
    row->addWidget(m_stars);
    return bar;
}

QWidget *PlayModeView::buildControlBar()
{
    const QColor backdrop = QMPalette::photoBackdrop.resolve(true, 0.95);
    m_controlBar = roundedBar(QStringLiteral("playControlBar"), backdrop, 12, m_hud);
    auto *row = new QHBoxLayout(m_controlBar);
    row->setContentsMargins(24, 14, 24, 14);
    row->setSpacing(14);

    row->addWidget(qmColoredLabel(QStringLiteral("Speed"), callout(), Qt::white, m_controlBar));
    m_speedPicker = new QComboBox(m_controlBar);
    m_speedPicker->setObjectName(QStringLiteral("playSpeedPicker"));
    m_speedPicker->setAccessibleName(QStringLiteral("Speed"));
    m_speedPicker->setFixedWidth(160);
    // Without focus the picker cannot swallow Space, the arrows or letters meant for handleKey().
    m_speedPicker->setFocusPolicy(Qt::NoFocus);
    for (double option : playModeSpeedOptions)
        m_speedPicker->addItem(speedOptionLabel(option), option);
    // activated fires for a choice by the user and not for setCurrentIndex(), so the index
    // refresh() sets does not come back as a new interval.
    connect(m_speedPicker, &QComboBox::activated, this,
            [this](int index) { m_engine->setInterval(m_speedPicker->itemData(index).toDouble()); });
    row->addWidget(m_speedPicker);

    m_play = new QMProminentButton(QStringLiteral("play.fill"), QStringLiteral("Play"), m_controlBar);
    m_play->setObjectName(QStringLiteral("playButton"));
    m_pause = new QMProminentButton(QStringLiteral("pause.fill"), QStringLiteral("Pause"), m_controlBar);
    m_pause->setObjectName(QStringLiteral("pauseButton"));
    for (QMProminentButton *button : {m_play, m_pause}) {
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, this, [this] { togglePlayback(); });
        row->addWidget(button);
    }
    QPushButton *replay = borderedButton(QStringLiteral("Replay 10"), m_controlBar);
    connect(replay, &QPushButton::clicked, this, [this] { m_engine->replay(10); });
    row->addWidget(replay);
    QPushButton *exit = borderedButton(QStringLiteral("Exit"), m_controlBar);
    exit->setObjectName(QStringLiteral("playExit"));
    connect(exit, &QPushButton::clicked, this, [this] { exitPlayMode(); });
    row->addWidget(exit);
    return m_controlBar;
}

QWidget *PlayModeView::buildSummary()
{
    m_summary = roundedBar(QStringLiteral("playSummary"), qmBlackAt(0.7), 12, m_hud);
    auto *column = new QVBoxLayout(m_summary);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(qmColoredLabel(QStringLiteral("Rapid Pass Complete"), QMFont::system(22, QFont::DemiBold),
                                     Qt::white, m_summary));
    // Adds one line to the card, label left and value right, and returns the value label, which
    // stays empty until refresh() finds the pass ended.
    const auto figure = [&](const QString &label, const QString &name) {
        auto *row = new QWidget(m_summary);
        row->setMaximumWidth(360);
        row->setMinimumWidth(300);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(qmColoredLabel(label, QMFont::style(QMTextStyle::body), qmWhiteAt(0.7), row));
        line->addStretch();
        QLabel *value = qmColoredLabel(QString(), QMFont::style(QMTextStyle::body, QFont::DemiBold), Qt::white, row);
        value->setObjectName(name);
        line->addWidget(value);
        column->addWidget(row, 0, Qt::AlignLeft);
        return value;
    };
    m_reviewed = figure(QStringLiteral("Images reviewed"), QStringLiteral("summaryReviewed"));
    m_timeTaken = figure(QStringLiteral("Time taken"), QStringLiteral("summaryTimeTaken"));
    m_imagesMarked = figure(QStringLiteral("Images marked"), QStringLiteral("summaryMarked"));
    m_keepRate = figure(QStringLiteral("Keep rate"), QStringLiteral("summaryKeepRate"));
    m_average = figure(QStringLiteral("Average speed"), QStringLiteral("summaryAverage"));

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->setSpacing(12);
    auto *restart = new QMProminentButton(QString(), QStringLiteral("Restart"), m_summary);
    restart->setFocusPolicy(Qt::NoFocus);
    connect(restart, &QPushButton::clicked, this, [this] { m_engine->restart(); });
    QPushButton *exit = borderedButton(QStringLiteral("Exit"), m_summary);
    exit->setObjectName(QStringLiteral("summaryExit"));
    connect(exit, &QPushButton::clicked, this, [this] { exitPlayMode(); });
    buttons->addWidget(restart);
    buttons->addWidget(exit);
    buttons->addStretch();
    column->addLayout(buttons);
    return m_summary;
}

void PlayModeView::setInfoOverlay(QWidget *overlay, std::function<void(QWidget *)> update)
{
    // The view owns the panel from here on: the earlier one is deleted, and null just removes it.
    // A widget given a new parent is hidden, so refresh() decides whether it shows.
    delete m_infoOverlay;
    m_infoOverlay = overlay;
    m_updateInfoOverlay = std::move(update);
    if (m_infoOverlay)
        m_infoOverlay->setParent(this);
    refresh();
}

// Reads the state afresh on each call, so it may run more than once for one change, as when stop()
// signals both the pause and the end. A missing photograph or info panel is allowed for.
void PlayModeView::refresh()
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    if (current) {
        std::vector<std::optional<std::string>> paths;
        if (auto preview = m_controller.preview(*current))
            paths = {preview->fullPreviewPath, preview->comparePreviewPath};
        m_photo->setInputs(AsyncCachedImage::Inputs::list(paths, false, false, false));
    }
    m_photo->setVisible(current.has_value());
    m_spinner->setVisible(current && !m_photo->immediateImage());

    const auto count = static_cast<std::int64_t>(m_controller.images().size());
    const std::int64_t position = m_controller.currentPosition();
    m_position->setText(QStringLiteral("%1 / %2").arg(position).arg(count));
    m_speed->setText(speedText(m_engine->interval()));
    m_nameDot->setVisible(current.has_value());
    m_filename->setVisible(current.has_value());
    if (current)
        m_filename->setFullText(QString::fromStdString(current->filename));
    // Counts the photographs after this one: at 3 of 10 and 1 s each, 7 remain and the text is "7s
    // left". A position past the count gives 0.
    m_remaining->setText(formatDuration(m_engine->remainingTime(std::max<std::int64_t>(count - position, 0)))
                         + QStringLiteral(" left"));
    m_marked->setText(QStringLiteral("%1 marked").arg(m_engine->ratingsAppliedThisSession()));
    m_stars->setVisible(current.has_value());
    if (current)
        m_stars->setRating(m_controller.rating(*current).rating);

    // findData() gives -1 for an interval the menu does not offer, which leaves the picker blank
    // rather than showing a wrong speed.
    const int speedIndex = m_speedPicker->findData(m_engine->interval());
    m_speedPicker->setCurrentIndex(speedIndex);
    m_play->setVisible(!m_engine->isPlaying());
    m_pause->setVisible(m_engine->isPlaying());

    const bool ended = m_engine->sessionEnded();
    m_controlSlot->setVisible(!ended);
    m_summarySlot->setVisible(ended);
    if (ended) {
        const double taken =
            static_cast<double>(m_engine->sessionStart().msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
        m_reviewed->setText(QString::number(m_engine->imagesReviewedThisSession()));
        m_timeTaken->setText(formatDuration(taken));
        m_imagesMarked->setText(QString::number(m_engine->ratingsAppliedThisSession()));
        // The engine gives a fraction: 12 marks over 40 images are 0.3 and read "30.0%".
        m_keepRate->setText(QString::asprintf("%.1f%%", m_engine->keepRate() * 100));
        m_average->setText(QString::asprintf("%.2f sec/image", m_engine->averageSecondsPerImage()));
    }

    if (m_infoOverlay) {
        // Only a screen on show fills its panel: a hidden one may be going
        // with its window, which takes no new rows then. The rows are made
        // before the panel shows, so that it comes up at its full height.
        const bool informationShown = isVisible() && m_preferences.infoOverlayVisible() && current.has_value();
        if (informationShown && m_updateInfoOverlay)
            m_updateInfoOverlay(m_infoOverlay);
        m_infoOverlay->setVisible(informationShown);
    }
    // After the changes above, since the room for the panel depends on which bottom slot now
    // shows, and its height on the rows it was just given.
    layoutLayers();
}

// The view has no layout of its own, so the layers are placed by hand, and the order of the
// raise() calls puts the bars over the photo and the info panel over the bars. The bottom slot is
// chosen with isHidden(), which holds before the view is on screen, when isVisible() would be
// false for both.
void PlayModeView::layoutLayers()
{
    m_photo->setGeometry(rect());
    m_spinner->setGeometry(QRect(rect().center() - QPoint(14, 14), QSize(28, 28)));
    m_hud->setGeometry(rect());
    m_hud->raise();
    if (m_infoOverlay) {
        // Above the bottom panel and the room it keeps around itself: what
        // does not fit there scrolls inside the panel.
        const QWidget *bottom = m_summarySlot->isHidden() ? m_controlSlot : m_summarySlot;
        const int room = height() - bottom->sizeHint().height() - informationTop;
        const QSize size = m_infoOverlay->sizeHint();
        // With 300 of room, a panel that asks for 420 gets 300 and one that asks for 200 keeps
        // 200. The inner max matters in a very low window: std::clamp needs an upper bound no
        // smaller than the lower.
        m_infoOverlay->setGeometry(16, informationTop, size.width(), std::clamp(size.height(), 0, std::max(room, 0)));
        m_infoOverlay->raise();
    }
}

bool PlayModeView::event(QEvent *event)
{
    // The information panel asks for more room as its rows arrive (the
    // file's own facts come later, from a background read).
    if (event->type() == QEvent::LayoutRequest)
        layoutLayers();
    return QWidget::event(event);
}

void PlayModeView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QMPalette::photoBackdrop.resolve(true));
}

void PlayModeView::resizeEvent(QResizeEvent *)
{
    layoutLayers();
}

// Swaps in an engine with zero counters, no ended state and the default 1 s interval. The old pass
// must be stopped first, since destroying an engine does not give the controller its settings
// back, and setController() must follow, because the new engine has none.
void PlayModeView::takeFreshEngine()
{
    QObject::disconnect(m_engine.get(), nullptr, this, nullptr);
    m_engine = std::make_unique<PlayModeEngine>();
    connect(m_engine.get(), &PlayModeEngine::changed, this, [this] { refresh(); });
}

void PlayModeView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Back after going away (another step, another window, a minimised
    // one): the pass stopped then, and a new visit starts from a fresh one.
    if (std::exchange(m_wentAway, false))
        takeFreshEngine();
    m_engine->setController(&m_controller);
    setFocus(Qt::OtherFocusReason);
    // The view counts as visible by now, so this call can fill and show the info panel.
    refresh();
}

void PlayModeView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Ends the pass on a hide, so that the timer does not move the controller on behind another
    // screen and auto-advance works there again.
    m_engine->stop();
    m_wentAway = true;
}

// The press pauses a running pass at once and notes the time and whether it was playing, read
// before the pause changes it. What the press meant is settled on release, in spaceUp().
void PlayModeView::spaceDown()
{
    m_spaceDownAt = m_clock();
    m_wasPlayingOnSpaceDown = m_engine->isPlaying();
    if (m_engine->isPlaying())
        m_engine->pause();
}

// A tap toggles, a hold only interrupts. A pass that was playing stays paused after a tap and
// resumes after a hold; one that was not playing starts on a tap and is left alone by a hold. With
// a threshold of 0.3 s, 0.1 s is a tap and exactly 0.3 s a hold. Returns false when no press was
// noted, so that the release goes on to the base class.
bool PlayModeView::spaceUp()
{
    if (!m_spaceDownAt)
        return false;
    const std::chrono::duration<double> held = m_clock() - *m_spaceDownAt;
    m_spaceDownAt.reset();
    if (held.count() < m_holdThreshold) {
        if (!m_wasPlayingOnSpaceDown)
            m_engine->play();
    } else if (m_wasPlayingOnSpaceDown) {
        m_engine->resume();
    }
    return true;
}

void PlayModeView::togglePlayback()
{
    if (m_engine->isPlaying())
        m_engine->pause();
    else if (m_engine->sessionActive())
        m_engine->sessionEnded() ? m_engine->play() : m_engine->resume();
    else
        m_engine->play();
}

void PlayModeView::exitPlayMode()
{
    // Before the mode changes, so that the loupe finds the controller's own auto-advance settings
    // in place. If the switch hides this view, hideEvent() stops the engine again, with nothing
    // left to restore.
    m_engine->stop();
    m_controller.setMode(CullViewMode::loupe);
}

void PlayModeView::keyPressEvent(QKeyEvent *event)
{
    // A held key's repeats reach no handler, and go no further either.
    if (event->isAutoRepeat()) {
        // Otherwise a held Space would run spaceDown() again, move the start of the hold and find
        // the pass already paused, so the release would no longer resume it.
        event->accept();
        return;
    }
    if (!handleKey(*event)) {
        event->ignore();
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PlayModeView::keyReleaseEvent(QKeyEvent *event)
{
    // Auto-repeat can send releases too while the key is still down; those must not end the hold.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && spaceUp()) {
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

// Returns whether the key was used. Space, Escape and the arrows are matched by key code, the rest
// by lower-cased text; Shift is not among the modifiers refused, so Shift+R works like r.
bool PlayModeView::handleKey(const QKeyEvent &event)
{
    if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
        return false;
    const int key = event.key();
    if (key == Qt::Key_Space) {
        spaceDown();
        return true;
    }
    if (key == Qt::Key_Escape) {
        exitPlayMode();
        return true;
    }
    if (key == Qt::Key_Left) {
        // Going back also pauses, so that the pass does not move on from a photograph being looked
        // at again. Going forward leaves a running wait as it is, and neither adds to the images
        // reviewed.
        if (CullController *controller = m_engine->controller())
            controller->movePrevious(1);
        m_engine->pause();
        return true;
    }
    if (key == Qt::Key_Right) {
        if (CullController *controller = m_engine->controller())
            controller->moveNext(1);
        return true;
    }
    const QString text = event.text().toLower();
    if (text.isEmpty())
        return false;
    if (text == QLatin1String("r")) {
        m_engine->replay(10);
        return true;
    }
    if (text == QLatin1String("i")) {
        // Touches no widget: infoOverlayVisibleChanged brings the refresh that shows or hides the
        // panel.
        m_preferences.setInfoOverlayVisible(!m_preferences.infoOverlayVisible());
        return true;
    }
    const QChar first = text.front();
    if (first >= QLatin1Char('0') && first <= QLatin1Char('5')) {
        bool ok = false;
        const int stars = text.toInt(&ok);
        m_engine->sendRating(ok ? stars : 0);
        return true;
    }
    if (text == QLatin1String("p")) {
        m_engine->sendFlag(FlagState::pick);
        return true;
    }
    if (text == QLatin1String("x")) {
        m_engine->sendFlag(FlagState::reject);
        return true;
    }
    if (text == QLatin1String("u")) {
        m_engine->sendFlag(FlagState::none);
        return true;
    }
    return false;
}

} // namespace quillmere
