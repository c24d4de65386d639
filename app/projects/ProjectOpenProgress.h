#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

namespace quillmere {

// The stages of an opening, in order; the raw values are their positions.
enum class ProjectOpenStage { catalogue = 0, paths = 1, sources = 2, previews = 3, finishing = 4 };

inline constexpr std::array<ProjectOpenStage, 5> allProjectOpenStages = {
    ProjectOpenStage::catalogue, ProjectOpenStage::paths,     ProjectOpenStage::sources,
    ProjectOpenStage::previews,  ProjectOpenStage::finishing,
};

int rawValue(ProjectOpenStage stage);
// None for any value outside 0-4.
std::optional<ProjectOpenStage> projectOpenStageFromRawValue(int raw);

// One progress step of an opening; made on background threads too.
struct ProjectOpenUpdate {
    ProjectOpenStage stage = ProjectOpenStage::catalogue;
    qint64 completed = 0;
    std::optional<qint64> total; // absent while not yet known (differs from 0)
    QString currentPath;

    friend bool operator==(const ProjectOpenUpdate &, const ProjectOpenUpdate &) = default;
};

// The opening in progress, as the opening page shows it. The opening flow
// makes the first one; id and rootPath never change afterwards.
struct ProjectOpeningProgress {
    ProjectOpeningProgress(QUuid id, QString rootPath, QDateTime startedAt, QDateTime updatedAt,
                           ProjectOpenUpdate update, bool isCancelling)
        : m_id(id), m_rootPath(std::move(rootPath)), startedAt(std::move(startedAt)), updatedAt(std::move(updatedAt)),
          update(std::move(update)), isCancelling(isCancelling)
    {
    }

    const QUuid &id() const { return m_id; }
    const QString &rootPath() const { return m_rootPath; }

private:
    QUuid m_id;
    QString m_rootPath;

public:
    QDateTime startedAt;
    QDateTime updatedAt;
    ProjectOpenUpdate update;
    bool isCancelling = false;
    // The folder held no catalogue when the opening began: it is becoming a
    // project now, and has no saved work to restore. Learnt off the main
    // thread just after the opening starts; false until then.
    bool isFirstOpening = false;
};

} // namespace quillmere
