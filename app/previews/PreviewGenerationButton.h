#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;
class QStackedLayout;

namespace quillmere {

class QMProminentButton;

// The page's main button: "Generate Previews" (prominent) before any usable
// previews, "Check previews again" (bordered) once there are some, and
// "Generating…" while a run is in progress.
class PreviewGenerationButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumLabelWidth = 180;

    PreviewGenerationButton(bool isRunning, bool hasUsablePreviews, bool isBlocked, std::function<void()> action,
                            QWidget *parent = nullptr);

    void setState(bool isRunning, bool hasUsablePreviews, bool isBlocked);

    bool isRunning() const { return m_isRunning; }
    bool hasUsablePreviews() const { return m_hasUsablePreviews; }
    bool isBlocked() const { return m_isBlocked; }

    QString text() const;
    QString symbolName() const;
    // Prominent (tinted) style; otherwise bordered.
    bool isProminent() const;
    // The button shown now.
    QPushButton *button() const;

private:
    void apply();

    bool m_isRunning;
    bool m_hasUsablePreviews;
    bool m_isBlocked;
    std::function<void()> m_action;
    QStackedLayout *m_stack;
    QMProminentButton *m_generate;
    QMProminentButton *m_running;
    QPushButton *m_checkAgain;
};

} // namespace quillmere
