/*
 * Posts pointer, button and key events through XTest, and finds or creates a key code for each
 * keysym. open() checks the display and builds the poster, whose constructor collects the key
 * codes without symbols as spares. key() and type() go through keyFor(), which looks at earlier
 * bindings, then at the cached keyboard map, and last binds a spare code. Each event is entered in
 * the ledger before its XTest request is made. Bindings change the server's keyboard map for all
 * clients, so restoreKeyboardMapping() has to undo them before the connection closes, as the
 * destructor does.
 */
#include "Platform/Input/XTestPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Platform/Capture/X11Connection.hpp"

namespace morlane {

namespace {

// A global because an Xlib error handler gets no user data and is set for the whole process.
// windowFrame() clears it before each use.
bool gXError = false;

// The group a key takes in the keyboard group `group`: keys with fewer groups wrap, clamp or
// redirect as their group information says; -1 for a key without symbols.
int keyGroup(XkbDescPtr xkb, unsigned keycode, int group) {
    const int groups = XkbKeyNumGroups(xkb, keycode);
    if (groups <= 0) return -1;
    if (group < groups) return group;
    const unsigned info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < groups ? target : 0;
    }
    // Wrapping takes the remainder: on a key with 2 groups, group 3 becomes 3 % 2 = 1, and on a
    // key with one group every group becomes 0.
    default: return group % groups;
    }
}

KeySym symbolAt(XkbDescPtr xkb, unsigned keycode, int group, int level) {
    const int g = keyGroup(xkb, keycode, group);
    // Key widths differ, so a level the key does not have counts as no symbol instead of being
    // read from the table.
    if (g < 0 || level >= XkbKeyGroupWidth(xkb, keycode, g)) return NoSymbol;
    return XkbKeySymEntry(xkb, keycode, level, g);
}

// Returning lets the program go on; Xlib's default handler would print the error and exit the
// process.
int recordError(Display*, XErrorEvent*) {
    gXError = true;
    return 0;
}

}  // namespace

std::unique_ptr<XTestPoster> XTestPoster::open(const std::string& display, std::string& error,
                                               std::function<double()> clock,
                                               std::shared_ptr<OwnPostLedger> ledger) {
    Display* dpy = openX11Display(display);
    if (!dpy) {
        error = "cannot open display " + (display.empty() ? std::string("$DISPLAY") : display);
        return nullptr;
    }
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &errorBase, &major, &minor)) {
        closeX11Display(dpy);
        error = "the display has no XTest extension";
        return nullptr;
    }
    // The key monitor claims with OwnPostLedger::now(), so this default keeps both sides on one
    // time base.
    if (!clock) clock = &OwnPostLedger::now;
    if (!ledger) ledger = OwnPostLedger::process();
    return std::unique_ptr<XTestPoster>(new XTestPoster(dpy, std::move(clock), std::move(ledger)));
}

XTestPoster::XTestPoster(Display* display, std::function<double()> clock, std::shared_ptr<OwnPostLedger> ledger)
    : display_(display), clock_(std::move(clock)), ledger_(std::move(ledger)) {
    // Our own events must not be held back by another client's grab of the server.
    XTestGrabControl(display_, True);
    shiftKeycode_ = XKeysymToKeycode(display_, XK_Shift_L);
    // Map changes (a new layout, our own bindings) arrive as events; the map is read again then.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor)) {
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    if (map) {
        // The map is a flat table with perKeycode entries per code: with a lowest code of 8 and 7
        // entries each, code 10 starts at index 14. A code is spare only when all its entries are
        // empty. Walking upwards leaves spare_ sorted, which the binary search in isSpare()
        // depends on. The list is built once, before this poster binds anything, so its own
        // bindings never remove a code from it.
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i) {
                if (map[(code - minKeycode) * perKeycode + i] != NoSymbol) empty = false;
            }
            if (empty) spare_.push_back(static_cast<unsigned>(code));
        }
        XFree(map);
    }
}

XTestPoster::~XTestPoster() {
    // Needs the open connection, so it comes before the close.
    restoreKeyboardMapping();
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    closeX11Display(display_);
}

bool XTestPoster::isSpare(unsigned keycode) const { return std::binary_search(spare_.begin(), spare_.end(), keycode); }

