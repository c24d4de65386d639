#include "previews/PreviewProgressView.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RecordMapping.h"
#include "catalogue/Timestamp.h"
#include "design/ActivityIndicatorView.h"
#include "design/PathTextView.h"
#include "design/QMAccessibility.h"
#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSwitch.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "previews/PreviewFailureText.h"
#include "previews/PreviewPageHost.h"
#include "previews/PreviewService.h"
#include "previews/PreviewStorageView.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <climits>
#include <cmath>

namespace quillmere {

namespace {

constexpr double tenYearsInSeconds = 315'576'000.0;

struct NativeOption {
    const char *label;
    qint64 value;
};
constexpr NativeOption nativeOptions[] = {
    {"Match source (up to 12K)", 1},     {"4096 px", 4096},      {"5120 px (5K)", 5120},
    {"6016 px (Pro Display XDR)", 6016}, {"7680 px (8K)", 7680},
};

QLabel *textLabel(const QString &text, QMTextStyle style, QWidget *parent, QFont::Weight weight = QFont::Normal)
{
    QLabel *label = qmLabel(text, QMFont::style(style, weight), parent);
    return label;
}

QLabel *secondaryLabel(const QString &text, QMTextStyle style, QWidget *parent)
{
    QLabel *label = textLabel(text, style, parent);
    qmSetSecondary(label);
    return label;
}

QLabel *wrappingCaption(const QString &text, QWidget *parent)
{
    QLabel *label = secondaryLabel(text, QMTextStyle::caption, parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

void setColored(QLabel *label, const QMDynamicColor &color)
{
    label->setForegroundRole(QPalette::WindowText);
    qmBindColor(label, QPalette::WindowText, color);
}

QWidget *spinnerRow(const QString &text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new ActivityIndicatorView(14, row), 0, Qt::AlignVCenter);
    QLabel *label = secondaryLabel(text, QMTextStyle::body, row);
    label->setWordWrap(true);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    return row;
}

QString decimal(qint64 value)
{
    return QString::number(value);
}

// One of the two fixed-tier cards of the settings panel.
class TierCard : public QMSurface {
public:
    TierCard(const QString &symbol, const QString &name, qint64 longEdge, const QString &caption,
             QWidget *parent = nullptr)
        : QMSurface(QMPalette::inset, 0.6, 10, parent)
    {
        setObjectName(QStringLiteral("tierCard-") + name);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(10);

        auto *top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(new QMSymbolView(symbol, 15, QMPalette::accent, {18, 18}, this));
        top->addWidget(textLabel(name, QMTextStyle::callout, this, QFont::DemiBold));
        top->addStretch(1);
        top->addWidget(
            new QMSymbolView(QStringLiteral("checkmark.circle.fill"), 15, QMPalette::accent, {18, 18}, this));
        layout->addLayout(top);

        m_value =
            qmLabel(QLocale().toString(longEdge) + QStringLiteral(" px"), QMFont::system(24, QFont::Medium), this);
        m_value->setObjectName(QStringLiteral("longEdge"));
        layout->addWidget(m_value);
        layout->addWidget(secondaryLabel(caption, QMTextStyle::caption, this));
    }

    QLabel *valueLabel() const { return m_value; }

private:
    QLabel *m_value;
};

} // namespace

// ---- Generation button ----------------------------------------------------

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
    for (QPushButton *button :
         {static_cast<QPushButton *>(m_generate), static_cast<QPushButton *>(m_running), m_checkAgain}) {
        button->setMinimumWidth(minimumLabelWidth);
        m_stack->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this] {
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
    return static_cast<QPushButton *>(m_stack->currentWidget());
}

void PreviewGenerationButton::apply()
{
    QPushButton *shown = m_isRunning ? m_running : (m_hasUsablePreviews ? m_checkAgain : m_generate);
    m_stack->setCurrentWidget(shown);
    const bool enabled = !m_isRunning && !m_isBlocked;
    for (QPushButton *button :
         {static_cast<QPushButton *>(m_generate), static_cast<QPushButton *>(m_running), m_checkAgain})
        button->setEnabled(enabled);
}

// ---- Settings panel ---------------------------------------------------------

class PreviewProgressView::SettingsPanel : public QWidget {
public:
    explicit SettingsPanel(PreviewProgressView &page, QWidget *parent = nullptr) : QWidget(parent), m_page(page)
    {
        setObjectName(QStringLiteral("previewSettingsPanel"));
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto *content = new QWidget;
        m_column = new QVBoxLayout(content);
        m_column->setContentsMargins(0, 0, 0, 0);
        m_column->setSpacing(18);
        m_column->addWidget(new QMSectionTitle(
            QStringLiteral("A preview for every view"),
            QStringLiteral("Compare and Screen are included. Add Native for a closer look at RAW photos. JPEGs use "
                           "the original for 1:1."),
            content));

        m_cardsHolder = new QWidget(content);
        m_cardsLayout = new QVBoxLayout(m_cardsHolder);
        m_cardsLayout->setContentsMargins(0, 0, 0, 0);
        m_cardsLayout->setSpacing(18);
        m_column->addWidget(m_cardsHolder);
        m_column->addWidget(qmDivider(content, 2));

        // Native section.
        auto *native = new QWidget(content);
        auto *nativeLayout = new QVBoxLayout(native);
        nativeLayout->setContentsMargins(0, 0, 0, 0);
        nativeLayout->setSpacing(6);
        auto *switchRow = new QHBoxLayout;
        switchRow->setSpacing(8);
        switchRow->addWidget(
            new QMSymbolView(QStringLiteral("magnifyingglass.circle"), 14, QMPalette::primaryText, {18, 18}, native));
        switchRow->addWidget(
            textLabel(QStringLiteral("Native · A closer look"), QMTextStyle::callout, native, QFont::DemiBold));
        switchRow->addStretch(1);
        m_nativeSwitch = new QMSwitch(QStringLiteral("Native-resolution previews"), native);
        m_nativeSwitch->setObjectName(QStringLiteral("nativeSwitch"));
        switchRow->addWidget(m_nativeSwitch);
        nativeLayout->addLayout(switchRow);
        connect(m_nativeSwitch, &QAbstractButton::clicked, this, [this](bool on) { m_page.saveNativeEnabled(on); });

        m_pickerSection = new QWidget(native);
        auto *pickerLayout = new QVBoxLayout(m_pickerSection);
        pickerLayout->setContentsMargins(0, 0, 0, 0);
        pickerLayout->setSpacing(6);
        auto *pickerRow = new QHBoxLayout;
        pickerRow->addWidget(secondaryLabel(QStringLiteral("Long-edge cap"), QMTextStyle::body, m_pickerSection));
        pickerRow->addStretch(1);
        m_picker = new QComboBox(m_pickerSection);
        m_picker->setObjectName(QStringLiteral("nativePicker"));
        m_picker->setAccessibleName(QStringLiteral("Native preview resolution"));
        m_picker->setFixedWidth(240);
        for (const NativeOption &option : nativeOptions)
            m_picker->addItem(QString::fromUtf8(option.label), option.value);
        pickerRow->addWidget(m_picker);
        pickerLayout->addLayout(pickerRow);
        pickerLayout->addWidget(wrappingCaption(
            QStringLiteral("The storage summary below includes Native for RAW photos using this setting. JPEG "
                           "originals do not need a duplicate native preview."),
            m_pickerSection));
        nativeLayout->addWidget(m_pickerSection);
        connect(m_picker, &QComboBox::activated, this,
                [this](int index) { m_page.saveNativeLongEdge(m_picker->itemData(index).toLongLong()); });

        m_offCaption = wrappingCaption(
            QStringLiteral("Optional higher-resolution previews for RAW photos. JPEGs always use the original for "
                           "1:1, without extra native-preview storage."),
            native);
        nativeLayout->addWidget(m_offCaption);
        m_column->addWidget(native);
        m_column->addWidget(qmDivider(content, 2));

        // Keep-awake row.
        auto *awake = new QWidget(content);
        awake->setToolTip(QStringLiteral("Keep preview generation running during a long or overnight session."));
        auto *awakeLayout = new QHBoxLayout(awake);
        awakeLayout->setContentsMargins(0, 0, 0, 0);
        awakeLayout->setSpacing(8);
        awakeLayout->addWidget(
            new QMSymbolView(QStringLiteral("moon.zzz"), 14, QMPalette::primaryText, {18, 18}, awake));
        awakeLayout->addWidget(
            textLabel(QStringLiteral("Prevent the computer from sleeping while processing"), QMTextStyle::body, awake));
        awakeLayout->addStretch(1);
        m_awakeSwitch = new QMSwitch(QStringLiteral("Prevent sleep"), awake);
        m_awakeSwitch->setObjectName(QStringLiteral("keepAwakeSwitch"));
        m_awakeSwitch->setToolTip(awake->toolTip());
        awakeLayout->addWidget(m_awakeSwitch);
        connect(m_awakeSwitch, &QAbstractButton::clicked, this,
                [this](bool on) { m_page.m_host.setPreventSleepDuringPreview(on); });
        m_column->addWidget(awake);

        outer->addWidget(qmPanel(content, this));
    }

