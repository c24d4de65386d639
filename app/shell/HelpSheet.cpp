/*
 * Builds a fixed-size, window-modal sheet of keyboard help out of plain data. shortcutSections
 * returns the texts, the constructor stores them in m_sections and lays out a header, a scrolling
 * list and a footer, and makeSection turns each section into a panel of rows, with a KeyLabel on
 * the left and a description on the right. The widgets are created once, in the constructor, so a
 * later change to m_sections would not show. The rows only describe shortcuts: no key is bound
 * here, so a changed shortcut needs its row edited too.
 */
#include "shell/HelpSheet.h"

#include "design/QMCanvas.h"
#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere {

namespace {

using Row = QPair<QString, QString>;

// The key column: a monospaced key name on a faint rounded plate.
class KeyLabel : public QLabel {
public:
    KeyLabel(const QString &text, QWidget *parent) : QLabel(parent)
    {
        setObjectName(QStringLiteral("helpKey"));
        // Set before the text: QLabel's default format guesses between plain and rich text, and a
        // key name must be shown letter for letter.
        setTextFormat(Qt::PlainText);
        setText(text);
        setFont(QMFont::monospaced(QMFont::calloutSize));
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setWordWrap(true);
        setContentsMargins(6, 2, 6, 2);
        // The 12 makes up for the left and right margins of 6 each, so the text itself gets
        // exactly keyColumnWidth. With a column of 100, the label would be 112 wide. A longer name
        // wraps and makes the label taller.
        setFixedWidth(HelpSheet::keyColumnWidth + 12);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The inner block ends this painter before QLabel::paintEvent opens its own, because a
            // widget can have just one active painter at a time. The plate is painted first so
            // that the text lies on top of it.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath plate;
            plate.addRoundedRect(QRectF(rect()), 4, 4);
            p.fillPath(plate, QMPalette::secondaryText.resolve(this, 0.1));
        }
        QLabel::paintEvent(event);
    }
};

} // namespace

