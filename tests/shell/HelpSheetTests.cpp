/*
 * Builds the help sheet in-process and checks both its data and the widgets that show it: sections
 * and rows, key wording, fonts, colours, fixed geometry and dismissal. Tests reach the widgets by
 * object name, through one helper that collects labels and another that turns them into texts, so
 * those object names are part of what the sheet must keep. Each test makes its own sheet; the
 * application object and its palette are shared by them all.
 */
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "shell/HelpSheet.h"

#include "fixtures/QtApplication.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

class HelpSheetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quillmere::testing::widgetApplication(); }
    // The palette belongs to the whole application, and one test below switches it to dark.
    // Setting light before each test keeps the light colour checks independent of the order the
    // tests run in.
    void SetUp() override { QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light)); }
};

QStringList texts(const QList<QLabel *> &labels)
{
    QStringList out;
    for (QLabel *l : labels)
        out << l->text();
    return out;
}

// Searches all descendants, not just direct children, and keeps the order findChildren returns.
// The tests compare that order with the order of the sections and rows.
QList<QLabel *> named(QWidget *root, const QString &name)
{
    QList<QLabel *> out;
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->objectName() == name)
            out << l;
    return out;
}

TEST_F(HelpSheetTest, FiveSectionsInOrderWithTheirRowCounts)
{
    HelpSheet sheet;
    const QList<HelpSheet::Section> &sections = sheet.sections();
    // Fatal on purpose: the loop and the lookups below index into the sections and need all five.
    ASSERT_EQ(sections.size(), 5);
    const QStringList titles{"General", "Loupe Layout", "Clean Full Screen", "Grid Selection", "Keeper Mode"};
    const int counts[] = {26, 6, 8, 4, 10};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sections[i].title, titles[i]);
        EXPECT_EQ(sections[i].items.size(), counts[i]) << titles[i].toStdString();
    }
    const auto &general = sections[0].items;
    EXPECT_EQ(general[0], qMakePair(QStringLiteral("1 – 5"), QStringLiteral("Set star rating")));
    // Indexes 24 and 25 are the last two of the 26 General rows, so this pins the end of the list
    // as well as its start.
    EXPECT_EQ(general[24].first, QStringLiteral("Original 1:1"));
    EXPECT_EQ(general[25].first, QStringLiteral("RAW 1:1"));
    EXPECT_EQ(general[25].second,
              QStringLiteral("Loupe toolbar: develop a lossless RAW focus crop at actual display "
                             "pixels; drag to inspect"));
    EXPECT_EQ(sections[4].items[9], qMakePair(QStringLiteral("Z"), QStringLiteral("Toggle synchronized 2× zoom")));

    // The widget tree shows exactly this content, section by section, in order.
    QStringList shownTitles = texts(named(&sheet, QStringLiteral("helpSectionTitle")));
    EXPECT_EQ(shownTitles, titles);
    // Flattens the rows of all sections into two parallel lists. Comparing whole lists catches a
    // missing, extra or swapped row, which a count alone would not.
    QStringList keys, descriptions;
    for (const auto &s : sections)
        for (const auto &[k, d] : s.items) {
            keys << k;
            descriptions << d;
        }
    EXPECT_EQ(texts(named(&sheet, QStringLiteral("helpKey"))), keys);
    EXPECT_EQ(texts(named(&sheet, QStringLiteral("helpDescription"))), descriptions);
    int panels = 0;
    for (QMPanel *p : sheet.findChildren<QMPanel *>())
        panels += p->objectName() == QStringLiteral("helpSection") ? 1 : 0;
    EXPECT_EQ(panels, 5);
}