    void update(const std::optional<ProjectRecord> &project, bool locked)
    {
        // The cards show the stored values; rebuilt only when they change.
        std::optional<std::tuple<qint64, qint64, qint64>> shown;
        if (project)
            shown = std::tuple{project->previewCompareLongEdge, project->previewFullLongEdge, project->previewQuality};
        if (shown != m_shownCards || !m_cardsBuilt) {
            m_cardsBuilt = true;
            m_shownCards = shown;
            while (QLayoutItem *item = m_cardsLayout->takeAt(0)) {
                if (QWidget *w = item->widget())
                    delete w;
                else if (QLayout *l = item->layout())
                    delete l;
                delete item;
            }
            if (project) {
                auto *cards = new QWidget(m_cardsHolder);
                auto *cardsRow = new QHBoxLayout(cards);
                cardsRow->setContentsMargins(0, 0, 0, 0);
                cardsRow->setSpacing(14);
                cardsRow->addWidget(new TierCard(QStringLiteral("square.grid.2x2"), QStringLiteral("Compare"),
                                                 project->previewCompareLongEdge,
                                                 QStringLiteral("Contact sheets & side by side"), cards));
                cardsRow->addWidget(new TierCard(QStringLiteral("rectangle"), QStringLiteral("Screen"),
                                                 project->previewFullLongEdge, QStringLiteral("Full-window viewing"),
                                                 cards));
                m_cardsLayout->addWidget(cards);
                auto *quality = new QWidget(m_cardsHolder);
                quality->setObjectName(QStringLiteral("jpegQuality"));
                auto *qualityRow = new QHBoxLayout(quality);
                qualityRow->setContentsMargins(0, 0, 0, 0);
                qualityRow->addWidget(secondaryLabel(QStringLiteral("JPEG quality"), QMTextStyle::body, quality));
                qualityRow->addStretch(1);
                qualityRow->addWidget(textLabel(decimal(project->previewQuality) + QStringLiteral("%"),
                                                QMTextStyle::body, quality, QFont::Medium));
                m_cardsLayout->addWidget(quality);
            }
            m_cardsHolder->setVisible(project.has_value());
        }

        const bool nativeOn = project && project->previewNativeLongEdge > 0;
        m_nativeSwitch->setChecked(nativeOn);
        m_nativeSwitch->setEnabled(project.has_value() && !locked);
        m_pickerSection->setVisible(nativeOn);
        m_offCaption->setVisible(!nativeOn);
        m_picker->setEnabled(!locked);
        if (nativeOn) {
            const qint64 stored = project->previewNativeLongEdge <= 1 ? 1 : project->previewNativeLongEdge;
            const int index = m_picker->findData(stored);
            // A stored cap that is not one of the options selects none.
            m_picker->setCurrentIndex(index);
        }
        m_awakeSwitch->setChecked(m_page.m_host.preventSleepDuringPreview());
    }

