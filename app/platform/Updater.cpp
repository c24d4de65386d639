/*
 * Fetches a small JSON feed, compares the version in it with the running one and reports the
 * outcome. After start has accepted the feed address, a check begins by hand or from a single-shot
 * timer, and both ways lead through beginCheck, the network reply and finishCheck to deliver.
 * While a session is in progress no second check begins. Each finished check stores its time in
 * the settings, and the next automatic check is timed from that. The controller at the end owns an
 * updater together with its user driver.
 */
#include "platform/Updater.h"

#include "quillmere/BuildInfo.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace quillmere {

namespace {

// Keeps other schemes, such as file, from reaching the URL opener through a feed.
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

struct ParsedVersion {
    QList<qulonglong> numbers;
    QString preRelease;
};

std::optional<ParsedVersion> parseVersion(const QString &text)
{
    // Takes "v1.2.3-rc.1+7" apart into the numbers 1, 2 and 3 and the pre-release "rc.1". The part
    // after the plus is matched but not captured, so it plays no part in comparisons.
    static const QRegularExpression pattern(
        QStringLiteral("^v?(\\d+(?:\\.\\d+)*)(?:-([0-9A-Za-z.-]+))?(?:\\+[0-9A-Za-z.-]+)?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    ParsedVersion version;
    for (const QString &part : match.captured(1).split(QLatin1Char('.'))) {
        bool ok = false;
        const qulonglong n = part.toULongLong(&ok);
        // A run of digits too large for 64 bits makes the whole text no version.
        if (!ok)
            return std::nullopt;
        version.numbers.append(n);
    }
    version.preRelease = match.captured(2);
    return version;
}

} // namespace

UpdaterError UpdaterError::refused(const QString &domain, int code, const QString &description)
{
    return UpdaterError{Code::checkRefused, description, domain, code};
}

QString UpdaterError::message() const
{
    // What value holds depends on the code: the feed address, a reason to insert, or for a refusal
    // the whole sentence.
    switch (code) {
    case Code::noFeedConfigured: return QObject::tr("Software updates are not configured for this build of Quillmere.");
    case Code::insecureFeed:
        return QObject::tr("The update feed \u201C%1\u201D is not a secure address, so Quillmere "
                           "will not ask it for updates.")
            .arg(value);
    case Code::feedUnreachable: return QObject::tr("Could not reach the update server: %1").arg(value);
    case Code::feedTooLarge: return QObject::tr("The update server sent more data than an update feed holds.");
    case Code::invalidFeed: return QObject::tr("The update server sent a feed Quillmere cannot read: %1").arg(value);
    case Code::checkRefused: return value;
    }
    return value;
}

UpdaterConfiguration UpdaterConfiguration::fromBuild()
{
    UpdaterConfiguration configuration;
    const QString feed = QString::fromUtf8(buildinfo::updateFeedURL).trimmed();
    if (!feed.isEmpty())
        configuration.feedURL = QUrl(feed);
    configuration.currentVersion = QString::fromUtf8(buildinfo::applicationVersion);
    return configuration;
}

Updater::Updater(UpdaterConfiguration configuration, UpdaterDelegate *delegate, UpdaterUserDriver *userDriver,
                 QObject *parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_delegate(delegate), m_userDriver(userDriver),
      m_settings(m_configuration.settingsFile.isEmpty()
                     ? std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                   QStringLiteral("Quillmere"), QStringLiteral("Quillmere"))
                     : std::make_unique<QSettings>(m_configuration.settingsFile, QSettings::IniFormat)),
      m_network(new QNetworkAccessManager(this)),
      m_openURL([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    // A redirect from https to http is refused, as it would undo the check made on the feed
    // address.
    m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, &Updater::checkForUpdatesInBackground);
}

Updater::~Updater()
{
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        // Cleared and disconnected before the abort, because abort emits finished at once and
        // would run finishCheck on an object being destroyed.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

bool Updater::isAcceptableFeedURL(const QUrl &url)
{
    if (!url.isValid())
        return false;
    if (url.isLocalFile())
        return true;
    if (url.scheme() == QLatin1String("https"))
        return !url.host().isEmpty();
    // Plain http could be answered by anyone on the way; only this machine
    // (a feed served for tests or a local mirror) is trusted over it.
    if (url.scheme() == QLatin1String("http"))
        return isLoopbackHost(url.host());
    return false;
}

std::expected<void, UpdaterError> Updater::start()
{
    if (m_started)
        return {};
    if (m_configuration.feedURL.isEmpty())
        return std::unexpected(UpdaterError{UpdaterError::Code::noFeedConfigured, {}});
    if (!isAcceptableFeedURL(m_configuration.feedURL))
        return std::unexpected(UpdaterError{UpdaterError::Code::insecureFeed, m_configuration.feedURL.toString()});
    // Set first, since both the signal's value and the scheduling below depend on it.
    m_started = true;
    Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
    scheduleAutomaticCheck(m_configuration.firstCheckDelay);
    return {};
}

bool Updater::canCheckForUpdates() const
{
    return m_started && !sessionInProgress();
}

bool Updater::automaticallyChecksForUpdates() const
{
    const QVariant value = m_settings->value(QLatin1String(automaticChecksKey));
    // A value set in this run comes back as a bool, but one read from a settings file can be text.
    // With nothing stored the text is empty, so automatic checks are off.
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    return value.toString() == QLatin1String("true");
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled)
{
    const bool before = automaticallyChecksForUpdates();
    // Stored even when the answer stays the same, so a choice of off is written down where no
    // value was. It must come before the scheduling, which reads the setting back.
    m_settings->setValue(QLatin1String(automaticChecksKey), enabled);
    if (before == enabled)
        return;
    if (enabled)
        scheduleAutomaticCheck(m_configuration.firstCheckDelay);
    else
        m_schedule.stop();
    Q_EMIT automaticallyChecksForUpdatesChanged(enabled);
}

std::optional<QDateTime> Updater::lastUpdateCheckDate() const
{
    const QDateTime date =
        QDateTime::fromString(m_settings->value(QLatin1String(lastCheckDateKey)).toString(), Qt::ISODateWithMs);
    // A missing or unreadable date counts as no check yet, so scheduling uses only its minimum
    // wait.
    if (!date.isValid())
        return std::nullopt;
    return date;
}

void Updater::checkForUpdates()
{
    beginCheck(true);
}

void Updater::checkForUpdatesInBackground()
{
    beginCheck(false);
}

void Updater::scheduleAutomaticCheck(std::chrono::milliseconds atLeast)
{
    m_schedule.stop();
    if (!m_started || !automaticallyChecksForUpdates())
        return;
    std::chrono::milliseconds wait = atLeast;
    if (const auto last = lastUpdateCheckDate()) {
        // With an interval of 24 hours and a last check 20 hours ago, due is 4 hours and wins over
        // a shorter atLeast. After 30 hours it is minus 6 hours, and atLeast applies.
        const auto due = std::chrono::milliseconds(
            QDateTime::currentDateTimeUtc().msecsTo(last->addMSecs(m_configuration.checkInterval.count())));
        wait = std::max(wait, due);
    }
    m_schedule.start(wait);
}

void Updater::setSession(QNetworkReply *reply)
{
    // Taken before m_reply changes, so that the signal goes out only when the answer really
    // differs.
    const bool before = canCheckForUpdates();
    m_reply = reply;
    if (canCheckForUpdates() != before)
        Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
}

void Updater::beginCheck(bool userInitiated)
{
    // A timer that fires during a check can be dropped here, because finishCheck schedules the
    // next one.
    if (!m_started || sessionInProgress())
        return;
    if (m_delegate) {
        if (auto allowed = m_delegate->mayPerformUpdateCheck(*this); !allowed) {
            // A refusal is delivered like other outcomes but leaves the last check date alone. The
            // single-shot timer behind an automatic check is spent and has to be set again; a
            // check by hand leaves it as it was.
            deliver(UpdateCheckOutcome{userInitiated, std::nullopt, allowed.error()});
            if (!userInitiated)
                scheduleAutomaticCheck(m_configuration.checkInterval);
            return;
        }
    }
    QNetworkRequest request(m_configuration.feedURL);
    request.setTransferTimeout(static_cast<int>(m_configuration.requestTimeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Quillmere/%1").arg(m_configuration.currentVersion));
    m_replyTooLarge = false;
    QNetworkReply *reply = m_network->get(request);
    setSession(reply);
    connect(
        reply, &QNetworkReply::downloadProgress, this,
        [this, reply](qint64 received, qint64) {
            if (reply == m_reply && received > feedByteLimit) {
                // Set before the abort, which emits finished and so runs finishCheck at once;
                // otherwise the outcome would be feedUnreachable rather than feedTooLarge.
                m_replyTooLarge = true;
                reply->abort();
            }
        });
    connect(reply, &QNetworkReply::finished, this, [this, userInitiated] { finishCheck(userInitiated); });
}

void Updater::finishCheck(bool userInitiated)
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Deferred, because this runs inside the reply's own signal and the reply is still read below.
    reply->deleteLater();

    UpdateCheckOutcome outcome{userInitiated, std::nullopt, std::nullopt};
    if (m_replyTooLarge) {
        outcome.error = UpdaterError{UpdaterError::Code::feedTooLarge, m_configuration.feedURL.toString()};
    } else if (reply->error() != QNetworkReply::NoError) {
        outcome.error = UpdaterError{UpdaterError::Code::feedUnreachable, reply->errorString()};
    } else {
        // Asks for one byte over the limit, so a feed of exactly the limit passes and a longer one
        // shows, whatever the progress reports said.
        const QByteArray bytes = reply->read(feedByteLimit + 1);
        if (bytes.size() > feedByteLimit)
            outcome.error = UpdaterError{UpdaterError::Code::feedTooLarge, m_configuration.feedURL.toString()};
        else if (auto item = parseFeed(bytes); !item)
            outcome.error = item.error();
        else if (compareVersions(item->version, m_configuration.currentVersion) > 0)
            outcome.update = *item;
    }
    // The session ends after the last read of the reply and before delivery, so listeners find
    // that a new check can begin.
    setSession(nullptr);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Failed checks are dated too, so an unreachable server is asked again after the interval and
    // not sooner.
    m_settings->setValue(QLatin1String(lastCheckDateKey), now.toString(Qt::ISODateWithMs));
    Q_EMIT lastUpdateCheckDateChanged(now);

    deliver(outcome);
    scheduleAutomaticCheck(m_configuration.checkInterval);
}

void Updater::deliver(const UpdateCheckOutcome &outcome)
{
    Q_EMIT checkFinished(outcome);
    if (!m_userDriver)
        return;
    if (outcome.update) {
        // Copied into the callback, since the driver may answer long after the outcome is gone.
        const UpdateItem item = *outcome.update;
        m_userDriver->showUpdateFound(item, m_configuration.currentVersion, [this, item](bool open) {
            if (open)
                openReleasePage(item);
        });
    } else if (!outcome.userInitiated) {
        // Automatic checks stay quiet unless they find something.
    } else if (outcome.error) {
        m_userDriver->showUpdaterError(*outcome.error);
    } else {
        m_userDriver->showUpToDate(m_configuration.currentVersion);
    }
}

bool Updater::openReleasePage(const UpdateItem &item)
{
    if (!isWebAddress(item.releasePage))
        return false;
    return m_openURL(item.releasePage);
}

// Gives 1 when a is newer, -1 when b is, and 0 when they rank the same, as two unreadable texts
// do.
int Updater::compareVersions(const QString &a, const QString &b)
{
    const auto left = parseVersion(a);
    const auto right = parseVersion(b);
    // Something that is no version never counts as newer.
    if (!left || !right)
        return left ? 1 : (right ? -1 : 0);
    const qsizetype n = std::max(left->numbers.size(), right->numbers.size());
    // Parts compare as numbers and a missing part counts as zero: 1.10 is above 1.9, and 1.2
    // equals 1.2.0.
    for (qsizetype i = 0; i < n; ++i) {
        const qulonglong x = i < left->numbers.size() ? left->numbers[i] : 0;
        const qulonglong y = i < right->numbers.size() ? right->numbers[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (left->preRelease == right->preRelease)
        return 0;
    // With equal numbers the finished version is above its pre-release: 2.0 is newer than 2.0-rc1.
    if (left->preRelease.isEmpty())
        return 1;
    if (right->preRelease.isEmpty())
        return -1;
    return left->preRelease < right->preRelease ? -1 : 1;
}

std::expected<UpdateItem, UpdaterError> Updater::parseFeed(const QByteArray &bytes)
{
    const auto invalid = [](const QString &why) {
        return std::unexpected(UpdaterError{UpdaterError::Code::invalidFeed, why});
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return invalid(parseError.errorString());
    if (!document.isObject())
        return invalid(QObject::tr("the feed is not a JSON object"));
    const QJsonObject object = document.object();
    // A field that is missing or not text reads as empty text, which the test below rejects. Only
    // the title may be absent.
    const QString version = object.value(QLatin1String("version")).toString();
    if (!parseVersion(version))
        return invalid(QObject::tr("the version \u201C%1\u201D is not a version number").arg(version));
    const QString page = object.value(QLatin1String("releasePage")).toString();
    const QUrl releasePage(page, QUrl::StrictMode);
    if (!isWebAddress(releasePage))
        return invalid(QObject::tr("the release page \u201C%1\u201D is not a web address").arg(page));
    return UpdateItem{version.trimmed(), releasePage, object.value(QLatin1String("title")).toString()};
}

// The updater takes the driver's pointer from the member, since the parameter has been moved from
// by then; m_userDriver must therefore be declared before m_updater.
StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate *updaterDelegate,
                                                     std::unique_ptr<UpdaterUserDriver> userDriver,
                                                     UpdaterConfiguration configuration, QObject *parent)
    : QObject(parent), m_userDriver(std::move(userDriver)),
      m_updater(new Updater(std::move(configuration), updaterDelegate, m_userDriver.get(), this))
{
    if (startingUpdater)
        // Without a usable feed the updater stays stopped and offers no check.
        (void)m_updater->start();
}

// Left to its parent, the updater would be deleted in the QObject destructor, after the member
// m_userDriver had gone.
StandardUpdaterController::~StandardUpdaterController()
{
    // The updater refers to the user driver; it goes first.
    delete m_updater;
}

void StandardUpdaterController::checkForUpdates(QObject *)
{
    m_updater->checkForUpdates();
}

} // namespace quillmere
