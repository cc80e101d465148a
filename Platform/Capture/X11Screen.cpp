/*
 * Reads the layout of an X screen: its monitors, its point scale, its windows, and the start time
 * of a process from /proc. The window functions first obtain a list of ids, from the window
 * manager's property or from the root window's tree, and then query the windows one at a time. A
 * window can vanish between two requests, so a failed query drops that window rather than the
 * whole list. The functions keep no state of their own, but the listing ones finish with
 * syncFailed, which uses up the errors such windows caused.
 */
#include "Platform/Capture/X11Screen.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include "Foundation/Clock.hpp"

namespace morlane {

namespace {

// Lets a smart pointer own memory that Xlib allocated, which must go back through XFree and not
// delete.
template <class T>
struct XFreeDeleter {
    void operator()(T* p) const {
        if (p) XFree(p);
    }
};

// A window property's items; empty when absent or of another format.
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length is counted in 32-bit units, so at most 65536 items are read and the rest of a
    // longer property is left out. When the type differs from the requested one the call still
    // succeeds but delivers no items, which is why type and format are checked below.
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after,
                           &data) != Success)
        return out;
    if (data && format == 32 && actualType == type) {
        // Xlib hands out format 32 items as unsigned long, eight bytes each on 64-bit Linux,
        // although they are 32 bits wide in the protocol. Reading them as 32-bit integers would
        // yield wrong values there.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::string stringProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The limit of 16384 units of 32 bits allows 65536 bytes of text. For format 8 the returned
    // count is in bytes, so it serves directly as the string's length.
    if (XGetWindowProperty(display, window, property, 0, 1 << 14, False, type, &actualType, &format, &count, &after,
                           &data) != Success)
        return out;
    if (data && format == 8 && actualType == type) out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

std::optional<double> modeRefresh(const XRRModeInfo& mode) {
    // Guards the division, and gives no rate rather than zero. For example, a dot clock of
    // 148500000 with totals of 2200 by 1125 gives 148500000 / 2475000 = 60 Hz.
    if (mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0) return std::nullopt;
    return static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal));
}

std::optional<double> outputRefresh(Display* display, XRRScreenResources* resources, RROutput output) {
    if (!resources) return std::nullopt;
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (!info) return std::nullopt;
    std::optional<double> rate;
    // An output that is switched off has no CRTC and so no current mode; the rate then stays
    // empty. Otherwise the CRTC names its mode only by id, and the timing is looked up in the
    // resources' mode list.
    if (info->crtc) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
            for (int i = 0; i < resources->nmode; ++i)
                if (resources->modes[i].id == crtc->mode) rate = modeRefresh(resources->modes[i]);
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return rate;
}

}  // namespace

std::vector<X11Monitor> X11Screen::monitors(X11Connection& connection) {
    Display* display = connection.display();
    std::vector<X11Monitor> out;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5 on the server, so the version is checked before it is called.
    // An older server, or one without the extension, leaves the list empty and gets the
    // whole-screen entry below.
    const bool randr15 = XRRQueryExtension(display, &eventBase, &errorBase) &&
                         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    if (randr15) {
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* list = XRRGetMonitors(display, connection.root(), True, &count);
        // The Current variant returns what the server already knows, without making it probe the
        // hardware again. If it returns null, outputRefresh gives no rate and the monitors are
        // still listed.
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, connection.root());
        for (int i = 0; i < count; ++i) {
            const XRRMonitorInfo& m = list[i];
            X11Monitor monitor;
            monitor.id = static_cast<std::uint32_t>(m.name);
            if (char* name = XGetAtomName(display, m.name)) {
                monitor.name = name;
                XFree(name);
            }
            monitor.x = m.x;
            monitor.y = m.y;
            monitor.width = m.width;
            monitor.height = m.height;
            monitor.primary = m.primary;
            if (m.noutput > 0) monitor.refreshHz = outputRefresh(display, resources, m.outputs[0]);
            out.push_back(std::move(monitor));
        }
        if (resources) XRRFreeScreenResources(resources);
        if (list) XRRFreeMonitors(list);
    }
    // Also reached when RandR is present but lists nothing, so callers get at least one monitor.
    // Its position stays 0, 0 and it is primary, so mainMonitor picks it.
    if (out.empty()) {
        const int screen = DefaultScreen(display);
        X11Monitor whole;
        whole.id = 1;
        whole.name = "Screen";
        whole.width = DisplayWidth(display, screen);
        whole.height = DisplayHeight(display, screen);
        whole.primary = true;
        out.push_back(whole);
    }
    return out;
}

