#include "platform/SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere::SleepInhibitor {

namespace {
// A login manager that does not answer quickly is treated as absent, so a
// caller on the user-interface thread is never held up for long.
constexpr int callTimeoutMs = 2000;
} // namespace

std::expected<FileDescriptor, QString> inhibit(const QString &who, const QString &why)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::unexpected(QStringLiteral("The system message bus is not available."));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << who << why << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::unexpected(reply.errorMessage().isEmpty() ? QStringLiteral("The login manager did not answer.")
                                                              : reply.errorMessage());
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid())
        return std::unexpected(QStringLiteral("The login manager gave no inhibitor lock."));
    // The message keeps its own copy; ours must outlive it.
    const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(QStringLiteral("The inhibitor lock could not be kept."));
    return FileDescriptor(fd);
}

} // namespace quillmere::SleepInhibitor
