/*
 * Translates key presses into presentation commands and puts the photograph's status into words.
 * fromKey keeps no state, so a caller may ask about the same press more than once and get the same
 * answer. fullscreenStatusDescription takes its last part from spokenZoom.
 */
#include "loupe/PhotoPresentationAction.h"

#include <cmath>

namespace quillmere {

std::optional<PhotoPresentationAction> PhotoPresentationAction::fromKey(int key, Qt::KeyboardModifiers modifiers)
{
    // Drops modifiers such as the keypad flag, which would otherwise make a keypad digit fail the
    // test for no modifier below.
    const Qt::KeyboardModifiers counted =
        modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Handled ahead of the general refusal of modifiers, because this key needs them. The match is
    // exact, so Ctrl+Shift+Meta+F gives nothing.
    if (key == Qt::Key_F) {
        if (counted == (Qt::ControlModifier | Qt::ShiftModifier) || counted == (Qt::ControlModifier | Qt::MetaModifier))
            return exitPresentation();
        return std::nullopt; // plain "f" is no command here either
    }
    if (counted != Qt::NoModifier)
        return std::nullopt;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: return exitPresentation();
    case Qt::Key_Space: return cycleZoom();
    case Qt::Key_Left: return previous(1);
    case Qt::Key_Right: return next(1);
    case Qt::Key_Down: return next(5);
    case Qt::Key_Up: return previous(5);
    case Qt::Key_P: return setFlag(FlagState::pick);
    case Qt::Key_X: return setFlag(FlagState::reject);
    case Qt::Key_U: return setFlag(FlagState::none);
    case Qt::Key_G: return setMode(CullViewMode::grid);
    case Qt::Key_L: return setMode(CullViewMode::loupe);
    case Qt::Key_C: return setMode(CullViewMode::compare);
    default: break;
    }
    // The digit codes are consecutive, so Key_3 minus Key_0 gives 3 stars and Key_0 gives 0; 6 to
    // 9 map to nothing.
    if (key >= Qt::Key_0 && key <= Qt::Key_5)
        return rating(key - Qt::Key_0);
    return std::nullopt;
}

QString spokenZoom(const LoupeZoom &zoom)
{
    switch (zoom.kind()) {
    case LoupeZoom::Kind::fit: return QStringLiteral("fit to screen");
    case LoupeZoom::Kind::actualSize: return QStringLiteral("100 percent");
    case LoupeZoom::Kind::custom: break;
    }
    // A scale of 0.125 is 12.5 percent and is spoken as 13.
    const double percent = std::round(zoom.scale() * 100);
    // Converting a value that is not finite or does not fit to an integer is undefined, so such
    // values are formatted as floating point.
    if (!std::isfinite(percent) || std::fabs(percent) > 1e15)
        return QStringLiteral("%1 percent").arg(percent);
    return QStringLiteral("%1 percent").arg(static_cast<long long>(percent));
}

QString fullscreenStatusDescription(std::int64_t position, std::int64_t count, std::int64_t rating,
                                    const std::string &flag, const LoupeZoom &zoom)
{
    const QString stars = rating == 0 ? QStringLiteral("unrated")
        : rating == 1                 ? QStringLiteral("1 star")
                                      : QStringLiteral("%1 stars").arg(rating);
    // Any other text, the empty string included, reads as unflagged.
    const QString flagText = flag == "pick" ? QStringLiteral("picked")
        : flag == "reject"                  ? QStringLiteral("rejected")
                                            : QStringLiteral("unflagged");
    // The position is printed as passed, so the first photograph has to arrive as 1.
    return QStringLiteral("Photo %1 of %2, %3, %4, %5").arg(position).arg(count).arg(stars, flagText, spokenZoom(zoom));
}

} // namespace quillmere