    QMSwitch *nativeSwitch() const { return m_nativeSwitch; }
    QComboBox *picker() const { return m_picker; }
    QMSwitch *awakeSwitch() const { return m_awakeSwitch; }

private:
    PreviewProgressView &m_page;
    QVBoxLayout *m_column;
    QWidget *m_cardsHolder;
    QVBoxLayout *m_cardsLayout;
    bool m_cardsBuilt = false;
    std::optional<std::tuple<qint64, qint64, qint64>> m_shownCards;
    QMSwitch *m_nativeSwitch;
    QWidget *m_pickerSection;
    QComboBox *m_picker;
    QLabel *m_offCaption;
    QMSwitch *m_awakeSwitch;
};

// ---- Page -------------------------------------------------------------------

PreviewProgressView::PreviewProgressView(PreviewPageHost &host, PreviewService &service, QWidget *parent)
    : QWidget(parent), m_host(host), m_service(service)
{
    setObjectName(QStringLiteral("PreviewProgressView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage({}, this);
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("02 / Get up to speed"), QStringLiteral("Big shoot. Light touch."),
        QStringLiteral("Prepare lightweight previews for a fluid edit. Your RAW and JPEG originals stay exactly as "
                       "they are.")));
    m_page->addContent(makeNoticeSection());
    m_page->addContent(makeProgressPanel());
    // Idle layout: the settings inline, above the actions.
    m_inlineSettings = new SettingsPanel(*this);
    m_page->addContent(m_inlineSettings);
    m_page->addContent(makeActionRow());
    m_page->addContent(makeSettingsGroup());
    m_storagePanel = new PreviewStoragePanel(m_host);
    m_page->addContent(m_storagePanel);

    followChanges();
    refresh();
}

QWidget *PreviewProgressView::makeNoticeSection()
{
    // No photographs.
    m_noticeSection = new QWidget;
    m_noticeSection->setObjectName(QStringLiteral("noPhotographsNotice"));
    auto *layout = new QVBoxLayout(m_noticeSection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new QMNotice(QStringLiteral("No photographs to preview"),
                                   QStringLiteral("Return to Scan to add photographs or choose another shoot."),
                                   QStringLiteral("checkmark.shield"), QMPalette::accent, m_noticeSection));
    m_backToScanButton = new QPushButton(QStringLiteral("Back to Scan"), m_noticeSection);
    m_backToScanButton->setFlat(true);
    connect(m_backToScanButton, &QPushButton::clicked, this, [this] { m_host.showScanStep(); });
    layout->addWidget(m_backToScanButton, 0, Qt::AlignLeft);
    return m_noticeSection;
}

QWidget *PreviewProgressView::makeProgressPanel()
{
    auto *progressContent = new QWidget;
    auto *progress = new QVBoxLayout(progressContent);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(10);
    progress->addWidget(makeStatusHeader(progressContent));

    m_finishingRow = spinnerRow(QStringLiteral("Finishing preview checks…"), progressContent);
    m_finishingRow->setObjectName(QStringLiteral("finishingRow"));
    m_finishingRow->setAccessibleName(QStringLiteral("Finishing preview checks"));
    qmAccessibilityCombine(m_finishingRow);
    progress->addWidget(m_finishingRow);
    m_preparingRow = spinnerRow(QStringLiteral("Preparing work list — checking which previews need to be generated…"),
                                progressContent);
    m_preparingRow->setObjectName(QStringLiteral("preparingRow"));
    progress->addWidget(m_preparingRow);

    progress->addWidget(makeProgressLines(progressContent));

    auto *failuresHolder = new QWidget(progressContent);
    m_failuresHolder = new QVBoxLayout(failuresHolder);
    m_failuresHolder->setContentsMargins(0, 0, 0, 0);
    failuresHolder->hide();
    progress->addWidget(failuresHolder);
    m_warningLabel = textLabel({}, QMTextStyle::caption, progressContent);
    m_warningLabel->setObjectName(QStringLiteral("diagnosticWarning"));
    m_warningLabel->setWordWrap(true);
    setColored(m_warningLabel, QMPalette::systemOrange);
    progress->addWidget(m_warningLabel);
    auto *detailsHolder = new QWidget(progressContent);
    m_detailsHolder = new QVBoxLayout(detailsHolder);
    m_detailsHolder->setContentsMargins(0, 8, 0, 0);
    detailsHolder->hide();
    progress->addWidget(detailsHolder);

    m_progressPanel = qmPanel(progressContent);
    m_progressPanel->setObjectName(QStringLiteral("progressPanel"));
    return m_progressPanel;
}

QWidget *PreviewProgressView::makeStatusHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 10);
    m_statusTitle = new QMSectionTitle(QStringLiteral("Preview session"), std::nullopt, header);
    headerLayout->addWidget(m_statusTitle);
    headerLayout->addStretch(1);
    m_readyLabel = new QWidget(header);
    m_readyLabel->setObjectName(QStringLiteral("readyLabel"));
    auto *readyLayout = new QHBoxLayout(m_readyLabel);
    readyLayout->setContentsMargins(0, 0, 0, 0);
    readyLayout->setSpacing(6);
    m_readySymbol =
        new QMSymbolView(QStringLiteral("checkmark.circle.fill"), 13, QMPalette::accent, {16, 16}, m_readyLabel);
    m_readyText = textLabel(QStringLiteral("Ready to cull"), QMTextStyle::callout, m_readyLabel, QFont::Medium);
    readyLayout->addWidget(m_readySymbol);
    readyLayout->addWidget(m_readyText);
    qmAccessibilityCombine(m_readyLabel);
    headerLayout->addWidget(m_readyLabel);
    return header;
}

