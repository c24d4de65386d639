/*
 * Tests how the colour scheme and contrast are read from the desktop's settings portal, first as
 * plain value mapping and then over D-Bus. The live test starts a private bus, serves a fake
 * portal on it from a second thread and connects twice, once as the portal and once as the
 * application. The portal must have its name and object registered before the application side
 * asks, and the watcher must be listening before the change signal is sent.
 */
#include "platform/SystemAppearance.h"

#include "fixtures/QtApplication.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

using namespace quillmere;
using ColorScheme = SystemAppearance::ColorScheme;

namespace {

// Depth 0 gives the bare value, 1 a variant around it and 2 a variant within a variant, which is
// the form FakePortal answers in.
QVariant wrapped(const QVariant &value, int depth)
{
    QVariant v = value;
    for (int i = 0; i < depth; ++i)
        v = QVariant::fromValue(QDBusVariant(v));
    return v;
}

TEST(SystemAppearanceTest, PortalValuesMapToSchemeAndContrast)
{
    // The integer 1, signed or unsigned, means dark and increased contrast. The other values here,
    // even the string "1" and true, fall back to light and normal contrast, so an odd answer has
    // the same effect as no answer.
    struct Case {
        QVariant value;
        ColorScheme scheme;
        bool contrast;
    } cases[] = {
        {QVariant(uint(1)), ColorScheme::dark, true},
        {QVariant(uint(0)), ColorScheme::light, false},
        {QVariant(uint(2)), ColorScheme::light, false},
        {QVariant(int(1)), ColorScheme::dark, true},
        {QVariant(QStringLiteral("1")), ColorScheme::light, false},
        {QVariant(QStringLiteral("prefer-dark")), ColorScheme::light, false},
        {QVariant(true), ColorScheme::light, false},
        {QVariant(-1), ColorScheme::light, false},
        {QVariant(), ColorScheme::light, false},
    };
    for (const auto &c : cases) {
        for (int depth : {0, 1, 2}) {
            SCOPED_TRACE(c.value.toString().toStdString() + " depth " + std::to_string(depth));
            EXPECT_EQ(SystemAppearance::colorSchemeFromPortalValue(wrapped(c.value, depth)), c.scheme);
            EXPECT_EQ(SystemAppearance::increasedContrastFromPortalValue(wrapped(c.value, depth)), c.contrast);
        }
    }
}

// A connection of the test's own, closed again when it ends. The tests
// never touch the session bus: Qt connects it once per process, so a test
// that pointed it somewhere would decide it for every later test.
class TestBusConnection {
public:
    // Qt keeps connections by name and hands back the existing one when a name is already in use,
    // so connections that live at the same time need different names.
    TestBusConnection(const QString &address, const QString &name)
        : m_name(name), connection(QDBusConnection::connectToBus(address, name))
    {
    }
    // This takes the name off Qt's list. The link itself closes when the last QDBusConnection that
    // refers to it goes, which is the member destroyed right after this body.
    ~TestBusConnection() { QDBusConnection::disconnectFromBus(m_name); }
    // A copy would disconnect the same name a second time.
    TestBusConnection(const TestBusConnection &) = delete;
    TestBusConnection &operator=(const TestBusConnection &) = delete;

private:
    QString m_name;

public:
    QDBusConnection connection;
};

TEST(SystemAppearanceTest, NoBusMeansLight)
{
    quillmere::testing::coreApplication();
    TestBusConnection bus(QStringLiteral("unix:path=/nonexistent/quillmere-test-bus"),
                          QStringLiteral("quillmere-test-no-bus"));
    ASSERT_FALSE(bus.connection.isConnected());
    EXPECT_EQ(SystemAppearance::colorScheme(bus.connection), ColorScheme::light);
    EXPECT_FALSE(SystemAppearance::increasedContrast(bus.connection));
    SystemAppearance watcher(bus.connection); // connecting without a bus does nothing
}

// A settings portal of our own on a private bus, answering from its own
// thread so the application's blocking call gets through.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Both values are set before the object moves to its own thread, where Read uses them without
    // a lock. One left invalid is answered as 0.
    QVariant colorScheme;
    QVariant contrast;

public Q_SLOTS:
    // Runs on the portal's thread for each call from the bus. An unknown group or key, or an unset
    // value, becomes an unsigned 0, since D-Bus can't carry an invalid QVariant. The answer is
    // wrapped twice, so the application has to unwrap two layers to reach the number.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        QVariant inner;
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            inner = colorScheme;
        else if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("contrast"))
            inner = contrast;
        if (!inner.isValid())
            inner = QVariant(uint(0));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(inner)));
    }
};

