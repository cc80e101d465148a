#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Executor.hpp"
#include "Platform/Accessibility/Accessibility.hpp"
#include "RemoteHost/Focus/HostAXBroker.hpp"

namespace morlane {

// The focused element's subrole: a word, none (nothing focused, or no subrole), or undetermined.
struct HostFocusSubrole {
    enum class Kind { subrole, none, undetermined };
    Kind kind = Kind::undetermined;
    std::string subrole;
    bool operator==(const HostFocusSubrole&) const = default;
};

// Whether secure text entry is in force: another client holds the keyboard grabbed (password
// prompts do), or the focused element is a password field. Leans to secure whenever it cannot
// tell: an application that does not answer, or a focused window whose program is not on the
// accessibility bus. Runs on its own queue ("morlane.secure-focus"), outside the broker's lane, with its own
// 0.25 s budget; `keyboardGrabbed` and `accessibility` are used on that queue only.
class HostSecureFocus {
public:
    struct Sources {
        // Another client holds the keyboard. A grab probe must run inside the input executor's
        // exclusive section, or it takes the phone's keys posted meanwhile.
        std::function<bool()> keyboardGrabbed;
        // Created on the queue when first needed; nothing when the accessibility bus is unreachable.
        std::function<std::unique_ptr<Accessibility>()> connect;
        std::function<double()> clock;
        // A window has the keyboard (optional). When it does, "nothing focused" must come from
        // an application on the accessibility bus that holds the active window; a program outside
        // accessibility cannot say, so its window counts as secure.
        std::function<bool()> windowFocused;
    };
    HostSecureFocus(Executor& queue, Sources sources);

    // Answers on the queue, exactly once.
    void isSecureNow(std::function<void(bool)> reply);
    // The check itself, on the caller's thread.
    bool check();

    static HostFocusSubrole focusedSubrole(Accessibility& ax, const std::optional<AXElement>& application,
                                           HostAXBudget& budget);

private:
    Executor& queue_;
    Sources sources_;
    std::unique_ptr<Accessibility> accessibility_;
};

}  // namespace morlane