QWidget *PreviewProgressView::makeProgressLines(QWidget *parent)
{
    m_progressLines = new QWidget(parent);
    m_progressLines->setObjectName(QStringLiteral("progressLines"));
    auto *lines = new QVBoxLayout(m_progressLines);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(10);
    m_progressBar = new QProgressBar(m_progressLines);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    m_progressBar->setAccessibleName(QStringLiteral("Preview attempts completed"));
    lines->addWidget(m_progressBar);

    auto *processedRow = new QHBoxLayout;
    m_processedLabel = textLabel({}, QMTextStyle::body, m_progressLines, QFont::Medium);
    m_processedLabel->setObjectName(QStringLiteral("processed"));
    m_rateLabel = secondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_rateLabel->setObjectName(QStringLiteral("rate"));
    processedRow->addWidget(m_processedLabel);
    processedRow->addStretch(1);
    processedRow->addWidget(m_rateLabel);
    lines->addLayout(processedRow);

    auto *countsRow = new QHBoxLayout;
    countsRow->setSpacing(16);
    m_succeededLabel = secondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_succeededLabel->setObjectName(QStringLiteral("succeeded"));
    m_failedLabel = textLabel({}, QMTextStyle::body, m_progressLines);
    m_failedLabel->setObjectName(QStringLiteral("failed"));
    m_remainingLabel = secondaryLabel({}, QMTextStyle::body, m_progressLines);
    m_remainingLabel->setObjectName(QStringLiteral("remaining"));
    countsRow->addWidget(m_succeededLabel);
    countsRow->addWidget(m_failedLabel);
    countsRow->addStretch(1);
    countsRow->addWidget(m_remainingLabel);
    lines->addLayout(countsRow);

    auto *current = new PathTextView({}, QMFont::style(QMTextStyle::callout), m_progressLines);
    current->setObjectName(QStringLiteral("currentFile"));
    current->setMaximumLines(1);
    current->setSecondary(true);
    lines->addWidget(current);

    m_pausedLine =
        textLabel(QStringLiteral("Paused — click Resume to continue."), QMTextStyle::callout, m_progressLines);
    m_pausedLine->setObjectName(QStringLiteral("pausedLine"));
    setColored(m_pausedLine, QMPalette::systemOrange);
    lines->addWidget(m_pausedLine);
    m_cancelledLine =
        textLabel(QStringLiteral("Generation cancelled. Completed previews were kept; run again to resume."),
                  QMTextStyle::callout, m_progressLines);
    m_cancelledLine->setObjectName(QStringLiteral("cancelledLine"));
    m_cancelledLine->setWordWrap(true);
    setColored(m_cancelledLine, QMPalette::systemOrange);
    lines->addWidget(m_cancelledLine);
    m_messageLine = secondaryLabel({}, QMTextStyle::callout, m_progressLines);
    m_messageLine->setObjectName(QStringLiteral("messageLine"));
    m_messageLine->setWordWrap(true);
    lines->addWidget(m_messageLine);
    m_errorLine = textLabel({}, QMTextStyle::callout, m_progressLines);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setWordWrap(true);
    m_errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setColored(m_errorLine, QMPalette::systemRed);
    lines->addWidget(m_errorLine);
    return m_progressLines;
}

