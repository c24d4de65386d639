#pragma once

#include "projects/ProjectOpenProgress.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;

namespace quillmere {

class PathTextView;

// What fills the main window while a shoot opens: which of the five stages
// runs, how far it got, how long it has taken, whether the disk has stopped
// answering, and a way to cancel. It shows one progress value and the clock
// and changes nothing by itself; cancelling is the action it was given.
class ProjectOpeningView : public QWidget {
    Q_OBJECT
public:
    static constexpr int stageCount = 5;
    static constexpr double stallSeconds = 10.0;
    static constexpr double elapsedLimitSeconds = 31'536'000.0; // 365 days
    static constexpr int tickIntervalMs = 1000;

    using Clock = std::function<QDateTime()>;

    ProjectOpeningView(ProjectOpeningProgress progress, std::function<void()> cancel, QWidget *parent = nullptr);
    ~ProjectOpeningView() override;

    const ProjectOpeningProgress &progress() const { return m_progress; }
    // The root view hands over every newer value of the same opening.
    void setProgress(ProjectOpeningProgress progress);

    // Tests set the present time; the default is the system clock.
    void setClock(Clock clock);
    // startedAt plus the whole seconds that have passed (startedAt itself
    // while the clock reads earlier than that).
    QDateTime currentTick() const;

    // The derived texts.
    // A folder opened for the first time has no saved work: its stages and
    // promises are told in words of their own (firstOpening).
    static QString stageTitle(const ProjectOpeningProgress &progress);
    static QString stageTitle(ProjectOpenStage stage, bool firstOpening = false);
    static QString progressLine(const ProjectOpeningProgress &progress);
    static QString elapsedText(const QDateTime &start, const QDateTime &end);
    static QString stageDetail(const ProjectOpeningProgress &progress, const QDateTime &tick);
    static QString stageExplanation(ProjectOpenStage stage, bool firstOpening = false);
    static QString footerNote(const ProjectOpeningProgress &progress);
    static QString stepLine(const ProjectOpeningProgress &progress);
    // Whole-number fraction of the bar, none while indeterminate.
    static std::optional<double> barFraction(const ProjectOpeningProgress &progress);

    // Parts for tests and accessibility checks.
    QLabel *headingLabel() const { return m_heading; }
    QLabel *stepLabel() const { return m_step; }
    QProgressBar *progressBar() const { return m_bar; }
    QLabel *progressLineLabel() const { return m_progressLine; }
    QLabel *elapsedLabel() const { return m_elapsed; }
    PathTextView *currentPathView() const { return m_currentPath; }
    QLabel *detailLabel() const { return m_detail; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *footerLabel() const { return m_footer; }

private:
    void applyProgress();
    void applyTick();
    void scheduleTick();
    void updateCurrentPath();

    ProjectOpeningProgress m_progress;
    std::function<void()> m_cancelAction;
    Clock m_clock;

    QLabel *m_footer = nullptr;
    PathTextView *m_name = nullptr;
    QLabel *m_path = nullptr;
    QLabel *m_heading = nullptr;
    QLabel *m_step = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_progressLine = nullptr;
    QLabel *m_elapsed = nullptr;
    PathTextView *m_currentPath = nullptr;
    QLabel *m_detail = nullptr;
    QPushButton *m_cancel = nullptr;
    QTimer *m_tickTimer = nullptr;
};

} // namespace quillmere
