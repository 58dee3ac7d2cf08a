// What the magnet link popup's commands need of its view model, which
// implements it (gui/viewmodels, above this library).
#pragma once

#include "engine/common/MagnetLink.hpp"

#include <optional>

namespace Kelvane::GUI::Common {
class BindableBase;
}

namespace Kelvane::GUI::Commands {

class IMagnetLinkPopup {
public:
    using Result = std::optional<Kelvane::Common::MagnetLink>;
    virtual ~IMagnetLinkPopup() = default;

    // The view model itself: the commands' parent; its PropertyChanged
    // announces "MagnetLinkString" as the user types.
    virtual GUI::Common::BindableBase* Bindable() = 0;
    virtual bool IsMagnetLinkValid() const = 0;
    virtual Result MagnetLink() const = 0;
    // Completes the pending result (once) and closes the popup.
    virtual void Complete(Result result) = 0;
};

} // namespace Kelvane::GUI::Commands
