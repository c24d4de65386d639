/*
 * Builds the preview settings column once and then refreshes it from the stored project. The
 * controls keep no settings of their own: a user's choice goes to one of the two save functions or
 * to the host, and showStored() later brings the stored values back into the controls. The
 * handlers listen to signals that Qt sends for user actions only, so a refresh never saves
 * anything. The constructor leaves the controls without stored values, so showStored() has to be
 * called before the panel means anything.
 */
#include "previews/PreviewSettingsPanel.h"

#include "catalogue/ProjectRecord.h"
#include "design/QMDivider.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSwitch.h"
#include "design/QMSymbol.h"
#include "previews/PreviewPageHost.h"
#include "previews/PreviewPageLabels.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <tuple>

namespace quillmere {

namespace {

// A choice in the long-edge list. The value is what gets saved as the project's native long edge:
// 1 stands for matching the source, the larger ones are pixels. Switching native off is not a
// choice here; the switch does that.
struct NativeOption {
    const char *label;
    qint64 value;
};
// The order is only the order on screen. Choices are saved and found again by value, so entries
// can be moved without changing what a stored project means.
constexpr NativeOption nativeOptions[] = {
    {"Match source (up to 12K)", 1},     {"4096 px", 4096},      {"5120 px (5K)", 5120},
    {"6016 px (Pro Display XDR)", 6016}, {"7680 px (8K)", 7680},
};

// One of the two fixed-tier cards of the settings panel.
class TierCard : public QMSurface {
public:
    TierCard(const QString &symbol, const QString &name, qint64 longEdge, const QString &caption,
             QWidget *parent = nullptr)
        : QMSurface(QMPalette::inset, 0.6, 10, parent)
    {
        // Built from the tier's visible name, for example "tierCard-Compare", so renaming a tier
        // on screen also changes the name by which the card can be found.
        setObjectName(QStringLiteral("tierCard-") + name);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(10);

        auto *top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(new QMSymbolView(symbol, 15, QMPalette::accent, {18, 18}, this));
        top->addWidget(previewTextLabel(name, QMTextStyle::callout, this, QFont::DemiBold));
        top->addStretch(1);
        top->addWidget(
            new QMSymbolView(QStringLiteral("checkmark.circle.fill"), 15, QMPalette::accent, {18, 18}, this));
        layout->addLayout(top);

        // Written in the user's locale: 2560 becomes "2,560 px" in US English, with other
        // separators elsewhere.
        m_value =
            qmLabel(QLocale().toString(longEdge) + QStringLiteral(" px"), QMFont::system(24, QFont::Medium), this);
        m_value->setObjectName(QStringLiteral("longEdge"));
        layout->addWidget(m_value);
        layout->addWidget(previewSecondaryLabel(caption, QMTextStyle::caption, this));
    }

