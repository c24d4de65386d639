#pragma once

#include "catalogue/ProjectRecord.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CatalogueWorkGate;
class RatingWriteQueue;

// What the cull controller reads and uses of the application state: the open
// project with its folder and catalogue (compared by identity), the
// core-catalogue work bracket that closing a project waits on, the queue its
// rating and flag decisions wait in, the sound
// preference and the two feedback channels. The application state implements
// it and outlives every controller; every call is made on the main thread.
class CullHost {
public:
    CullHost();
    virtual ~CullHost();
    CullHost(const CullHost &) = delete;
    CullHost &operator=(const CullHost &) = delete;

    virtual std::shared_ptr<AppDatabase> database() const = 0;
    virtual std::optional<ProjectRecord> project() const = 0;
    virtual std::optional<std::filesystem::path> rootPath() const = 0;

    // The gate each catalogue operation holds a ticket of from start to end.
    virtual CatalogueWorkGate &catalogueWork() const = 0;
    // Where rating and flag decisions wait until their catalogue has them;
    // it outlives every controller, so a decision still waiting when its
    // screen goes is not lost. By default a queue of the host's own, on its
    // gate.
    virtual RatingWriteQueue &ratingWrites() const;

    // The stored "soundFeedbackEnabled" preference; absent reads as off.
    virtual bool soundFeedbackEnabled() const = 0;
    // Starts the named system sound and returns at once; nothing when there
    // is no such sound.
    virtual void playSystemSound(const QString &name) = 0;
    // Posts a spoken announcement for screen readers.
    virtual void announce(const QString &text) = 0;

    // No project opening or closing, no catalogue work, storage management,
    // scan, preview run, sync or clean-up: what RAW inspection waits for.
    virtual bool isIdle() const { return true; }

private:
    mutable std::unique_ptr<RatingWriteQueue> m_ownRatingWrites;
};

} // namespace quillmere
