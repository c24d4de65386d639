#pragma once

#include <QString>
#include <QUrl>

namespace quillmere {

// The maker's web pages, on the host this build was configured with (the
// privacy policy's address lives with the application state).
// Support and feedback: https://<host>/support.
const QUrl &supportURL();
// The host updates come from, as the Updates tab names it.
QString downloadDomain();

} // namespace quillmere