// Builds the list anew on each call, in the order it is shown. In a row the key text comes first
// and the description second; both are plain strings, so the compiler would not notice a swap. A
// key can occur more than once: "Double-click" is listed under General, Clean Full Screen and Grid
// Selection, with the meaning it has in each.
QList<HelpSheet::Section> HelpSheet::shortcutSections()
{
    // Key names follow this desktop's keyboard: Ctrl, Alt, Shift.
    return {
        {QStringLiteral("General"),
         {
             Row{QStringLiteral("1 – 5"), QStringLiteral("Set star rating")},
             Row{QStringLiteral("0"), QStringLiteral("Clear rating")},
             Row{QStringLiteral("P"), QStringLiteral("Pick flag")},
             Row{QStringLiteral("X"), QStringLiteral("Reject flag")},
             Row{QStringLiteral("U"), QStringLiteral("Clear flag")},
             Row{QStringLiteral("→ / ←"), QStringLiteral("Next / previous image")},
             Row{QStringLiteral("↑ / ↓"), QStringLiteral("Jump 5 images backward / forward")},
             Row{QStringLiteral("G"), QStringLiteral("Grid view")},
             Row{QStringLiteral("L"), QStringLiteral("Loupe view")},
             Row{QStringLiteral("C"), QStringLiteral("Compare (4-up); in Grid with 2+ selected, open Keeper Mode")},
             Row{QStringLiteral("F"), QStringLiteral("Toggle Focus Monitor (Loupe / Keeper)")},
             Row{QStringLiteral("Shift+F"), QStringLiteral("Cycle Focus Monitor PiP corner")},
             Row{QStringLiteral("Fit / 100%"),
                 QStringLiteral("Loupe: fit to window / actual pixels of the largest generated preview")},
             Row{QStringLiteral("Double-click"),
                 QStringLiteral("Loupe: toggle Fit / 100% at the clicked area · Grid: open in Loupe")},
             Row{QStringLiteral("Drag"), QStringLiteral("Pan a zoomed photograph in Loupe")},
             Row{QStringLiteral("Pinch"), QStringLiteral("Optional trackpad zoom in Loupe")},
             Row{QStringLiteral("I"), QStringLiteral("Toggle image info overlay (Loupe / Play)")},
             Row{QStringLiteral("Tab / Shift+Tab"),
                 QStringLiteral("Loupe: cycle Full → No header → Compact → Minimal (or back) · "
                                "Compare: cycle active tile")},
             Row{QStringLiteral("Enter"), QStringLiteral("Advance group of 4 in Compare view · Open Loupe in Grid")},
             Row{QStringLiteral("Space"),
                 QStringLiteral("Loupe: toggle Fit / 100% · Play Mode: tap to play/pause, hold "
                                "to pause")},
             Row{QStringLiteral("R"), QStringLiteral("Replay last 10 (Play Mode)")},
             Row{QStringLiteral("Esc"), QStringLiteral("Stop / exit current mode")},
             Row{QStringLiteral("Ctrl+,"), QStringLiteral("Open Preferences")},
             Row{QStringLiteral("Ctrl+Shift+?"), QStringLiteral("Show this shortcuts cheat sheet")},
             Row{QStringLiteral("Original 1:1"),
                 QStringLiteral("JPEGs in Loupe: inspect original pixels without creating a "
                                "duplicate native preview")},
             Row{QStringLiteral("RAW 1:1"),
                 QStringLiteral("Loupe toolbar: develop a lossless RAW focus crop at actual "
                                "display pixels; drag to inspect")},
         }},
        {QStringLiteral("Loupe Layout"),
         {
             Row{QStringLiteral("Full"), QStringLiteral("Show all controls and your configured photo header")},
             Row{QStringLiteral("No header"),
                 QStringLiteral("Hide the translucent filename / rating bar over the photo")},
             Row{QStringLiteral("Compact"),
                 QStringLiteral("Also hide the pass row, filter controls and rating-count strip")},
             Row{QStringLiteral("Minimal"),
                 QStringLiteral("Also hide the bottom toolbar and zoom badge; keep a small "
                                "Layout / Restore bar")},
             Row{QStringLiteral("Layout menu"),
                 QStringLiteral("Choose directly or Restore controls; also in Settings → Display")},
             Row{QStringLiteral("F / I"),
                 QStringLiteral("Focus and information overlays stay independently switchable "
                                "in every layout")},
         }},
        {QStringLiteral("Clean Full Screen"),
         {
             Row{QStringLiteral("Ctrl+Shift+F"),
                 QStringLiteral("Open from Loupe, Grid or Compare; press again to return")},
             Row{QStringLiteral("Space"),
                 QStringLiteral("Cycle Fit → 100% → 50%; JPEGs use original pixels, RAWs use "
                                "the largest generated preview")},
             Row{QStringLiteral("Double-click"),
                 QStringLiteral("Same zoom cycle, anchored at the clicked area from Fit")},
             Row{QStringLiteral("Drag"),
                 QStringLiteral("Pan at 100% or 50%; zoom level stays selected between photos")},
             Row{QStringLiteral("Arrows / 0–5"),
                 QStringLiteral("Navigate and rate as usual, with your current auto-advance "
                                "setting")},
             Row{QStringLiteral("P / X / U"), QStringLiteral("Pick / reject / clear flag")},
             Row{QStringLiteral("G / L / C"), QStringLiteral("Return to Grid / Loupe / Compare")},
             Row{QStringLiteral("Esc / Enter"),
                 QStringLiteral("Return to the normal interface; no ratings are undone")},
         }},
        {QStringLiteral("Grid Selection"),
         {
             Row{QStringLiteral("Click"), QStringLiteral("Select one image (anchor for shift-click)")},
             Row{QStringLiteral("Shift-click"), QStringLiteral("Range-select from anchor to clicked")},
             Row{QStringLiteral("Ctrl-click"), QStringLiteral("Toggle individual image in selection")},
             Row{QStringLiteral("Double-click"), QStringLiteral("Open the clicked image in Loupe")},
         }},
        {QStringLiteral("Keeper Mode"),
         {
             Row{QStringLiteral("Start"),
                 QStringLiteral("Cull → Keeper Mode; select 2+ photos in Grid, then Compare "
                                "selected")},
             Row{QStringLiteral("C in Grid"), QStringLiteral("Open Keeper Mode when 2+ photos are selected")},
             Row{QStringLiteral("A / ←"), QStringLiteral("Keeper stays (advance contender)")},
             Row{QStringLiteral("D / →"), QStringLiteral("Contender becomes keeper")},
             Row{QStringLiteral("K"), QStringLiteral("Save keeper as keeper and continue")},
             Row{QStringLiteral("Enter"),
                 QStringLiteral("Finish and review keepers; press again to apply +1★ promotions")},
             Row{QStringLiteral("Esc"), QStringLiteral("Cancel session (with confirmation)")},
             Row{QStringLiteral("Ctrl+Z / ⌫"), QStringLiteral("Undo last decision")},
             Row{QStringLiteral("F"), QStringLiteral("Toggle focus crops on both panes")},
             Row{QStringLiteral("Z"), QStringLiteral("Toggle synchronized 2× zoom")},
         }},
    };
}