    QLabel *valueLabel() const { return m_value; }

private:
    // Owned by the card as its child widget, so it is valid only as long as the card, which
    // showStored() may replace.
    QLabel *m_value;
};

} // namespace

// The host is kept by reference and must outlive the panel. Both save functions must be set, since
// the handlers call them without testing.
PreviewSettingsPanel::PreviewSettingsPanel(PreviewPageHost &host, std::function<void(bool)> saveNativeEnabled,
                                           std::function<void(qint64)> saveNativeLongEdge, QWidget *parent)
    : QWidget(parent), m_host(host), m_saveNativeEnabled(std::move(saveNativeEnabled)),
      m_saveNativeLongEdge(std::move(saveNativeLongEdge))
{
    setObjectName(QStringLiteral("previewSettingsPanel"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Has no parent yet; it is filled first and passed to qmPanel() at the end of the constructor.
    auto *content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(18);
    m_column->addWidget(new QMSectionTitle(
        QStringLiteral("A preview for every view"),
        QStringLiteral("Compare and Screen are included. Add Native for a closer look at RAW photos. JPEGs use "
                       "the original for 1:1."),
        content));

    // Holds the place of the cards in the column. showStored() replaces what is inside it, and the
    // sections below keep their positions.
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
        previewTextLabel(QStringLiteral("Native · A closer look"), QMTextStyle::callout, native, QFont::DemiBold));
    switchRow->addStretch(1);
    m_nativeSwitch = new QMSwitch(QStringLiteral("Native-resolution previews"), native);
    m_nativeSwitch->setObjectName(QStringLiteral("nativeSwitch"));
    switchRow->addWidget(m_nativeSwitch);
    nativeLayout->addLayout(switchRow);
    // clicked() comes from the user and not from setChecked(), so showing a stored state does not
    // save it again. The picker and the caption are not switched here; they follow at the next
    // showStored().
    connect(m_nativeSwitch, &QAbstractButton::clicked, this, [this](bool on) { m_saveNativeEnabled(on); });

    // The picker section and the "off" caption further down take turns: showStored() shows exactly
    // one of them, depending on whether native is on.
    m_pickerSection = new QWidget(native);
    auto *pickerLayout = new QVBoxLayout(m_pickerSection);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(6);
    auto *pickerRow = new QHBoxLayout;
    pickerRow->addWidget(previewSecondaryLabel(QStringLiteral("Long-edge cap"), QMTextStyle::body, m_pickerSection));
    pickerRow->addStretch(1);
    m_picker = new QComboBox(m_pickerSection);
    m_picker->setObjectName(QStringLiteral("nativePicker"));
    m_picker->setAccessibleName(QStringLiteral("Native preview resolution"));
    m_picker->setFixedWidth(240);
    // The value travels as the item's data, as a qint64, which is also the type showStored()
    // searches with.
    for (const NativeOption &option : nativeOptions)
        m_picker->addItem(QString::fromUtf8(option.label), option.value);
    pickerRow->addWidget(m_picker);
    pickerLayout->addLayout(pickerRow);
    pickerLayout->addWidget(previewWrappingCaption(
        QStringLiteral("The storage summary below includes Native for RAW photos using this setting. JPEG "
                       "originals do not need a duplicate native preview."),
        m_pickerSection));
    nativeLayout->addWidget(m_pickerSection);
    // activated() is sent for a user's choice only, even when the same entry is chosen again;
    // setCurrentIndex() in showStored() does not trigger it.
    connect(m_picker, &QComboBox::activated, this,
            [this](int index) { m_saveNativeLongEdge(m_picker->itemData(index).toLongLong()); });

    m_offCaption = previewWrappingCaption(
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
    awakeLayout->addWidget(new QMSymbolView(QStringLiteral("moon.zzz"), 14, QMPalette::primaryText, {18, 18}, awake));
    awakeLayout->addWidget(previewTextLabel(QStringLiteral("Prevent the computer from sleeping while processing"),
                                            QMTextStyle::body, awake));
    awakeLayout->addStretch(1);
    m_awakeSwitch = new QMSwitch(QStringLiteral("Prevent sleep"), awake);
    m_awakeSwitch->setObjectName(QStringLiteral("keepAwakeSwitch"));
    m_awakeSwitch->setToolTip(awake->toolTip());
    awakeLayout->addWidget(m_awakeSwitch);
    // This preference goes to the host and not through the project's save functions, so it works
    // without an open project and is not affected by the lock.
    connect(m_awakeSwitch, &QAbstractButton::clicked, this,
            [this](bool on) { m_host.setPreventSleepDuringPreview(on); });
    m_column->addWidget(awake);

    outer->addWidget(qmPanel(content, this));
}

// Brings all controls in line with the stored state and can be called as often as needed. No
// project hides the cards and turns native off; locked disables the native switch and the picker
// but leaves the keep-awake switch usable.
void PreviewSettingsPanel::showStored(const std::optional<ProjectRecord> &project, bool locked)
{
    // The cards show the stored values; rebuilt only when they change.
    std::optional<std::tuple<qint64, qint64, qint64>> shown;
    // Stays empty without a project, so closing a project counts as a change just as a new
    // quality, say 85 to 90, does.
    if (project)
        shown = std::tuple{project->previewCompareLongEdge, project->previewFullLongEdge, project->previewQuality};
    // The extra flag matters on the first call without a project: two empty values compare equal,
    // and the empty holder would then never be hidden.
    if (shown != m_shownCards || !m_cardsBuilt) {
        m_cardsBuilt = true;
        m_shownCards = shown;
        while (QLayoutItem *item = m_cardsLayout->takeAt(0)) {
            // A layout item does not own its widget. Without this delete the old cards would
            // remain children of the holder and stay on screen beneath the new ones.
            if (QWidget *w = item->widget())
                delete w;
            else if (QLayout *l = item->layout())
                delete l;
            delete item;
        }
        // The holder was emptied above, so without a project it stays empty and is hidden along
        // with its spacing.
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
            qualityRow->addWidget(previewSecondaryLabel(QStringLiteral("JPEG quality"), QMTextStyle::body, quality));
            qualityRow->addStretch(1);
            qualityRow->addWidget(previewTextLabel(QString::number(project->previewQuality) + QStringLiteral("%"),
                                                   QMTextStyle::body, quality, QFont::Medium));
            m_cardsLayout->addWidget(quality);
        }
        m_cardsHolder->setVisible(project.has_value());
    }

    // Zero or less means native is off, the same test a run uses to decide whether to make native
    // previews.
    const bool nativeOn = project && project->previewNativeLongEdge > 0;
    // The project decides, not the last click: if a save did not take effect, the switch goes back
    // to the stored state here.
    m_nativeSwitch->setChecked(nativeOn);
    m_nativeSwitch->setEnabled(project.has_value() && !locked);
    m_pickerSection->setVisible(nativeOn);
    m_offCaption->setVisible(!nativeOn);
    // The project needs no test here, because without one the whole picker section is hidden.
    m_picker->setEnabled(!locked);
    if (nativeOn) {
        const qint64 stored = project->previewNativeLongEdge <= 1 ? 1 : project->previewNativeLongEdge;
        // A stored 1 is found at index 0 and 6016 at index 3 minus one, that is 2; a cap of 5000
        // is not listed, so findData() gives -1.
        const int index = m_picker->findData(stored);
        // A stored cap that is not one of the options selects none.
        m_picker->setCurrentIndex(index);
    }
    // Read from the host at each call, so a change made elsewhere appears at the next refresh.
    m_awakeSwitch->setChecked(m_host.preventSleepDuringPreview());
}

} // namespace quillmere