QWidget *PreviewProgressView::makeActionRow()
{
    auto *actions = new QWidget;
    actions->setObjectName(QStringLiteral("actionRow"));
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_generationButton = new PreviewGenerationButton(
        false, false, false, [this] { startGeneration(); }, actions);
    row->addWidget(m_generationButton, 0, Qt::AlignVCenter);
    m_pauseButton = new QPushButton(QStringLiteral("Pause"), actions);
    m_pauseButton->setMinimumHeight(QMProminentButton::controlHeight);
    m_pauseButton->setObjectName(QStringLiteral("pauseButton"));
    connect(m_pauseButton, &QPushButton::clicked, this, [this] { m_service.togglePause(); });
    row->addWidget(m_pauseButton, 0, Qt::AlignVCenter);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), actions);
    m_cancelButton->setMinimumHeight(QMProminentButton::controlHeight);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_service.cancel(); });
    row->addWidget(m_cancelButton, 0, Qt::AlignVCenter);
    m_startCullingButton = new QMProminentButton(QString(), QStringLiteral("Start culling →"), actions);
    m_startCullingButton->setObjectName(QStringLiteral("startCullingButton"));
    connect(m_startCullingButton, &QPushButton::clicked, this, [this] { m_host.showCullStep(); });
    row->addWidget(m_startCullingButton, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return actions;
}

QWidget *PreviewProgressView::makeSettingsGroup()
{
    // Run layout: the settings folded away below the actions.
    auto *groupContent = new QWidget;
    auto *layout = new QVBoxLayout(groupContent);
    layout->setContentsMargins(0, 12, 0, 0);
    m_groupSettings = new SettingsPanel(*this, groupContent);
    layout->addWidget(m_groupSettings);
    m_settingsGroup = new QMDisclosureGroup(QStringLiteral("Preview settings"), groupContent, m_showSettings);
    m_settingsGroup->setObjectName(QStringLiteral("previewSettingsGroup"));
    m_settingsGroup->headerRow()->label()->setFont(QMFont::style(QMTextStyle::callout, QFont::Medium));
    connect(m_settingsGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_showSettings = expanded; });
    return m_settingsGroup;
}

void PreviewProgressView::followChanges()
{
    // Everything the page shows.
    for (auto signal : std::initializer_list<void (PreviewPageHost::*)()>{
             &PreviewPageHost::previewProgressChanged, &PreviewPageHost::scanProgressChanged,
             &PreviewPageHost::projectChanged, &PreviewPageHost::rootURLChanged, &PreviewPageHost::databaseChanged,
             &PreviewPageHost::coreCatalogWorkCountChanged, &PreviewPageHost::isManagingStorageChanged,
             &PreviewPageHost::isClosingProjectChanged, &PreviewPageHost::optionalCapabilityWorkInProgressChanged})
        connect(&m_host, signal, this, &PreviewProgressView::refresh);
    connect(&m_service, &PreviewService::isRunningChanged, this, &PreviewProgressView::refresh);
    connect(&m_service, &PreviewService::pausedChanged, this, &PreviewProgressView::refresh);
    connect(&m_host, &PreviewPageHost::isCleanupWorkingChanged, this, &PreviewProgressView::refresh);
    connect(&m_host, &PreviewPageHost::preventSleepDuringPreviewChanged, this, &PreviewProgressView::refresh);
}

void PreviewProgressView::setSyncServiceIsSyncing(std::function<bool()> isSyncing)
{
    m_isSyncing = std::move(isSyncing);
    refresh();
}

PreviewProgressView::~PreviewProgressView() = default;

