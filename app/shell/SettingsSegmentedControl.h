#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>

class QAbstractButton;

namespace quillmere {

// A row of mutually exclusive buttons, one per option; the checked one is the
// current choice. A user's click reports `activated`; setting the index does
// not.
class SettingsSegmentedControl : public QWidget {
    Q_OBJECT
public:
    SettingsSegmentedControl(const QString &label, const QStringList &options, QWidget *parent = nullptr);

    QString label() const { return m_label; }
    QStringList options() const;
    int currentIndex() const;
    QString currentText() const;
    void setCurrentIndex(int index);
    QList<QAbstractButton *> buttons() const { return m_buttons; }

Q_SIGNALS:
    void activated(int index);

private:
    QString m_label;
    QList<QAbstractButton *> m_buttons;
};

} // namespace quillmere
