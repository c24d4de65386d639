#include "platform/SystemAppearance.h"

#include "fixtures/QtApplication.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QEventLoop>
#include <QTimer>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

using namespace quillmere;
using ColorScheme = SystemAppearance::ColorScheme;

namespace {

QVariant wrapped(const QVariant &value, int depth)
{
    QVariant v = value;
    for (int i = 0; i < depth; ++i)
        v = QVariant::fromValue(QDBusVariant(v));
    return v;
}

TEST(SystemAppearanceTest, PortalValuesMapToSchemeAndContrast)
{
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
            EXPECT_EQ(SystemAppearance::colorSchemeFromPortalValue(wrapped(c.value, depth)),
                      c.scheme);
            EXPECT_EQ(SystemAppearance::increasedContrastFromPortalValue(wrapped(c.value, depth)),
                      c.contrast);
        }
    }
}

TEST(SystemAppearanceTest, NoSessionBusMeansLight)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    quillmere::testing::coreApplication();
    EXPECT_EQ(SystemAppearance::colorScheme(), ColorScheme::light);
    EXPECT_FALSE(SystemAppearance::increasedContrast());
    SystemAppearance watcher; // connecting without a bus does nothing
}

// A settings portal of our own on a private bus, answering from its own
// thread so the application's blocking call gets through.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    QVariant colorScheme;
    QVariant contrast;

public Q_SLOTS:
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
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                 QStringLiteral("--print-address=1")});
        if (!m_process.waitForStarted(5000))
            return;
        QByteArray line;
        while (!line.contains('\n') && m_process.waitForReadyRead(5000))
            line += m_process.readAllStandardOutput();
        address = QString::fromUtf8(line).trimmed();
    }
    ~PrivateBus()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString address;

private:
    QProcess m_process;
};

TEST(SystemAppearanceTest, FollowsThePortalWhereItAnswers)
{
    quillmere::testing::coreApplication();
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon on this machine";
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());

    QThread portalThread;
    portalThread.start();
    auto *portal = new FakePortal;
    portal->colorScheme = QVariant(uint(1));
    portal->contrast = QVariant(uint(1));
    portal->moveToThread(&portalThread);
    QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("portal"));
    ASSERT_TRUE(portalBus.isConnected());
    ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                         QDBusConnection::ExportAllSlots));

    EXPECT_EQ(SystemAppearance::colorScheme(), ColorScheme::dark);
    EXPECT_TRUE(SystemAppearance::increasedContrast());

    // A live change from the desktop reaches the watcher.
    SystemAppearance watcher;
    QList<ColorScheme> schemes;
    QEventLoop loop;
    QObject::connect(&watcher, &SystemAppearance::colorSchemeChanged, &loop,
                     [&](ColorScheme scheme) {
                         schemes << scheme;
                         loop.quit();
                     });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant(uint(2))));
    // Let the match rule reach the bus before the signal is sent.
    QThread::msleep(100);
    ASSERT_TRUE(portalBus.send(signal));
    loop.exec();
    ASSERT_EQ(schemes.size(), 1);
    EXPECT_EQ(schemes.first(), ColorScheme::light);

    portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    // Deleted by its own thread as that thread winds down.
    portal->deleteLater();
    portalThread.quit();
    portalThread.wait();
}

} // namespace

#include "SystemAppearanceTests.moc"