void PreviewProgressView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Coming to this page brings the application to the front.
    if (QWidget *top = window()) {
        top->raise();
        top->activateWindow();
    }
}

bool PreviewProgressView::isSyncing() const
{
    return m_isSyncing && m_isSyncing();
}

// ---- Derived conditions -------------------------------------------------------

bool PreviewProgressView::showsNoPhotographsNotice() const
{
    const ScanProgress &scan = m_host.scanProgress();
    return scan.didFinish && !scan.isRunning && !scan.error && scan.totalFound == 0
        && !m_host.previewProgress().canContinue;
}

bool PreviewProgressView::hasRunActivity() const
{
    const PreviewProgress &p = m_host.previewProgress();
    return p.isRunning || p.total > 0 || p.wasCancelled || p.message.has_value() || p.error.has_value();
}

bool PreviewProgressView::generationBlocked() const
{
    return m_host.scanProgress().isRunning || showsNoPhotographsNotice() || m_host.coreCatalogWorkCount() >= 1
        || m_host.isManagingStorage() || isSyncing() || m_host.isCleanupWorking()
        || m_host.optionalCapabilityWorkInProgress();
}

bool PreviewProgressView::settingsLocked() const
{
    return m_host.previewProgress().isRunning || isSyncing() || m_host.isCleanupWorking()
        || m_host.optionalCapabilityWorkInProgress();
}

QString PreviewProgressView::statusTitle() const
{
    const PreviewProgress &p = m_host.previewProgress();
    if (p.isRunning)
        return QStringLiteral("Building your previews");
    if (p.wasCancelled)
        return QStringLiteral("Preview generation stopped");
    if (p.failed > 0)
        return p.done != 0 ? QStringLiteral("Completed with some failures")
                           : QStringLiteral("Preview generation failed");
    return QStringLiteral("Preview session");
}

QMDynamicColor PreviewProgressView::statusColor() const
{
    const PreviewProgress &p = m_host.previewProgress();
    if (p.failed > 0)
        return p.isRunning || p.done != 0 ? QMPalette::systemOrange : QMPalette::systemRed;
    if (p.wasCancelled)
        return QMPalette::systemOrange;
    return QMPalette::accent;
}

QString PreviewProgressView::rateText() const
{
    return rateText(m_host.previewProgress().rateImagesPerSecond);
}

QString PreviewProgressView::rateText(double imagesPerSecond)
{
    if (!(imagesPerSecond > 0))
        return {};
    // Always a full stop as the decimal mark.
    return QString::number(imagesPerSecond, 'f', 1) + QStringLiteral(" images/sec");
}

QString PreviewProgressView::formatRemaining(double seconds)
{
    if (!std::isfinite(seconds) || !(seconds > 0))
        return QStringLiteral("0s");
    const auto s = static_cast<qint64>(std::round(std::min(seconds, tenYearsInSeconds)));
    if (s < 60)
        return QString::number(s) + QStringLiteral("s");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral("m ") + QString::number(s % 60) + QStringLiteral("s");
    return QString::number(s / 3600) + QStringLiteral("h ") + QString::number((s % 3600) / 60) + QStringLiteral("m");
}

// ---- Actions --------------------------------------------------------------------

void PreviewProgressView::startGeneration()
{
    if (!m_host.rootURL() || !m_host.project() || !m_host.database())
        return;
    if (isSyncing() || m_host.isCleanupWorking() || m_host.coreCatalogWorkCount() >= 1 || m_host.isManagingStorage()
        || m_host.isClosingProject() || m_host.optionalCapabilityWorkInProgress())
        return;
    // The run reports through the published progress record; the page keeps
    // no handle on it.
    m_service.generatePreviews(*m_host.project(), *m_host.rootURL(), m_host.database(), m_host.previewHost());
}

namespace {

void saveNativeSetting(PreviewPageHost &host, qint64 value)
{
    if (!host.project() || !host.database())
        return;
    ProjectRecord copy = *host.project();
    copy.previewNativeLongEdge = value;
    copy.updatedAt = catalogueNow();
    const std::shared_ptr<AppDatabase> database = host.database();
    auto written =
        database->dbWriter().write([copy](CatalogueConnection &db) { return RecordStore::update(db, copy); });
    if (written) {
        host.setProject(copy);
        PreviewProgress progress = host.previewProgress();
        progress.error.reset();
        host.setPreviewProgress(std::move(progress));
    } else {
        PreviewProgress progress = host.previewProgress();
        progress.error = QStringLiteral("Could not save preview settings: ") + written.error().message();
        host.setPreviewProgress(std::move(progress));
    }
}

} // namespace

void PreviewProgressView::saveNativeEnabled(bool enabled)
{
    saveNativeSetting(m_host, enabled ? 1 : 0);
    // After a failed save the controls show the stored value again.
    refresh();
}

void PreviewProgressView::saveNativeLongEdge(qint64 longEdge)
{
    saveNativeSetting(m_host, longEdge);
    refresh();
}