class PrivateBus {
public:
    // The address stays empty when the daemon is not installed, doesn't start or prints nothing in
    // time, and the test then skips itself. With --nofork the daemon stays this QProcess's own
    // child, so the destructor can stop it.
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        m_process.start(daemon,
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_process.waitForStarted(5000))
            return;
        QByteArray line;
        // The address may arrive in pieces, so output is gathered up to the newline. The wait
        // gives false after five silent seconds or when the daemon exits, which also ends the
        // loop.
        while (!line.contains('\n') && m_process.waitForReadyRead(5000))
            line += m_process.readAllStandardOutput();
        address = QString::fromUtf8(line).trimmed();
    }
    ~PrivateBus()
    {
        m_process.terminate();
        // A daemon that has not gone after three seconds is killed, and the second wait collects
        // it before the QProcess is destroyed.
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString address;

private:
    QProcess m_process;
};

// The portal's thread, stopped however the test ends.
class PortalThread {
public:
    PortalThread() { thread.start(); }
    ~PortalThread()
    {
        // quit ends the event loop and wait holds until the thread is done, including the deletion
        // tied to its finished signal. Destroying a QThread that still runs would abort the
        // program.
        thread.quit();
        thread.wait();
    }
    QThread thread;
};

TEST(SystemAppearanceTest, FollowsThePortalWhereItAnswers)
{
    quillmere::testing::coreApplication();
    // Locals go in reverse order: the watcher and the connections first, then the portal's thread,
    // and the daemon last, so the bus outlives its users.
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon on this machine";

    PortalThread portalThread;
    // It has no parent because Qt refuses to move an object with a parent to another thread; the
    // deleteLater connection below takes over its ownership.
    auto *portal = new FakePortal;
    portal->colorScheme = QVariant(uint(1));
    portal->contrast = QVariant(uint(1));
    portal->moveToThread(&portalThread.thread);
    // Deleted by its own thread as that thread winds down.
    QObject::connect(&portalThread.thread, &QThread::finished, portal, &QObject::deleteLater);
    TestBusConnection portalBus(bus.address, QStringLiteral("quillmere-test-portal"));
    ASSERT_TRUE(portalBus.connection.isConnected());
    ASSERT_TRUE(portalBus.connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(portalBus.connection.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                                    QDBusConnection::ExportAllSlots));

    TestBusConnection appBus(bus.address, QStringLiteral("quillmere-test-app"));
    ASSERT_TRUE(appBus.connection.isConnected());
    EXPECT_EQ(SystemAppearance::colorScheme(appBus.connection), ColorScheme::dark);
    EXPECT_TRUE(SystemAppearance::increasedContrast(appBus.connection));

    // A live change from the desktop reaches the watcher.
    QList<ColorScheme> schemes;
    SystemAppearance watcher(appBus.connection);
    QObject::connect(&watcher, &SystemAppearance::colorSchemeChanged, [&](ColorScheme scheme) { schemes << scheme; });
    // The watcher's match rule went to the bus on its connection; the bus
    // answers in order, so once it has answered a call sent after the rule,
    // the rule is in place and the signal below is routed to it.
    const QDBusMessage pong = appBus.connection.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    ASSERT_EQ(pong.type(), QDBusMessage::ReplyMessage) << pong.errorMessage().toStdString();
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                   QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    // The arguments are group, key and new value, with the value in one variant layer where Read
    // uses two. It goes from 1 to 2, dark to light, so it differs from what the portal answered
    // before.
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant(uint(2))));
    ASSERT_TRUE(portalBus.connection.send(signal));
    // Waiting through the event loop matters, because the signal is delivered to the watcher as an
    // event on this thread.
    ASSERT_TRUE(quillmere::testing::waitUntil([&] { return !schemes.isEmpty(); }, 5000));
    ASSERT_EQ(schemes.size(), 1);
    EXPECT_EQ(schemes.first(), ColorScheme::light);

    // The registration is withdrawn while the portal still exists; its thread deletes it later,
    // during teardown.
    portalBus.connection.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
}

} // namespace

#include "SystemAppearanceTests.moc"
