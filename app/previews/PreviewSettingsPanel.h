#pragma once

#include "catalogue/ProjectRecord.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace quillmere {

class PreviewPageHost;
class QMSwitch;

// The preview settings of the shoot on the Generate page: the two fixed
// tiers and the JPEG quality as stored, the native-preview switch and its
// long-edge cap, and the keep-awake switch. The native changes go to the
// page's save actions; the keep-awake switch sets the host's preference.
class PreviewSettingsPanel : public QWidget {
public:
    PreviewSettingsPanel(PreviewPageHost &host, std::function<void(bool)> saveNativeEnabled,
                         std::function<void(qint64)> saveNativeLongEdge, QWidget *parent = nullptr);

    // Shows the stored settings of `project` (none without a shoot); `locked`
    // disables the native controls.
    void showStored(const std::optional<ProjectRecord> &project, bool locked);

    QMSwitch *nativeSwitch() const { return m_nativeSwitch; }
    QComboBox *picker() const { return m_picker; }
    QMSwitch *awakeSwitch() const { return m_awakeSwitch; }

private:
    PreviewPageHost &m_host;
    std::function<void(bool)> m_saveNativeEnabled;
    std::function<void(qint64)> m_saveNativeLongEdge;
    QVBoxLayout *m_column;
    QWidget *m_cardsHolder;
    QVBoxLayout *m_cardsLayout;
    bool m_cardsBuilt = false;
    std::optional<std::tuple<qint64, qint64, qint64>> m_shownCards;
    QMSwitch *m_nativeSwitch;
    QWidget *m_pickerSection;
    QComboBox *m_picker;
    QLabel *m_offCaption;
    QMSwitch *m_awakeSwitch;
};

} // namespace quillmere