// ---- Rendering ------------------------------------------------------------------

QWidget *PreviewProgressView::settingsPanel() const
{
    return hasRunActivity() ? static_cast<QWidget *>(m_groupSettings) : static_cast<QWidget *>(m_inlineSettings);
}

QMSwitch *PreviewProgressView::nativeSwitch() const
{
    return static_cast<SettingsPanel *>(settingsPanel())->nativeSwitch();
}

QComboBox *PreviewProgressView::nativePicker() const
{
    return static_cast<SettingsPanel *>(settingsPanel())->picker();
}

QMSwitch *PreviewProgressView::keepAwakeSwitch() const
{
    return static_cast<SettingsPanel *>(settingsPanel())->awakeSwitch();
}

void PreviewProgressView::refresh()
{
    const PreviewProgress &p = m_host.previewProgress();
    const bool runLayout = hasRunActivity();

    m_noticeSection->setVisible(showsNoPhotographsNotice());
    m_progressPanel->setVisible(runLayout);
    m_inlineSettings->setVisible(!runLayout);
    m_settingsGroup->setVisible(runLayout);

    const bool locked = settingsLocked();
    m_inlineSettings->update(m_host.project(), locked);
    m_groupSettings->update(m_host.project(), locked);

    m_generationButton->setState(p.isRunning, p.canContinue, generationBlocked());
    m_pauseButton->setVisible(p.isRunning);
    m_cancelButton->setVisible(p.isRunning);
    m_pauseButton->setText(m_service.paused() ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    m_startCullingButton->setVisible(!p.isRunning && p.canContinue);

    if (runLayout) {
        refreshProgress();
        refreshFailures();
        refreshDetails();
    }
}

void PreviewProgressView::refreshProgress()
{
    const PreviewProgress &p = m_host.previewProgress();
    const QMDynamicColor color = statusColor();

    m_statusTitle->titleLabel()->setText(statusTitle());
    const bool ready = p.canContinue && !p.isRunning;
    m_readyLabel->setVisible(ready);
    if (ready) {
        const bool clean = p.failed <= 0;
        m_readyText->setText(clean ? QStringLiteral("Ready to cull") : QStringLiteral("Ready previews available"));
        setColored(m_readyText, color);
        const QString symbol =
            clean ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle");
        // A symbol's colour is fixed when it is made.
        if (m_readySymbol->symbolName() != symbol || m_readyColor.lightColor() != color.lightColor()
            || m_readyColor.darkColor() != color.darkColor()) {
            delete m_readySymbol;
            m_readySymbol = new QMSymbolView(symbol, 13, color, {16, 16}, m_readyLabel);
            static_cast<QHBoxLayout *>(m_readyLabel->layout())->insertWidget(0, m_readySymbol);
            m_readyColor = color;
        }
    }

    m_finishingRow->setVisible(p.isFinalizing);
    m_preparingRow->setVisible(!p.isFinalizing && p.isRunning && p.total == 0);
    const bool lines = !p.isFinalizing && !(p.isRunning && p.total == 0);
    m_progressLines->setVisible(lines);
    if (!lines)
        return;

    const qint64 completed = p.completedCount();
    m_progressBar->setRange(0, p.total < 1 ? 1 : static_cast<int>(std::min<qint64>(p.total, INT_MAX)));
    m_progressBar->setValue(p.total < 1 ? 0 : static_cast<int>(std::min<qint64>(completed, INT_MAX)));
    qmBindColor(m_progressBar, QPalette::Highlight, color);
    qmAccessibilityValue(m_progressBar,
                         decimal(completed) + QStringLiteral(" of ") + decimal(p.total) + QStringLiteral("; ")
                             + decimal(p.done) + QStringLiteral(" succeeded, ") + decimal(p.failed)
                             + QStringLiteral(" failed"));

    m_processedLabel->setText(decimal(completed) + QStringLiteral(" / ") + decimal(p.total)
                              + QStringLiteral(" processed"));
    m_rateLabel->setText(rateText());
    m_succeededLabel->setText(QStringLiteral("Succeeded: ") + decimal(p.done));
    m_failedLabel->setText(QStringLiteral("Failed: ") + decimal(p.failed));
    if (p.failed < 1)
        qmSetSecondary(m_failedLabel);
    else
        setColored(m_failedLabel, color);

    const std::optional<double> remaining = p.estimatedSecondsRemaining();
    const bool showRemaining = p.isRunning && !p.isFinalizing && remaining.has_value();
    m_remainingLabel->setVisible(showRemaining);
    if (showRemaining)
        m_remainingLabel->setText(QStringLiteral("≈ ") + formatRemaining(*remaining) + QStringLiteral(" remaining"));

    auto *current = m_progressLines->findChild<PathTextView *>(QStringLiteral("currentFile"));
    const bool showCurrent = p.isRunning && !p.isFinalizing && !p.currentFile.isEmpty();
    current->setVisible(showCurrent);
    if (showCurrent)
        current->setText(p.currentFile);

    m_pausedLine->setVisible(m_service.paused());
    m_cancelledLine->setVisible(p.wasCancelled);
    m_messageLine->setVisible(!p.wasCancelled && p.message.has_value());
    if (!p.wasCancelled && p.message)
        m_messageLine->setText(*p.message);
    m_errorLine->setVisible(p.error.has_value());
    if (p.error)
        m_errorLine->setText(*p.error);
}

void PreviewProgressView::refreshFailures()
{
    const PreviewProgress &p = m_host.previewProgress();
    std::vector<std::pair<QString, QString>> failures;
    failures.reserve(p.failureDetails.size());
    for (const PreviewFailureDetail &detail : p.failureDetails)
        failures.emplace_back(detail.relativePath, detail.message);
    if (failures == m_shownFailures && (m_failuresGroup != nullptr) == !failures.empty())
        return;
    m_shownFailures = failures;
    // An empty holder would still take the column's spacing.
    m_failuresHolder->parentWidget()->setVisible(!failures.empty());
    if (m_failuresGroup) {
        m_failuresHolder->removeWidget(m_failuresGroup);
        m_failuresGroup->deleteLater();
        m_failuresGroup = nullptr;
    }
    if (failures.empty())
        return;

    auto *content = new QWidget;
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(0, 6, 0, 0);
    list->setSpacing(8);
    for (const auto &[path, message] : failures) {
        auto *entry = new QWidget(content);
        entry->setObjectName(QStringLiteral("failureEntry"));
        auto *entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(2);
        QLabel *pathLabel = qmLabel(path, QMFont::monospaced(QMFont::calloutSize), entry);
        pathLabel->setObjectName(QStringLiteral("failurePath"));
        pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setColored(pathLabel, QMPalette::systemOrange);
        entryLayout->addWidget(pathLabel);
        // A plain sentence first; the decoder's own words follow for the
        // curious.
        if (const PreviewFailureText text = describePreviewFailure(message); text.recordedIsTechnical) {
            QLabel *reasonLabel = qmLabel(text.reason, QMFont::style(QMTextStyle::caption), entry);
            reasonLabel->setObjectName(QStringLiteral("failureReason"));
            reasonLabel->setWordWrap(true);
            reasonLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
            entryLayout->addWidget(reasonLabel);
        }
        QLabel *messageLabel = wrappingCaption(message, entry);
        messageLabel->setObjectName(QStringLiteral("failureMessage"));
        entryLayout->addWidget(messageLabel);
        list->addWidget(entry);
    }
    m_failuresGroup = new QMDisclosureGroup(QStringLiteral("Failed files (")
                                                + decimal(static_cast<qint64>(failures.size())) + QStringLiteral(")"),
                                            content, m_failuresExpanded);
    m_failuresGroup->setObjectName(QStringLiteral("failedFilesGroup"));
    if (auto *label = qobject_cast<QLabel *>(m_failuresGroup->headerRow()->label()))
        setColored(label, QMPalette::systemOrange);
    connect(m_failuresGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_failuresExpanded = expanded; });
    m_failuresHolder->addWidget(m_failuresGroup);
}