// Some keys mean different things in different sections, so a key is not unique. Rows stored or
// shown by key alone would collapse these duplicates; the total of 54 is 26 + 6 + 8 + 4 + 10.
TEST_F(HelpSheetTest, RowsWithEqualKeysAreAllShown)
{
    HelpSheet sheet;
    const QStringList keys = texts(named(&sheet, QStringLiteral("helpKey")));
    EXPECT_EQ(keys.count(QStringLiteral("Double-click")), 3);
    EXPECT_EQ(keys.count(QStringLiteral("Space")), 2);
    EXPECT_EQ(keys.count(QStringLiteral("Enter")), 2);
    EXPECT_EQ(keys.count(QStringLiteral("Esc")), 2);
    EXPECT_EQ(keys.count(QStringLiteral("Drag")), 2);
    EXPECT_EQ(keys.count(QStringLiteral("F")), 2);
    EXPECT_EQ(keys.size(), 54);
}

TEST_F(HelpSheetTest, KeysUseThisDesktopsModifierNames)
{
    HelpSheet sheet;
    // Looks at each label in the sheet, not just the keys, so descriptions and headings are held
    // to the same rule.
    for (QLabel *label : sheet.findChildren<QLabel *>())
        for (QChar glyph : {QChar(0x2318), QChar(0x2325), QChar(0x2303), QChar(0x21E7)})
            EXPECT_FALSE(label->text().contains(glyph)) << label->text().toStdString();
    const QStringList keys = texts(named(&sheet, QStringLiteral("helpKey")));
    // The list's contains compares whole entries, so "Shift+F" is not satisfied by "Ctrl+Shift+F".
    // One entry holds a non-ASCII character, hence fromUtf8.
    for (const char *k : {"Tab / Shift+Tab", "Ctrl+,", "Ctrl+Shift+?", "Ctrl+Shift+F", "Ctrl-click", "Ctrl+Z / ⌫",
                          "Shift+F", "Shift-click"})
        EXPECT_TRUE(keys.contains(QString::fromUtf8(k))) << k;
}

TEST_F(HelpSheetTest, HeaderSubtitleAndFooterTexts)
{
    HelpSheet sheet;
    // Guards the call to first(), which needs a non-empty list.
    ASSERT_EQ(named(&sheet, QStringLiteral("helpTitle")).size(), 1);
    QLabel *title = named(&sheet, QStringLiteral("helpTitle")).first();
    EXPECT_EQ(title->text(), QStringLiteral("Stay in your flow."));
    // pixelSize is -1 for a font set in points, so this also requires the size to be given in
    // pixels.
    EXPECT_EQ(title->font().pixelSize(), 17);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    QLabel *subtitle = named(&sheet, QStringLiteral("helpSubtitle")).first();
    EXPECT_EQ(subtitle->text(), QStringLiteral("Keyboard shortcuts for a faster, more instinctive edit."));
    EXPECT_EQ(subtitle->foregroundRole(), QPalette::PlaceholderText);

    const QList<QLabel *> footer = named(&sheet, QStringLiteral("helpFooter"));
    ASSERT_EQ(footer.size(), 3);
    EXPECT_EQ(footer[0]->text(), QStringLiteral("Your original photographs are never modified."));
    EXPECT_EQ(footer[1]->text(), QStringLiteral("Existing XMP sidecars are backed up before being updated."));
    EXPECT_EQ(footer[2]->text(), QStringLiteral("Ratings sync as standard XMP fields readable by Lightroom Classic."));
    EXPECT_EQ(footer[0]->palette().color(QPalette::WindowText), QMPalette::systemGreen.lightColor());
    EXPECT_EQ(footer[1]->palette().color(QPalette::WindowText), QMPalette::secondaryText.resolve(false));
    EXPECT_EQ(footer[2]->palette().color(QPalette::WindowText), QMPalette::systemBlue.lightColor());
    QStringList symbols;
    // Collects symbols from the whole sheet, so one added anywhere, not just in the footer,
    // changes this list.
    for (QMSymbolView *s : sheet.findChildren<QMSymbolView *>())
        symbols << s->symbolName();
    EXPECT_EQ(symbols, (QStringList{"lock.shield", "tray.and.arrow.down", "arrow.triangle.2.circlepath"}));

    // Section titles are in the accent of the active appearance.
    sheet.show();
    // The sheet is already built and visible here, so the colours must follow a palette change at
    // run time, not just be picked in the constructor. The footer labels are the same objects read
    // before the switch.
    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    QApplication::processEvents();
    for (QLabel *l : named(&sheet, QStringLiteral("helpSectionTitle")))
        EXPECT_EQ(l->palette().color(QPalette::WindowText), QMPalette::accent.darkColor());
    EXPECT_EQ(footer[0]->palette().color(QPalette::WindowText), QMPalette::systemGreen.darkColor());
}

