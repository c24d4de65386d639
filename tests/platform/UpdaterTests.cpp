/*
 * Follows the updater from feed to release page: comparing versions, parsing a feed, judging feed
 * addresses, then whole checks against a local HTTP server or a feed file. A check needs a
 * successful start; it asks the delegate first, then fetches the feed, and its result goes to the
 * user driver and out through checkFinished. The driver and delegate here record what reaches
 * them, so a test can tell a silent failure from a reported one and see how far a check got.
 */
#include "platform/Updater.h"

#include "fixtures/LocalHTTPServer.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace quillmere;
using quillmere::testing::LocalHTTPServer;
using quillmere::testing::TempDir;

namespace {

// Plays the user and keeps what it is shown. An offered update is answered before showUpdateFound
// returns, so the updater gets its reply while still inside its own call.
struct RecordingDriver : UpdaterUserDriver {
    std::vector<UpdateItem> found;
    int upToDate = 0;
    std::vector<UpdaterError> errors;
    // True accepts the offer to open the release page.
    bool answerOpen = false;

    void showUpdateFound(const UpdateItem &item, const QString &, std::function<void(bool)> reply) override
    {
        found.push_back(item);
        reply(answerOpen);
    }
    void showUpToDate(const QString &) override { ++upToDate; }
    void showUpdaterError(const UpdaterError &error) override { errors.push_back(error); }
};

struct FixedDelegate : UpdaterDelegate {
    // When empty, the check may go ahead; when set, it is handed back as the reason for refusal.
    // The count goes up in both cases.
    std::optional<UpdaterError> refusal;
    int asked = 0;
    std::expected<void, UpdaterError> mayPerformUpdateCheck(Updater &) override
    {
        ++asked;
        if (refusal)
            return std::unexpected(*refusal);
        return {};
    }
    bool shouldPostponeRelaunch(Updater &, const UpdateItem &, std::function<void()>) override { return false; }
};

// The text is joined without JSON escaping, so a version or page with a quote or backslash would
// break the feed.
QByteArray feed(const char *version, const char *page = "https://quillmere.app/releases/x")
{
    return QByteArray("{\"version\": \"") + version + "\", \"releasePage\": \"" + page
        + "\", \"title\": \"Quillmere\"}";
}

class UpdaterTest : public ::testing::Test {
protected:
    // The application object exists before the server member is made.
    struct Application {
        Application() { quillmere::testing::coreApplication(); }
    } application;

    // Configurations made within one test name the same settings file, so a second Updater sees
    // what the first stored. The file lies in the test's own directory, so nothing carries over to
    // another test. Feeds are measured against version 1.2.0.
    UpdaterConfiguration configuration(const QUrl &feedURL) const
    {
        UpdaterConfiguration c;
        c.feedURL = feedURL;
        c.currentVersion = QStringLiteral("1.2.0");
        c.settingsFile = QString::fromStdString((dir / "updater.ini").string());
        return c;
    }