void PreviewProgressView::refreshDetails()
{
    const PreviewProgress &p = m_host.previewProgress();
    m_warningLabel->setVisible(p.diagnosticWarning.has_value());
    if (p.diagnosticWarning)
        m_warningLabel->setText(*p.diagnosticWarning);

    if (p.diagnosticLogPath == m_shownLogPath && (m_detailsGroup != nullptr) == p.diagnosticLogPath.has_value())
        return;
    m_shownLogPath = p.diagnosticLogPath;
    if (m_detailsGroup) {
        m_detailsHolder->removeWidget(m_detailsGroup);
        m_detailsGroup->deleteLater();
        m_detailsGroup = nullptr;
    }
    m_detailsHolder->parentWidget()->setVisible(p.diagnosticLogPath.has_value());
    if (!p.diagnosticLogPath)
        return;
    auto *path = new PathTextView(*p.diagnosticLogPath, QMFont::monospaced(QMFont::captionSize - 1));
    path->setObjectName(QStringLiteral("logPath"));
    path->setMaximumLines(2);
    path->setSelectable(true);
    path->setSecondary(true);
    m_detailsGroup = new QMDisclosureGroup(QStringLiteral("Processing details"), path, m_detailsExpanded);
    m_detailsGroup->setObjectName(QStringLiteral("processingDetailsGroup"));
    if (auto *label = qobject_cast<QLabel *>(m_detailsGroup->headerRow()->label())) {
        label->setFont(QMFont::style(QMTextStyle::caption));
        qmSetSecondary(label);
    }
    connect(m_detailsGroup, &QMDisclosureGroup::expandedChanged, this,
            [this](bool expanded) { m_detailsExpanded = expanded; });
    m_detailsHolder->addWidget(m_detailsGroup);
}

} // namespace quillmere
