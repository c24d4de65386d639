#pragma once

#include "preferences/Preferences.h"

#include <QWidget>

#include <vector>

class QActionGroup;
class QComboBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quillmere {

class CullController;
class CullHeaderTitle;
class CullModePicker;
class QMSwitch;

// The culling screen's header in its two forms: the minimal one, one row of
// recovery controls, and the full one with the title, the mode picker, the
// keeper, layout and full-screen buttons and the toolbar of filters, sort
// and auto-advance. The toolbar follows the controller by itself; the rest
// follows the screen's refresh. What its buttons ask of the screen comes out
// as signals. Main thread only.
class CullHeaderView : public QWidget {
    Q_OBJECT
public:
    CullHeaderView(CullController &controller, QWidget *parent);

    // Which form shows and what the layout and keeper buttons say: the
    // layout in effect, the stored loupe layout (named on the layout
    // buttons) and whether the culling controls show.
    void refresh(LoupeLayout effective, LoupeLayout stored, bool controls);
    void setFullScreenEnabled(bool enabled);
    // Closer spacing for a short window.
    void setCompact(bool compact);

    QWidget *fullHeader() const { return m_fullHeader; }
    QWidget *minimalHeader() const { return m_minimalHeader; }
    QWidget *toolbar() const { return m_toolbar; }
    CullHeaderTitle *headerTitle() const { return m_title; }
    QWidget *modePickerRow() const { return m_modePickerRow; }
    CullModePicker *modePicker() const { return m_modePicker; }
    QPushButton *keeperButton() const { return m_keeperButton; }
    QPushButton *fullScreenButton() const { return m_fullScreenButton; }
    QToolButton *layoutMenuButton() const { return m_layoutButton; }
    QComboBox *ratingPicker() const { return m_ratingPicker; }
    QComboBox *folderPicker() const { return m_folderPicker; }
    QToolButton *sortMenuButton() const { return m_sortButton; }
    QMSwitch *autoAdvanceSwitch() const { return m_autoAdvance; }

Q_SIGNALS:
    void layoutChosen(quillmere::LoupeLayout layout);
    void restoreLayoutRequested();
    void keeperEntryRequested();
    void fullScreenRequested();

private:
    void buildToolbar();
    QWidget *makeLayoutMenuButton(QWidget *parent, bool iconOnly);
    QPushButton *makeKeeperButton(QWidget *parent);
    QPushButton *makeFullScreenButton(QWidget *parent, bool iconOnly);
    void refreshToolbar();

    CullController &m_controller;
    bool m_filtering = false;
    QWidget *m_fullHeader = nullptr;
    QWidget *m_minimalHeader = nullptr;
    QWidget *m_toolbar = nullptr;
    CullHeaderTitle *m_title = nullptr;
    QWidget *m_modePickerRow = nullptr;
    QVBoxLayout *m_fullHeaderLayout = nullptr;
    CullModePicker *m_modePicker = nullptr;
    QPushButton *m_keeperButton = nullptr;
    QPushButton *m_minimalKeeperButton = nullptr;
    QPushButton *m_fullScreenButton = nullptr;
    QPushButton *m_minimalFullScreenButton = nullptr;
    QToolButton *m_layoutButton = nullptr;
    QToolButton *m_minimalLayoutButton = nullptr;
    std::vector<QActionGroup *> m_layoutGroups;
    QComboBox *m_ratingPicker = nullptr;
    QToolButton *m_sortButton = nullptr;
    QActionGroup *m_sortGroup = nullptr;
    QComboBox *m_folderPicker = nullptr;
    QMSwitch *m_autoAdvance = nullptr;
};

} // namespace quillmere