std::optional<X11Monitor> X11Screen::mainMonitor(const std::vector<X11Monitor>& monitors) {
    // Each rule is tried on the whole list before the next one. With no primary, monitors at 1920,
    // 0 and 0, 0 give the second, although it is not first in the list.
    for (const auto& m : monitors)
        if (m.primary) return m;
    for (const auto& m : monitors)
        if (m.x == 0 && m.y == 0) return m;
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

double X11Screen::pointPixelScale(X11Connection& connection) {
    // The string belongs to Xlib and must not be freed. Xlib reads it when the connection is
    // opened, so a change of Xft.dpi made later is not seen through the same connection.
    const char* resources = XResourceManagerString(connection.display());
    if (!resources) return 1;
    std::istringstream lines(resources);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Xft.dpi:", 0) != 0) continue;
        // The offset 8 skips "Xft.dpi:", and strtod skips the blanks after it. Text that is not a
        // number gives 0, which the range check rejects; the loop then goes on to later lines.
        const double dpi = std::strtod(line.c_str() + 8, nullptr);
        // The bounds keep the scale between 0.5 and 10. A value of 144 gives 1.5, and 192 gives 2.
        if (dpi >= 48 && dpi <= 960) return dpi / 96.0;
    }
    return 1;
}

PointSpace X11Screen::pointSpace(X11Connection& connection) {
    PointSpace space;
    space.scale = pointPixelScale(connection);
    if (const auto main = mainMonitor(monitors(connection))) {
        space.originX = main->x;
        space.originY = main->y;
    }
    return space;
}

namespace {

// Whether the window is an ordinary application window (see X11Window::normalLayer). Of the
// listed window types the first one known decides; a window without a known type is normal.
bool normalLayer(X11Connection& connection, Window id, bool overrideRedirect) {
    if (overrideRedirect) return false;
    Display* display = connection.display();
    // Checked before the types, so a window kept off the taskbar is not normal even if it declares
    // the normal type.
    for (const auto state : cardinals(display, id, connection.atom("_NET_WM_STATE"), XA_ATOM))
        if (state == connection.atom("_NET_WM_STATE_SKIP_TASKBAR")) return false;
    static constexpr std::pair<const char*, bool> kTypes[] = {
        {"_NET_WM_WINDOW_TYPE_NORMAL", true},         {"_NET_WM_WINDOW_TYPE_DIALOG", true},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", false},       {"_NET_WM_WINDOW_TYPE_DOCK", false},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", false},       {"_NET_WM_WINDOW_TYPE_MENU", false},
        {"_NET_WM_WINDOW_TYPE_UTILITY", false},       {"_NET_WM_WINDOW_TYPE_SPLASH", false},
        {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", false}, {"_NET_WM_WINDOW_TYPE_POPUP_MENU", false},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", false},       {"_NET_WM_WINDOW_TYPE_NOTIFICATION", false},
        {"_NET_WM_WINDOW_TYPE_COMBO", false},         {"_NET_WM_WINDOW_TYPE_DND", false},
    };
    // The window's own order of types decides, not the order of the table. A window listing an
    // unknown type, then dock, then normal is answered by dock, so the result is false.
    for (const auto type : cardinals(display, id, connection.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
        for (const auto& [name, normal] : kTypes)
            if (type == connection.atom(name)) return normal;
    }
    return true;
}

}  // namespace