void XTestPoster::refreshKeymap() {
    // A change of spare codes only is this poster's own binding: the map read before still holds.
    const auto others = [this](unsigned first, unsigned count) {
        for (unsigned k = first; k < first + count; ++k) {
            if (!isSpare(k)) return true;
        }
        // An empty range names no key, so it is taken as a change from elsewhere and forces a new
        // read.
        return count == 0;
    };
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == xkbEvent_) {
            const auto& map = reinterpret_cast<const XkbMapNotifyEvent&>(event);
            if (map.xkb_type == XkbMapNotify && others(map.first_key_sym, map.num_key_syms)) keymapStale_ = true;
        } else if (event.type == MappingNotify) {
            const auto& mapping = event.xmapping;
            if (mapping.request != MappingKeyboard || others(mapping.first_keycode, mapping.count)) keymapStale_ = true;
        }
    }
    // A failed read leaves keymap_ null, so the next call tries again even though the stale flag
    // is cleared.
    if (!keymapStale_ && keymap_) return;
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    keymapStale_ = false;
}

int XTestPoster::activeGroup() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
}

double XTestPoster::now() const { return clock_(); }

XTestPoster::Geometry XTestPoster::screen() const {
    const int s = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)};
}

std::pair<int, int> XTestPoster::pointer() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    return {rootX, rootY};
}

std::optional<XTestPoster::Geometry> XTestPoster::windowFrame(std::uint32_t window) {
    // Errors from earlier requests are delivered to the previous handler here, so they are not
    // mistaken for errors about this window.
    XSync(display_, False);
    gXError = false;
    auto* previous = XSetErrorHandler(recordError);
    XWindowAttributes attributes{};
    const Status ok = XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent window, so the window's own origin is
    // translated to root coordinates instead.
    if (ok) XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    // Brings in any error from the requests above while recordError is still installed. The window
    // can vanish between the two requests, which is why gXError is checked as well as ok.
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!ok || gXError || attributes.map_state != IsViewable) return std::nullopt;
    return Geometry{x, y, attributes.width, attributes.height};
}

void XTestPoster::moveTo(int x, int y) {
    // Recorded before the request can leave, so a watcher never sees the event first.
    ledger_->record(OwnPostLedger::Kind::motion, 0, true, now());
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
}

void XTestPoster::button(unsigned xButton, bool press) {
    ledger_->record(OwnPostLedger::Kind::button, xButton, press, now());
    XTestFakeButtonEvent(display_, xButton, press ? True : False, CurrentTime);
}

void XTestPoster::keyEvent(unsigned keycode, bool press) {
    ledger_->record(OwnPostLedger::Kind::key, keycode, press, now());
    XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
}

void XTestPoster::modifiers(const std::vector<std::uint32_t>& keysyms, bool press) {
    if (press) {
        for (const auto keysym : keysyms) {
            // A keysym without a key code yields 0 and is skipped, on press and on release alike.
            if (const KeyCode code = XKeysymToKeycode(display_, keysym)) keyEvent(code, true);
        }
    } else {
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
            if (const KeyCode code = XKeysymToKeycode(display_, *it)) keyEvent(code, false);
        }
    }
}

