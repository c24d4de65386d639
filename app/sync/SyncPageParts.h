#pragma once

#include "design/QMPalette.h"
#include "sync/XMPSyncRecords.h"

#include <QFont>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QLayout;
class QVBoxLayout;
class QWidget;

namespace quillmere {

// The small building blocks the Sync page and its method cards are made of.

// Takes every item out of the layout; its widgets are hidden at once and
// deleted from the event loop.
void clearSyncLayout(QLayout *layout);
// A margin-less column on `owner`.
QVBoxLayout *syncColumn(QWidget *owner, int spacing);
QLabel *syncWrappingLabel(const QString &text, const QFont &font, bool secondary);
// A labelled count: the label at the leading edge, the value at the
// trailing one. With a colour, the value is drawn in it and the label in
// its lighter shade. Found again by its "label" property.
QWidget *syncValueRow(const QString &label, int value, const std::optional<QMDynamicColor> &color = std::nullopt);
// A spinning indicator with a line of text.
QHBoxLayout *syncProgressRow(const QString &text);

// The summary's panel: the pending count, what the sidecars need and what
// the edit holds, the stars and any shared-sidecar conflict.
QWidget *syncSummaryPanel(const XMPSyncSummary &summary);
// The panel of a run's counts, named "resultPanel".
QWidget *syncResultPanel(const XMPSyncResult &result);

} // namespace quillmere
