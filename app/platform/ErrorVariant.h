#pragma once

#include <QString>

#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

// Operations that can fail in more than one component's way return a variant of
// those components' error types; each alternative keeps its own code and text.

// The one user-facing sentence of whichever error is held.
template <class... Errors>
QString errorMessage(const std::variant<Errors...> &error)
{
    return std::visit([](const auto &e) { return e.message(); }, error);
}

// Passes an error on unchanged into a wider set of possible errors.
template <class Wide, class Narrow>
Wide widenError(Narrow &&error)
{
    if constexpr (std::is_constructible_v<Wide, Narrow &&>) {
        return Wide(std::forward<Narrow>(error));
    } else {
        return std::visit([](auto &&e) -> Wide { return Wide(std::forward<decltype(e)>(e)); },
                          std::forward<Narrow>(error));
    }
}

} // namespace quillmere