    // Runs a check to its end.
    std::optional<UpdateCheckOutcome> check(Updater &updater, bool userInitiated = true)
    {
        // The connection is made before the check starts, so an outcome emitted during the call
        // itself is caught too. It stays empty if nothing finishes within ten seconds, so callers
        // test it before reading from it.
        std::optional<UpdateCheckOutcome> outcome;
        auto connection =
            QObject::connect(&updater, &Updater::checkFinished, [&](const UpdateCheckOutcome &o) { outcome = o; });
        if (userInitiated)
            updater.checkForUpdates();
        else
            updater.checkForUpdatesInBackground();
        QDeadlineTimer deadline(10000);
        // Replies and signals reach this thread through its event loop, which no one else runs
        // here, so it is turned by hand in slices of up to 20 ms.
        while (!outcome && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The lambda refers to the local outcome, while the updater lives on and may run more
        // checks; left connected, the next one would write to a variable that is gone.
        QObject::disconnect(connection);
        return outcome;
    }

    TempDir dir;
    LocalHTTPServer server;
    // The updaters are locals of the test bodies, so they are destroyed before the driver and
    // delegate whose addresses they were given.
    RecordingDriver driver;
    FixedDelegate delegate;
};

TEST(UpdaterVersions, CompareNumericallyWithPreReleasesFirst)
{
    // Parts compare as numbers, so 1.10.0 is above 1.9.9, and missing parts count as 0, so 1.2
    // equals 1.2.0. A leading v and anything after a plus sign don't count. A pre-release comes
    // before its release, and text that is no version ranks below 0.0.1.
    struct Case {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {
        {"1.2.0", "1.2.0", 0},
        {"1.2", "1.2.0", 0},
        {"1.10.0", "1.9.9", 1},
        {"2.0", "10.0", -1},
        {"1.2.1", "1.2", 1},
        {"1.3.0-beta1", "1.3.0", -1},
        {"1.3.0-beta2", "1.3.0-beta1", 1},
        {"v1.4", "1.3.9", 1},
        {"1.2.0+build7", "1.2.0", 0},
        {"garbage", "0.0.1", -1},
        {"1.0", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int result = Updater::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        // Only the sign is compared: the subtraction turns any positive result into 1 and any
        // negative one into -1. The swapped call must give the opposite sign, or the order would
        // depend on which version is passed first.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        const int reverse = Updater::compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a));
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
}

TEST(UpdaterFeed, OnlyAVersionWithAWebReleasePageIsUsable)
{
    const auto item = Updater::parseFeed(feed("2.0.1"));
    ASSERT_TRUE(item.has_value()) << item.error().message().toStdString();
    EXPECT_EQ(item->version, QStringLiteral("2.0.1"));
    EXPECT_EQ(item->releasePage, QUrl(QStringLiteral("https://quillmere.app/releases/x")));

    // Each entry breaks a rule: the bytes are not a JSON object, the version is missing, not a
    // string or not numeric, or the page is missing, relative or not a web address. All of them
    // end in the same error code.
    const QByteArray bad[] = {
        "",
        "not json",
        "[1, 2]",
        "{\"releasePage\": \"https://quillmere.app\"}",
        "{\"version\": 3, \"releasePage\": \"https://quillmere.app\"}",
        feed("one.two"),
        feed("2.0", "javascript:alert(1)"),
        feed("2.0", "file:///etc/passwd"),
        feed("2.0", "/relative/page"),
        "{\"version\": \"2.0\"}",
    };
    for (const QByteArray &bytes : bad) {
        SCOPED_TRACE(bytes.toStdString());
        const auto parsed = Updater::parseFeed(bytes);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().code, UpdaterError::Code::invalidFeed);
    }
}

TEST(UpdaterFeed, OnlySecureOrLocalFeedsAreAsked)
{
    struct Case {
        const char *url;
        bool acceptable;
    } cases[] = {
        {"https://updates.quillmere.app/feed.json", true},
        {"http://127.0.0.1:8080/feed.json", true},
        {"http://localhost/feed.json", true},
        {"http://[::1]/feed.json", true},
        {"file:///srv/feed.json", true},
        {"http://updates.quillmere.app/feed.json", false},
        {"http://192.168.1.10/feed.json", false},
        {"ftp://updates.quillmere.app/feed.json", false},
        {"https:///feed.json", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Updater::isAcceptableFeedURL(QUrl(QString::fromLatin1(c.url))), c.acceptable) << c.url;
}

TEST_F(UpdaterTest, StartFailsWithoutAFeedOrWithAnInsecureOne)
{
    // An empty address and an unacceptable one are told apart by their error codes, and both leave
    // the updater unstarted.
    Updater none(configuration(QUrl()), &delegate, &driver);
    const auto noFeed = none.start();
    ASSERT_FALSE(noFeed.has_value());
    EXPECT_EQ(noFeed.error().code, UpdaterError::Code::noFeedConfigured);
    EXPECT_FALSE(none.canCheckForUpdates());

    Updater insecure(configuration(QUrl(QStringLiteral("http://updates.example.com/feed.json"))), &delegate, &driver);
    const auto refused = insecure.start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, UpdaterError::Code::insecureFeed);
    EXPECT_FALSE(insecure.isStarted());
    // Not started: a check asks nobody.
    insecure.checkForUpdates();
    EXPECT_EQ(delegate.asked, 0);
}

TEST_F(UpdaterTest, ANewerVersionOnTheLocalFeedIsReportedAndItsPageOffered)
{
    ASSERT_TRUE(server.isListening());
    server.respond(200, feed("1.3.0", "https://quillmere.app/releases/1.3.0"));
    Updater updater(configuration(server.url()), &delegate, &driver);
    std::vector<QUrl> opened;
    // The opener records the page in place of showing it, and its true reports that the page was
    // opened.
    updater.setURLOpener([&](const QUrl &url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_FALSE(updater.lastUpdateCheckDate().has_value());
    ASSERT_TRUE(updater.start().has_value());
    EXPECT_TRUE(updater.canCheckForUpdates());

    driver.answerOpen = true;
    // One second of slack keeps the comparison below valid even if the stored date has lost its
    // milliseconds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const auto outcome = check(updater);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->error.has_value());
    ASSERT_TRUE(outcome->update.has_value());
    EXPECT_EQ(outcome->update->version, QStringLiteral("1.3.0"));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(delegate.asked, 1);
    ASSERT_EQ(driver.found.size(), 1u);
    // The page is opened because the driver answered true; the address comes from the feed.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://quillmere.app/releases/1.3.0")));
    ASSERT_TRUE(updater.lastUpdateCheckDate().has_value());
    EXPECT_GE(*updater.lastUpdateCheckDate(), before);
    EXPECT_TRUE(updater.canCheckForUpdates());
}

TEST_F(UpdaterTest, TheSameOrAnOlderVersionIsUpToDate)
{
    Updater updater(configuration(server.url()), &delegate, &driver);
    ASSERT_TRUE(updater.start().has_value());
    // 1.2.0-rc1 ranks below the running 1.2.0, so it is not offered. One updater makes all three
    // checks in turn, which brings the up-to-date count to 3.
    for (const char *version : {"1.2.0", "1.1.9", "1.2.0-rc1"}) {
        SCOPED_TRACE(version);
        server.respond(200, feed(version));
        const auto outcome = check(updater);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->update.has_value());
        EXPECT_FALSE(outcome->error.has_value());
    }
    EXPECT_EQ(driver.upToDate, 3);
    EXPECT_TRUE(driver.found.empty());
}

TEST_F(UpdaterTest, AFeedFileIsReadToo)
{
    // The file takes the server's place as the source, and the outcome has the same form as for a
    // feed over HTTP.
    quillmere::testing::writeFile(dir / "feed.json", feed("7.0").toStdString());
    Updater updater(configuration(QUrl::fromLocalFile(QString::fromStdString((dir / "feed.json").string()))), &delegate,
                    &driver);
    ASSERT_TRUE(updater.start().has_value());
    const auto outcome = check(updater);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->update.has_value()) << (outcome->error ? outcome->error->message().toStdString() : "");
    EXPECT_EQ(outcome->update->version, QStringLiteral("7.0"));
}

TEST_F(UpdaterTest, FailedChecksAreReportedToTheUserOnlyWhenTheyAsked)
{
    Updater updater(configuration(server.url()), &delegate, &driver);
    ASSERT_TRUE(updater.start().has_value());
    // The cases fail at different stages: the server's status, the content and the size. A body of
    // spaces would not parse either, so feedTooLarge shows that the size is judged before the
    // content.
    struct Case {
        int status;
        QByteArray body;
        UpdaterError::Code code;
    } cases[] = {
        {404, "missing", UpdaterError::Code::feedUnreachable},
        {200, "<html>not a feed</html>", UpdaterError::Code::invalidFeed},
        {200, QByteArray(Updater::feedByteLimit + 10, ' '), UpdaterError::Code::feedTooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        server.respond(c.status, c.body);
        // Cleared once per case and not between the two checks: the user's own check must bring
        // the count to 1, and the background check must leave it there, although its outcome
        // carries the same error.
        driver.errors.clear();
        const auto asked = check(updater, true);
        ASSERT_TRUE(asked && asked->error);
        EXPECT_EQ(asked->error->code, c.code);
        EXPECT_FALSE(asked->error->message().isEmpty());
        ASSERT_EQ(driver.errors.size(), 1u);

        const auto background = check(updater, false);
        ASSERT_TRUE(background && background->error);
        EXPECT_EQ(background->error->code, c.code);
        EXPECT_EQ(driver.errors.size(), 1u);
    }
}

TEST_F(UpdaterTest, ARefusedCheckAsksNoServer)
{
    // The domain, number and text belong to the delegate and have to come through the updater
    // unchanged.
    delegate.refusal = UpdaterError::refused(QStringLiteral("com.example"), 7, QStringLiteral("Not now."));
    server.respond(200, feed("9.0"));
    Updater updater(configuration(server.url()), &delegate, &driver);
    ASSERT_TRUE(updater.start().has_value());
    const auto outcome = check(updater, true);
    ASSERT_TRUE(outcome && outcome->error);
    EXPECT_EQ(outcome->error->code, UpdaterError::Code::checkRefused);
    EXPECT_EQ(outcome->error->domain, QStringLiteral("com.example"));
    EXPECT_EQ(outcome->error->domainCode, 7);
    EXPECT_EQ(outcome->error->message(), QStringLiteral("Not now."));
    // No request was made although a newer version was waiting, so the delegate is asked before
    // the network is used.
    EXPECT_EQ(server.requestCount(), 0);
    // A refused check doesn't count as one made, so no date is stored.
    EXPECT_FALSE(updater.lastUpdateCheckDate().has_value());
    ASSERT_EQ(driver.errors.size(), 1u);
}

TEST_F(UpdaterTest, TheAutomaticCheckSettingIsStoredAndReported)
{
    Updater updater(configuration(server.url()), &delegate, &driver);
    // The setting is off in a new settings file and can be read and changed without starting the
    // updater.
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    std::vector<bool> reported;
    QObject::connect(&updater, &Updater::automaticallyChecksForUpdatesChanged,
                     [&](bool on) { reported.push_back(on); });
    updater.setAutomaticallyChecksForUpdates(true);
    // Setting the same value again is not reported, so only one entry is expected.
    updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(reported, std::vector<bool>{true});
    {
        // QSettings objects for the same file within one process share their values, so the new
        // value can be read here even before it is written to disk.
        QSettings stored(configuration(server.url()).settingsFile, QSettings::IniFormat);
        EXPECT_EQ(stored.value(QLatin1String(Updater::automaticChecksKey)).toString(), QStringLiteral("true"));
    }
    // The first updater is still alive, so the second gets the value from the settings and not
    // from a member of its own.
    Updater again(configuration(server.url()), &delegate, &driver);
    EXPECT_TRUE(again.automaticallyChecksForUpdates());
}

TEST_F(UpdaterTest, OnlyWebReleasePagesAreOpened)
{
    Updater updater(configuration(server.url()), &delegate, &driver);
    int opened = 0;
    updater.setURLOpener([&](const QUrl &) {
        ++opened;
        return true;
    });
    // These items are built directly and have not been through parseFeed, so the page's scheme
    // must be checked again at the moment of opening. The file and smb pages are turned away
    // before the opener is called, which leaves its count at 1.
    EXPECT_FALSE(updater.openReleasePage({QStringLiteral("2.0"), QUrl(QStringLiteral("file:///bin/sh")), {}}));
    EXPECT_FALSE(updater.openReleasePage({QStringLiteral("2.0"), QUrl(QStringLiteral("smb://host/x")), {}}));
    EXPECT_TRUE(updater.openReleasePage({QStringLiteral("2.0"), QUrl(QStringLiteral("https://quillmere.app/r")), {}}));
    EXPECT_EQ(opened, 1);
}

} // namespace
