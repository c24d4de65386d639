#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

namespace quillmere {

// Why a check could not run or found nothing usable. A refusal carries the
// domain, code and sentence of whoever refused it.
struct UpdaterError {
    enum class Code {
        noFeedConfigured, // the build names no feed
        insecureFeed,     // the feed is neither https, a local file nor on this machine
        feedUnreachable,  // the network request failed
        feedTooLarge,     // the answer exceeded the byte cap
        invalidFeed,      // the answer is not a feed we can read
        checkRefused,     // the delegate refused the check
    };
    Code code = Code::invalidFeed;
    QString value; // the feed address, the network's error text or the refusal's sentence
    QString domain;
    int domainCode = 0;

    static UpdaterError refused(const QString &domain, int code, const QString &description);
    QString message() const;
    friend bool operator==(const UpdaterError &, const UpdaterError &) = default;
};

// A newer version announced by the feed.
struct UpdateItem {
    QString version;
    QUrl releasePage;
    QString title;
    friend bool operator==(const UpdateItem &, const UpdateItem &) = default;
};

// How one check ended: with a newer version, up to date (neither set), or
// with an error (a refusal included).
struct UpdateCheckOutcome {
    bool userInitiated = false;
    std::optional<UpdateItem> update;
    std::optional<UpdaterError> error;
};

class Updater;

// The two decisions the application makes for the updater.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Asked before every check, user-initiated or automatic; an error stops it.
    [[nodiscard]] virtual std::expected<void, UpdaterError> mayPerformUpdateCheck(Updater &updater) = 0;
    // Asked before relaunching into an installed update; true keeps `relaunch`
    // for later. This updater installs nothing (it offers the release page
    // instead), so it has no relaunch to ask about; the decision stays part
    // of the delegate so the application's rule is in one place.
    virtual bool shouldPostponeRelaunch(Updater &updater, const UpdateItem &item, std::function<void()> relaunch) = 0;
};

// Presents what the updater finds; the standard one is a set of dialogs.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    // `reply(true)` opens the release page.
    virtual void showUpdateFound(const UpdateItem &item, const QString &currentVersion,
                                 std::function<void(bool openReleasePage)> reply) = 0;
    virtual void showUpToDate(const QString &currentVersion) = 0;
    virtual void showUpdaterError(const UpdaterError &error) = 0;
};

struct UpdaterConfiguration {
    QUrl feedURL; // empty: no feed configured
    QString currentVersion;
    // The settings file that keeps the automatic-check setting and the last
    // check date; empty means the user's own store.
    QString settingsFile;
    std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    // The first automatic check waits this long after start, so it never
    // competes with the launch.
    std::chrono::milliseconds firstCheckDelay = std::chrono::seconds(60);
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);

    // The feed and version this build was configured with.
    static UpdaterConfiguration fromBuild();
};

// Checks a feed for a newer version and offers its release page in the
// browser. It never downloads or runs anything. The feed is a small JSON
// document: {"version": "1.2.0", "releasePage": "https://...", "title": "..."}.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
public:
    static constexpr qint64 feedByteLimit = 1024 * 1024;
    static constexpr char automaticChecksKey[] = "updates/automaticallyChecks";
    static constexpr char lastCheckDateKey[] = "updates/lastCheckDate";

    Updater(UpdaterConfiguration configuration, UpdaterDelegate *delegate, UpdaterUserDriver *userDriver,
            QObject *parent = nullptr);
    ~Updater() override;

    const UpdaterConfiguration &configuration() const { return m_configuration; }

    // Checks the configuration and begins the automatic schedule; a feed
    // that is missing or not safe to ask fails the start.
    [[nodiscard]] std::expected<void, UpdaterError> start();
    bool isStarted() const { return m_started; }

    // A check could start now: started, and no check is running.
    bool canCheckForUpdates() const;
    bool sessionInProgress() const { return m_reply != nullptr; }

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);

    // None before the first check.
    std::optional<QDateTime> lastUpdateCheckDate() const;

    // A check the user asked for: its result and its errors are presented.
    void checkForUpdates();
    // What the automatic schedule runs: only a newer version is presented.
    void checkForUpdatesInBackground();

    // Opens the item's release page in the browser (web addresses only).
    bool openReleasePage(const UpdateItem &item);
    // Replaces the browser call (tests).
    void setURLOpener(std::function<bool(const QUrl &)> opener) { m_openURL = std::move(opener); }

    // Negative, zero or positive as `a` is older than, the same as or newer
    // than `b`: dotted numbers compared numerically, a pre-release ("-beta")
    // older than its release.
    static int compareVersions(const QString &a, const QString &b);
    // Reads a feed document; an error for anything but a usable one.
    [[nodiscard]] static std::expected<UpdateItem, UpdaterError> parseFeed(const QByteArray &bytes);
    // Whether the updater may ask this address: https, a local file, or plain
    // http to this machine only.
    static bool isAcceptableFeedURL(const QUrl &url);

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void automaticallyChecksForUpdatesChanged(bool enabled);
    void lastUpdateCheckDateChanged(const QDateTime &date);
    void checkFinished(const quillmere::UpdateCheckOutcome &outcome);

private:
    void beginCheck(bool userInitiated);
    void finishCheck(bool userInitiated);
    void deliver(const UpdateCheckOutcome &outcome);
    void scheduleAutomaticCheck(std::chrono::milliseconds atLeast);
    void setSession(QNetworkReply *reply);

    UpdaterConfiguration m_configuration;
    UpdaterDelegate *m_delegate;
    UpdaterUserDriver *m_userDriver;
    std::unique_ptr<QSettings> m_settings;
    QNetworkAccessManager *m_network;
    QNetworkReply *m_reply = nullptr;
    bool m_replyTooLarge = false;
    QTimer m_schedule;
    bool m_started = false;
    std::function<bool(const QUrl &)> m_openURL;
};

// Owns one updater and its standard user interface, as the application
// creates it: not started until asked.
class StandardUpdaterController : public QObject {
    Q_OBJECT
public:
    StandardUpdaterController(bool startingUpdater, UpdaterDelegate *updaterDelegate,
                              std::unique_ptr<UpdaterUserDriver> userDriver,
                              UpdaterConfiguration configuration = UpdaterConfiguration::fromBuild(),
                              QObject *parent = nullptr);
    ~StandardUpdaterController() override;

    Updater &updater() const { return *m_updater; }
    // The check-for-updates action (a user-initiated check).
    void checkForUpdates(QObject *sender = nullptr);

private:
    std::unique_ptr<UpdaterUserDriver> m_userDriver;
    Updater *m_updater;
};

} // namespace quillmere
