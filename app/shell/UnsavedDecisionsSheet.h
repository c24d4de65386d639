#pragma once

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;

namespace quillmere {

class AppDatabase;
class AppState;

// Asked when the photographer closes the project or quits while ratings or
// flags are not yet in the catalogue: it says how many, waits while they
// are being saved and goes by itself once they are, or lets the
// photographer try refused ones again, give them up (its button says how
// many are lost) or stay. Accepted once nothing is left unsaved or the
// photographer gave up; rejected when they chose to stay. Window-modal.
class UnsavedDecisionsSheet : public QDialog {
    Q_OBJECT
public:
    enum class Purpose { closeProject, quit };

    // Whether the open catalogue has decisions not yet saved.
    static bool isNeeded(const AppState &app);

    UnsavedDecisionsSheet(AppState &app, Purpose purpose, QWidget *parent = nullptr);
    ~UnsavedDecisionsSheet() override;

    bool gaveUp() const { return m_gaveUp; }

    // Parts, for the tests.
    QLabel *heading() const { return m_heading; }
    QLabel *message() const { return m_message; }
    QPushButton *giveUpButton() const { return m_giveUp; }
    QPushButton *tryAgainButton() const { return m_tryAgain; }
    QPushButton *stayButton() const { return m_stay; }

private:
    void refresh();

    AppState &m_app;
    Purpose m_purpose;
    // The catalogue the decisions are for: the one open when asked.
    std::weak_ptr<AppDatabase> m_catalogue;
    bool m_gaveUp = false;
    QLabel *m_heading = nullptr;
    QLabel *m_message = nullptr;
    QPushButton *m_tryAgain = nullptr;
    QPushButton *m_stay = nullptr;
    QPushButton *m_giveUp = nullptr;
};

} // namespace quillmere