HelpSheet::HelpSheet(QWidget *parent) : QDialog(parent), m_sections(shortcutSections())
{
    setObjectName(QStringLiteral("HelpSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("Keyboard shortcuts"));
    // The user cannot resize the sheet, so whatever does not fit has to go through the scroll area
    // below.
    setFixedSize(sheetSize);
    setSizeGripEnabled(false);

    auto *outer = new QVBoxLayout(this);
    // No margins here, so the canvas covers the dialog to its edges. The inner layout sets the
    // inset instead: 28 on both sides leaves the content 56 narrower than the sheet.
    outer->setContentsMargins(0, 0, 0, 0);
    auto *body = new QMCanvas(this);
    outer->addWidget(body);

    auto *stack = new QVBoxLayout(body);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *title = qmLabel(tr("Stay in your flow."), QMFont::style(QMTextStyle::title2, QFont::DemiBold), body);
    title->setObjectName(QStringLiteral("helpTitle"));
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    m_done = new QPushButton(tr("Done"), body);
    m_done->setObjectName(QStringLiteral("doneButton"));
    // Enter closes the sheet through this button; Escape is handled by QDialog itself and ends in
    // reject instead of accept.
    m_done->setDefault(true);
    m_done->setAutoDefault(true);
    qmBindColor(m_done, QPalette::Button, QMPalette::actionTint);
    constexpr QMDynamicColor white{{1, 1, 1, 1}, {1, 1, 1, 1}};
    qmBindColor(m_done, QPalette::ButtonText, white);
    // accept hides the dialog and reports it as finished. No delete-on-close is set here, so the
    // lifetime stays with the parent or the code that created the sheet.
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(m_done, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    auto *subtitle = qmLabel(tr("Keyboard shortcuts for a faster, more instinctive edit."),
                             QMFont::style(QMTextStyle::callout), body);
    subtitle->setObjectName(QStringLiteral("helpSubtitle"));
    qmSetSecondary(subtitle);
    stack->addWidget(subtitle);

    stack->addWidget(makeDivider());

    auto *scroll = new QScrollArea(body);
    scroll->setObjectName(QStringLiteral("helpScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The list takes the width of the viewport. With the horizontal bar off, long descriptions
    // have to wrap in place, which is why their labels turn word wrap on.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown even when not needed, so that the width left for the rows does not depend on the
    // length of the list.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Created without a parent because setWidget takes ownership. Its layout is put in place
    // before that call, as QScrollArea expects.
    auto *list = new QWidget;
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(14);
    for (const Section &section : m_sections)
        listLayout->addWidget(makeSection(section));
    // Takes up the leftover height if the list is shorter than the viewport, so the sections stay
    // together at the top.
    listLayout->addStretch(1);
    scroll->setWidget(list);
    // Must follow setWidget, which turns on the list's background filling. With this fill and the
    // viewport's off, the canvas behind shows through.
    list->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // The only item in the stack with a stretch factor: it gets the height left over by the header
    // and footer, which therefore stay in view while the list scrolls.
    stack->addWidget(scroll, 1);

    stack->addWidget(makeDivider());

    // The symbol points to a string literal, which stays valid for the whole run, and the color
    // serves both the symbol and the text of its line.
    struct FooterLine {
        const char *symbol;
        QString text;
        QMDynamicColor color;
    };
    const FooterLine footerLines[] = {
        {"lock.shield", tr("Your original photographs are never modified."), QMPalette::systemGreen},
        {"tray.and.arrow.down", tr("Existing XMP sidecars are backed up before being updated."),
         QMPalette::secondaryText},
        {"arrow.triangle.2.circlepath", tr("Ratings sync as standard XMP fields readable by Lightroom Classic."),
         QMPalette::systemBlue},
    };
    auto *footer = new QVBoxLayout;
    footer->setSpacing(6);
    for (const FooterLine &line : footerLines) {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        auto *symbol =
            new QMSymbolView(QString::fromLatin1(line.symbol), QMFont::calloutSize, line.color, QSize(16, 16), body);
        row->addWidget(symbol, 0, Qt::AlignVCenter);
        auto *text = qmLabel(line.text, QMFont::style(QMTextStyle::callout), body);
        text->setObjectName(QStringLiteral("helpFooter"));
        qmBindColor(text, QPalette::WindowText, line.color);
        row->addWidget(text, 1, Qt::AlignVCenter);
        footer->addLayout(row);
    }
    stack->addLayout(footer);
}

QWidget *HelpSheet::makeDivider()
{
    // The null parent is only for the moment: adding the divider to a layout installed on a widget
    // hands it to that widget.
    return qmDivider(nullptr);
}

QWidget *HelpSheet::makeSection(const Section &section)
{
    // The title and the rows have no parent yet. They get one when the layout is installed on a
    // widget, which then owns them.
    auto *stack = new QVBoxLayout;
    stack->setSpacing(10);

    auto *title = qmLabel(section.title, QMFont::style(QMTextStyle::callout, QFont::DemiBold));
    title->setObjectName(QStringLiteral("helpSectionTitle"));
    title->setContentsMargins(0, 0, 0, 2);
    qmBindColor(title, QPalette::WindowText, QMPalette::accent);
    stack->addWidget(title);

    // Rows are told apart by position: equal keys in one or several
    // sections are all shown.
    for (const auto &[key, description] : section.items) {
        auto *row = new QHBoxLayout;
        // Aligned to the top so that the key stays level with the first line of a description that
        // wraps over several.
        row->setAlignment(Qt::AlignTop);
        row->addWidget(new KeyLabel(key, nullptr), 0, Qt::AlignTop);
        auto *text = qmLabel(description, QMFont::style(QMTextStyle::body));
        text->setObjectName(QStringLiteral("helpDescription"));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        // The stretch of 1 gives the description the width beyond the fixed key column.
        row->addWidget(text, 1, Qt::AlignTop);
        stack->addLayout(row);
    }

    QMPanel *panel = qmPanel(stack);
    panel->setObjectName(QStringLiteral("helpSection"));
    // The section panels share one object name, so the title is stored as a property to tell them
    // apart.
    panel->setProperty("sectionTitle", section.title);
    return panel;
}

} // namespace quillmere
