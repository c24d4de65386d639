#pragma once

#include "platform/FileDescriptor.h"

#include <QString>

#include <expected>

namespace quillmere {

// Keeps the machine from idle sleep through the login manager
// (org.freedesktop.login1.Manager.Inhibit with "idle:sleep" in "block" mode).
// The inhibition lasts as long as the returned descriptor stays open.
namespace SleepInhibitor {

// The login manager's answer, or why there is none (no system bus, no login
// manager, or a refusal), as one sentence.
[[nodiscard]] std::expected<FileDescriptor, QString> inhibit(const QString &who, const QString &why);

} // namespace SleepInhibitor

} // namespace quillmere
