#pragma once

// The "Install Lightroom Plug-in" window: prepares the plug-in files through
// the installer, then guides the user through adding them in Lightroom
// Classic's Plug-in Manager. It writes nothing until "Install Plug-in
// Files" is pressed and changes nothing in Lightroom or in any photograph.

#include "design/QMCanvas.h"
#include "handoff/LightroomPluginInstaller.h"

#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class ActivityIndicatorView;
class LightroomLauncher;
class QMLinkButton;
class QMProminentButton;

// The system actions the window reaches for, replaceable by tests.
struct LightroomPluginSetupServices {
    // Never null.
    LightroomLauncher *launcher = nullptr;
    // Shows an item selected in the file manager.
    std::function<void(const std::filesystem::path &)> reveal;
    // Puts plain text on the clipboard; whether it was taken.
    std::function<bool(const QString &)> copyText;
    std::function<void(const QUrl &)> openLink;

    // The system's launcher, file manager, clipboard and browser.
    static LightroomPluginSetupServices defaults();
};

class LightroomPluginSetupView : public QMCanvas {
    Q_OBJECT
public:
    static constexpr char windowID[] = "lightroom-plugin-setup";
    static constexpr QSize defaultWindowSize{720, 690};
    static constexpr QSize minimumContentSize{660, 560};

    // Without arguments: the package shipped with the program, copies below
    // the user's Application Support folder, the system's actions.
    explicit LightroomPluginSetupView(
        std::optional<std::filesystem::path> sourcePath = LightroomPluginInstaller::bundledPackage(),
        std::optional<std::filesystem::path> applicationSupport = std::nullopt,
        LightroomPluginSetupServices services = LightroomPluginSetupServices::defaults(), QWidget *parent = nullptr);

    // A new window of this content, titled and sized, not yet shown.
    static LightroomPluginSetupView *makeWindow();

    LightroomPluginInstaller &installer() const { return *m_installer; }
    bool copiedPath() const { return m_copiedPath; }
    const std::optional<QString> &launchError() const { return m_launchError; }
    // The last preparation started by the window, for tests to wait on.
    QFuture<void> lastPreparation() const { return m_preparation; }

    // The window's operations.
    void install();
    void checkAgain();
    void revealPreparedPlugin(const std::filesystem::path &plugin);
    void copyFolderPath(const std::filesystem::path &plugin);
    void revealInstallationFolder();
    void openLightroomClassic();

    // Parts, for tests.
    QMProminentButton *installButton() const { return m_installButton; }
    QWidget *readyBlock() const { return m_readyBlock; }
    QLabel *preparedPathLabel() const { return m_pathLabel; }
    QPushButton *revealButton() const { return m_revealButton; }
    QPushButton *copyButton() const { return m_copyButton; }
    QWidget *progressRow() const { return m_progressRow; }
    QWidget *errorBlock() const { return m_errorBlock; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QPushButton *checkAgainButton() const { return m_checkAgainButton; }
    QPushButton *showFolderButton() const { return m_showFolderButton; }
    QPushButton *openLightroomButton() const { return m_openLightroomButton; }
    QLabel *launchErrorLabel() const { return m_launchErrorLabel; }
    QMLinkButton *guideLink() const { return m_guideLink; }
    QPushButton *doneButton() const { return m_doneButton; }

protected:
    void showEvent(QShowEvent *event) override;
    // Return is the window's default action, Done, while it is enabled.
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *buildStepOne(QWidget *parent);
    QWidget *buildStepTwo(QWidget *parent);
    QWidget *buildStepThree(QWidget *parent);
    void refresh();

    LightroomPluginInstaller *m_installer;
    LightroomPluginSetupServices m_services;
    bool m_copiedPath = false;
    std::optional<QString> m_launchError;
    std::optional<std::filesystem::path> m_shownPath;
    QFuture<void> m_preparation;

    QMProminentButton *m_installButton = nullptr;
    QWidget *m_readyBlock = nullptr;
    QLabel *m_pathLabel = nullptr;
    QPushButton *m_revealButton = nullptr;
    QPushButton *m_copyButton = nullptr;
    QWidget *m_progressRow = nullptr;
    ActivityIndicatorView *m_progress = nullptr;
    QWidget *m_errorBlock = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_checkAgainButton = nullptr;
    QPushButton *m_showFolderButton = nullptr;
    QPushButton *m_openLightroomButton = nullptr;
    QLabel *m_launchErrorLabel = nullptr;
    QMLinkButton *m_guideLink = nullptr;
    QPushButton *m_doneButton = nullptr;
};

} // namespace quillmere