TEST_F(HelpSheetTest, KeyColumnIs110PointsWideWithItsPadding)
{
    HelpSheet sheet;
    for (QLabel *key : named(&sheet, QStringLiteral("helpKey"))) {
        EXPECT_EQ(key->contentsMargins(), QMargins(6, 2, 6, 2));
        // The label's width includes its left and right margins of 6 each: 122 - 12 = 110. The
        // sheet is not shown in this test, so the width must already hold after construction.
        EXPECT_EQ(key->width() - 12, 110);
        EXPECT_TRUE(key->font().fixedPitch());
        EXPECT_EQ(key->font().styleHint(), QFont::Monospace);
        EXPECT_EQ(key->font().pixelSize(), 12);
    }
}

TEST_F(HelpSheetTest, FixedSizeSheetScrollsBetweenFixedHeaderAndFooter)
{
    QWidget window;
    window.resize(1320, 860);
    window.show();
    HelpSheet sheet(&window);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    sheet.show();
    QApplication::processEvents();
    EXPECT_EQ(sheet.size(), QSize(620, 660));
    // A resize request is clamped to the widget's minimum and maximum size, so an unchanged size
    // proves that it is fixed.
    sheet.resize(1000, 1000);
    EXPECT_EQ(sheet.size(), QSize(620, 660));

    auto *scroll = sheet.findChild<QScrollArea *>(QStringLiteral("helpScroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The content must be taller than the viewport. Otherwise the scroll further down would move
    // nothing and the position checks would prove nothing.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);

    QLabel *title = named(&sheet, QStringLiteral("helpTitle")).first();
    QLabel *footer = named(&sheet, QStringLiteral("helpFooter")).last();
    // Positions are taken relative to the sheet, so they would change if the title or footer were
    // inside the scrolled area.
    const QPoint titleAt = title->mapTo(&sheet, QPoint(0, 0));
    const QPoint footerAt = footer->mapTo(&sheet, QPoint(0, 0));
    EXPECT_EQ(titleAt.x(), 28);
    // The bottom edge of the last footer line must leave at least 28 pixels below it, so it may
    // reach 632 at most.
    EXPECT_LE(footerAt.y() + footer->height(), 660 - 28);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_EQ(title->mapTo(&sheet, QPoint(0, 0)), titleAt);
    EXPECT_EQ(footer->mapTo(&sheet, QPoint(0, 0)), footerAt);
}

TEST_F(HelpSheetTest, ReturnAndDoneBothDismiss)
{
    QWidget window;
    window.show();
    {
        HelpSheet sheet(&window);
        EXPECT_TRUE(sheet.doneButton()->isDefault());
        EXPECT_EQ(sheet.doneButton()->text(), QStringLiteral("Done"));
        EXPECT_EQ(sheet.doneButton()->palette().color(QPalette::Button), QMPalette::actionTint.lightColor());
        sheet.show();
        QApplication::processEvents();
        // The key goes to the sheet, not the button; the dialog passes Return on to its default
        // button.
        QTest::keyClick(&sheet, Qt::Key_Return);
        EXPECT_FALSE(sheet.isVisible());
        // Rejecting would hide the sheet too, so the result is checked to tell the two apart.
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
    {
        // A new sheet is needed because the first one is already hidden and holds Accepted, which
        // would satisfy both checks without a click.
        HelpSheet sheet(&window);
        sheet.show();
        QApplication::processEvents();
        QTest::mouseClick(sheet.doneButton(), Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
}

} // namespace