// May change the server's keyboard map, and gives nothing only when the map lacks the keysym and
// there are no spare codes. The result must be used before the next call, which may bind the same
// spare code to another keysym.
std::optional<XTestPoster::KeyChoice> XTestPoster::keyFor(std::uint32_t keysym, int group) {
    if (const auto found = bound_.find(keysym); found != bound_.end()) {
        boundUse_[found->second] = ++useCounter_;
        lastSpareUse_ = now();
        return KeyChoice{found->second, false};
    }
    refreshKeymap();
    // The lowest key code with the keysym on its first level in that group, else on its second
    // (spare codes are known by what this poster bound to them).
    unsigned found = 0;
    int level = -1;
    if (keymap_) {
        // Levels are the outer loop, so a key that needs no Shift wins over a lower code that
        // does: with the keysym on level 1 of code 20 and level 0 of code 60, code 60 is chosen.
        for (int l = 0; l < 2 && !found; ++l) {
            for (unsigned k = keymap_->min_key_code; k <= keymap_->max_key_code && !found; ++k) {
                if (symbolAt(keymap_, k, group, l) == keysym && !isSpare(k)) {
                    found = k;
                    level = l;
                }
            }
        }
    }
    if (found) {
        if (level == 0) return KeyChoice{found, false};
        // The keypad's second level is what Num Lock selects: with Num Lock on, Shift would
        // take the key back to its first level.
        if (IsKeypadKey(keysym)) {
            XkbStateRec state{};
            const unsigned numLock = XkbKeysymToModifiers(display_, XK_Num_Lock);
            if (numLock && XkbGetState(display_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & numLock)) {
                return KeyChoice{found, false};
            }
        }
        return KeyChoice{found, true};
    }
    if (spare_.empty()) return std::nullopt;
    // A free spare code, else the one used longest ago.
    unsigned chosen = 0;
    // useCounter_ is raised before it is stored, so a used code has at least 1 and 0 means free.
    // With last uses 5, none and 3 the second code is taken; with 5, 4 and 3 the third is, and its
    // old binding is dropped below.
    std::uint64_t oldest = UINT64_MAX;
    for (const unsigned code : spare_) {
        const auto use = boundUse_.find(code);
        const std::uint64_t last = use == boundUse_.end() ? 0 : use->second;
        if (last < oldest) {
            oldest = last;
            chosen = code;
        }
    }
    if (oldest != 0) {
        // Rebinding a code whose events may still be on their way: let the server take them first.
        XSync(display_, False);
        for (auto it = bound_.begin(); it != bound_.end(); ++it) {
            if (it->second == chosen) {
                bound_.erase(it);
                break;
            }
        }
    }
    // One group: a key with fewer groups than the one in force wraps into it, so the binding
    // holds whichever layout is active.
    KeySym symbols[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, static_cast<int>(chosen), 2, symbols, 1);
    bound_[keysym] = chosen;
    boundUse_[chosen] = ++useCounter_;
    // restoreKeyboardMapping() counts its waiting time from this moment.
    lastSpareUse_ = now();
    return KeyChoice{chosen, false};
}

bool XTestPoster::key(std::uint32_t keysym, const std::vector<std::uint32_t>& modifierKeysyms) {
    const auto choice = keyFor(keysym, 0);
    if (!choice) return false;
    std::vector<std::uint32_t> held = modifierKeysyms;
    // Shift goes in last, so it is pressed after the caller's modifiers and released before them.
    // It is left out when the caller already holds the left Shift, which would otherwise be
    // pressed and released twice.
    if (choice->shift && std::find(held.begin(), held.end(), XK_Shift_L) == held.end()) held.push_back(XK_Shift_L);
    modifiers(held, true);
    keyEvent(choice->keycode, true);
    keyEvent(choice->keycode, false);
    modifiers(held, false);
    return true;
}

bool XTestPoster::type(const std::vector<std::uint32_t>& keysyms) {
    // Read once, so the whole text is looked up in the group that was active at the start.
    const int group = activeGroup();
    if (spare_.empty()) {
        // All or nothing: without spare codes, a character the map lacks cannot be typed.
        for (const auto keysym : keysyms) {
            if (!keyFor(keysym, group)) return false;
        }
    }
    for (const auto keysym : keysyms) {
        // Looked up right before typing, not in advance: with a single spare code, two characters
        // missing from the map use it in turn, and the second binding replaces the first.
        const auto choice = keyFor(keysym, group);
        if (!choice) return false;
        if (choice->shift) keyEvent(shiftKeycode_, true);
        keyEvent(choice->keycode, true);
        keyEvent(choice->keycode, false);
        if (choice->shift) keyEvent(shiftKeycode_, false);
    }
    return true;
}

// Sends what Xlib still has buffered without waiting; sync() also waits for the server.
void XTestPoster::flush() { XFlush(display_); }

void XTestPoster::sync() { XSync(display_, False); }

void XTestPoster::restoreKeyboardMapping(double settle) {
    if (bound_.empty()) return;
    XSync(display_, False);
    // With settle at 0.3 and the last use 0.1 seconds ago this waits 0.2 seconds; after 0.5
    // seconds it does not wait. The cap below keeps the wait at settle even if the clock has gone
    // backwards.
    const double wait = settle - (now() - lastSpareUse_);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, settle)));
    for (const auto& [keysym, code] : bound_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display_, static_cast<int>(code), 2, none, 1);
    }
    // With no bindings left, a second call returns at once, and the codes count as free again.
    bound_.clear();
    boundUse_.clear();
    XFlush(display_);
}

}  // namespace morlane