std::optional<X11Window> X11Screen::describe(X11Connection& connection, std::uint32_t id) {
    Display* display = connection.display();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, id, &attributes)) return std::nullopt;
    X11Window window;
    window.id = id;
    window.width = attributes.width;
    window.height = attributes.height;
    window.depth = attributes.depth;
    window.viewable = attributes.map_state == IsViewable;
    window.normalLayer = normalLayer(connection, id, attributes.override_redirect);
    Window child = None;
    int rx = 0, ry = 0;
    // A managed window often sits inside a frame, and its attributes give a position relative to
    // that parent. Translating its inner corner 0, 0 to the root gives the position on the screen
    // however deep it is nested.
    if (!XTranslateCoordinates(display, id, connection.root(), 0, 0, &rx, &ry, &child)) return std::nullopt;
    window.x = rx;
    window.y = ry;
    const auto pids = cardinals(display, id, connection.atom("_NET_WM_PID"), XA_CARDINAL);
    // The property is set by the client and may hold anything. Zero and values from 2^31 up are
    // ignored, so the cast to int cannot overflow and pid stays empty instead.
    if (!pids.empty() && pids.front() > 0 && pids.front() < (1ul << 31)) window.pid = static_cast<int>(pids.front());
    window.title = stringProperty(display, id, connection.atom("_NET_WM_NAME"), connection.atom("UTF8_STRING"));
    if (window.title.empty()) window.title = stringProperty(display, id, XA_WM_NAME, XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(display, id, &hint)) {
        // An empty class counts as missing: class "" with instance "xterm" gives "xterm". Both
        // strings are allocated by Xlib and freed separately, after the copy.
        window.applicationName = hint.res_class && *hint.res_class ? hint.res_class : (hint.res_name ? hint.res_name : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return window;
}

std::vector<X11Window> X11Screen::topLevelWindows(X11Connection& connection) {
    Display* display = connection.display();
    std::vector<unsigned long> ids =
        cardinals(display, connection.root(), connection.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    // Remembered because the two sources need different filtering: the window manager's list is
    // taken as it is, while raw children of the root still include menus, unmapped windows and
    // input-only ones.
    const bool managed = !ids.empty();
    if (!managed) {
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, connection.root(), &rootReturn, &parent, &children, &count)) {
            ids.assign(children, children + count);
            if (children) XFree(children);
        }
    }
    std::vector<X11Window> out;
    for (const auto id : ids) {
        if (!managed) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, id, &attributes)) continue;
            if (attributes.override_redirect || attributes.c_class != InputOutput ||
                attributes.map_state != IsViewable)
                continue;
        }
        if (auto window = describe(connection, static_cast<std::uint32_t>(id))) out.push_back(std::move(*window));
    }
    // Without this call their errors would still be uncounted and would make the next syncFailed
    // on this connection answer true for an unrelated request.
    connection.syncFailed();  // windows that vanished while listed are simply left out
    return out;
}

std::vector<X11Window> X11Screen::stackedChildren(X11Connection& connection) {
    Display* display = connection.display();
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<X11Window> out;
    if (!XQueryTree(display, connection.root(), &rootReturn, &parent, &children, &count)) return out;
    out.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (attributes.c_class != InputOutput || attributes.map_state != IsViewable) continue;
        X11Window window;
        window.id = static_cast<std::uint32_t>(children[i]);
        // The attributes place the outer corner of the border, while X11Window holds the inside: x
        // 10 with a border of 2 gives 12. The parent is the root, so no translation request is
        // needed.
        window.x = attributes.x + attributes.border_width;
        window.y = attributes.y + attributes.border_width;
        window.width = attributes.width;
        window.height = attributes.height;
        window.depth = attributes.depth;
        // The pid, title, applicationName and normalLayer are not read here and keep their
        // defaults, so normalLayer being true says nothing about these windows.
        window.viewable = true;
        out.push_back(window);
    }
    if (children) XFree(children);
    connection.syncFailed();  // windows that vanished while listed are simply left out
    return out;
}

std::vector<std::uint32_t> X11Screen::rootChildren(X11Connection& connection) {
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<std::uint32_t> out;
    if (!XQueryTree(connection.display(), connection.root(), &rootReturn, &parent, &children, &count)) return out;
    out.assign(children, children + count);
    if (children) XFree(children);
    return out;
}

std::uint32_t X11Screen::rootChildHolding(X11Connection& connection, std::uint32_t window) {
    Display* display = connection.display();
    Window current = window;
    // Climbs one parent per round until the parent is the root: for a client inside a frame, the
    // first round moves to the frame and the second returns it. The root itself has no parent, so
    // asking for it ends the loop and gives 0. The limit of 64 bounds the number of round trips.
    for (int depth = 0; depth < 64 && current != None; ++depth) {
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &rootReturn, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == rootReturn) return static_cast<std::uint32_t>(current);
        current = parent;
    }
    connection.syncFailed();
    return 0;
}

std::optional<double> processLaunchDate(int pid) {
    if (pid < 1) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // Fields after the command name, which is in parentheses and may hold anything.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Searching for the last parenthesis copes with names such as "a) b". Skipping it and the
    // space after it makes the next field number 3, which is where the count below starts; field
    // 22 is the start time in clock ticks since boot.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    if (startTicks == 0) return std::nullopt;
    std::ifstream procStat("/proc/stat");
    std::string line;
    double bootTime = 0;
    while (std::getline(procStat, line))
        if (line.rfind("btime ", 0) == 0) bootTime = std::strtod(line.c_str() + 6, nullptr);
    if (bootTime <= 0) return std::nullopt;
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    // With a boot time of 1700000000, 5000 ticks and 100 ticks per second, the process started at
    // Unix time 1700000050, which is then shifted to the 2001 epoch.
    return bootTime + static_cast<double>(startTicks) / ticksPerSecond - kUnixToReferenceDateSeconds;
}

}  // namespace morlane
