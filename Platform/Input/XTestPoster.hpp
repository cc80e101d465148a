#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Input/OwnPostLedger.hpp"

struct _XDisplay;
struct _XkbDesc;

namespace morlane {

// Synthetic input on an X display through the XTest extension, over one X connection of its
// own. Every call flushes its requests; none waits for the server. Typed characters are looked
// up in the keyboard group in force (a second layout may be active), keys by their place in the
// first group (a key name is a key position). Characters and keys that the keyboard map lacks
// there are typed through spare key codes that are bound to them in one group, which every
// active group reaches (and kept bound, so a repeat needs no change) and set back to nothing by
// restoreKeyboardMapping() and on destruction. Every posted key and button goes into the
// own-post ledger.
// Not thread-safe: its owner serialises every use (the input executor's lock).
class XTestPoster {
public:
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // Opens the display (empty: $DISPLAY) and checks for XTest; absent with `error` set otherwise.
    // `clock` (seconds) stamps the ledger entries, the steady clock when absent; `ledger` is the
    // one the local-input watchers claim from, the process's own when absent.
    static std::unique_ptr<XTestPoster> open(const std::string& display, std::string& error,
                                             std::function<double()> clock = nullptr,
                                             std::shared_ptr<OwnPostLedger> ledger = nullptr);
    ~XTestPoster();
    XTestPoster(const XTestPoster&) = delete;
    XTestPoster& operator=(const XTestPoster&) = delete;

    Geometry screen() const;
    // The pointer on the root window, in pixels.
    std::pair<int, int> pointer();
    // A window's frame on the root window, absent when the window is gone or unmapped.
    std::optional<Geometry> windowFrame(std::uint32_t window);

    void moveTo(int x, int y);
    void button(unsigned xButton, bool press);
    // Presses the modifier keys (keysyms) in order, or releases them in reverse order.
    void modifiers(const std::vector<std::uint32_t>& keysyms, bool press);
    // One press and release of the key that yields this keysym, with the given modifier keys
    // held around it (Shift added when the keysym sits on the key's shifted level). False when
    // no key code can be found or bound for it.
    bool key(std::uint32_t keysym, const std::vector<std::uint32_t>& modifierKeysyms);
    // Types the keysyms in order; false when one could not be typed (nothing after it is).
    bool type(const std::vector<std::uint32_t>& keysyms);
    void flush();
    // Waits until the server has handled everything this poster sent.
    void sync();
    // Unbinds every spare key code this poster bound, first waiting until `settle` seconds have
    // passed since one was last typed: clients read a changed keyboard map when they translate
    // the key events, so a code set back too early would turn into nothing on their side.
    void restoreKeyboardMapping(double settle = 0.3);

    const std::shared_ptr<OwnPostLedger>& ledger() const { return ledger_; }
    std::size_t spareKeycodes() const { return spare_.size(); }

private:
    struct KeyChoice {
        unsigned keycode = 0;
        bool shift = false;
    };
    XTestPoster(_XDisplay* display, std::function<double()> clock, std::shared_ptr<OwnPostLedger> ledger);
    // The key code that yields the keysym in keyboard group `group`.
    std::optional<KeyChoice> keyFor(std::uint32_t keysym, int group);
    // The keyboard group in force now.
    int activeGroup();
    // Reads the keyboard map again when the server said it changed.
    void refreshKeymap();
    bool isSpare(unsigned keycode) const;
    void keyEvent(unsigned keycode, bool press);
    double now() const;

    _XDisplay* display_;
    std::function<double()> clock_;
    unsigned shiftKeycode_ = 0;
    std::vector<unsigned> spare_;                   // key codes without symbols, ascending
    std::map<std::uint32_t, unsigned> bound_;       // keysym -> spare key code bound to it
    std::map<unsigned, std::uint64_t> boundUse_;    // spare key code -> last use, for reuse
    std::uint64_t useCounter_ = 0;
    double lastSpareUse_ = 0;
    std::shared_ptr<OwnPostLedger> ledger_;
    _XkbDesc* keymap_ = nullptr;
    int xkbEvent_ = -1;
    bool keymapStale_ = true;
};

}  // namespace morlane
