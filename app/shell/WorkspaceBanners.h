#pragma once

#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace quillmere {

// The strips the workspace shows above the step's page.

// The shoot's folder cannot be reached: what to do, the folder's path when
// known, and a Reconnect button that calls `reconnect`.
QWidget *makeOfflineBanner(const std::filesystem::path *root, std::function<void()> reconnect, QWidget *parent);

// The notice the opening left, with a button that calls `dismiss`.
QWidget *makeOpenNoticeBanner(const QString &notice, std::function<void()> dismiss, QWidget *parent);

} // namespace quillmere
