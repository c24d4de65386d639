#pragma once

#include <QDialog>
#include <QList>
#include <QPair>

class QPushButton;

namespace quillmere {

// The reference card of keyboard and pointer shortcuts, shown as a
// window-modal sheet over the workspace. Its content is fixed and reads no
// application state; Return or "Done" dismisses it.
class HelpSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize sheetSize{620, 660};
    static constexpr int keyColumnWidth = 110;

    struct Section {
        QString title;
        // Key text and description, in display order.
        QList<QPair<QString, QString>> items;
    };

    explicit HelpSheet(QWidget *parent = nullptr);

    const QList<Section> &sections() const { return m_sections; }
    QPushButton *doneButton() const { return m_done; }

    // The five sections of the card, in display order.
    static QList<Section> shortcutSections();

private:
    QWidget *makeSection(const Section &section);
    QWidget *makeDivider();

    const QList<Section> m_sections;
    QPushButton *m_done = nullptr;
};

} // namespace quillmere
