/*
 * Carries remote pointer, wheel, text and key input to an X display through one XTestPoster. The
 * closures built by sink() are the way in: points become pixels through space_, the poster is
 * called, and a flush ends each post. Wheel remainders live in accumulator_ and carry over from
 * one scroll call to the next. The closures capture this object by pointer, so it must outlive
 * them.
 */
#include "RemoteHost/Input/X11EventSink.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Input/TextKeysyms.hpp"

namespace morlane {

WheelAccumulator::Clicks WheelAccumulator::add(double dx, double dy) {
    auto axis = [](double& gathered, double delta) {
        // The clamp comes before the cast to int and bounds the clicks one event can cause: a
        // delta of 5000 counts as 2000, which is 50 clicks. Fractions of a pixel are cut off here,
        // so 0.9 adds nothing.
        delta = std::trunc(std::clamp(delta, -limit, limit));
        // With 30 gathered, a delta of -50 starts again from zero and gives one click down with
        // -10 kept; without the reset it would give -20 and no click.
        if ((gathered > 0 && delta < 0) || (gathered < 0 && delta > 0)) gathered = 0;
        gathered += delta;
        const int clicks = static_cast<int>(std::trunc(gathered / pixelsPerClick));
        // Both truncation and remainder keep the sign: 95 gives 2 clicks and leaves 15, -95 gives
        // -2 and leaves -15.
        gathered -= clicks * pixelsPerClick;
        return clicks;
    };
    Clicks clicks;
    const int vertical = axis(y, dy);
    const int horizontal = axis(x, dx);
    (vertical > 0 ? clicks.up : clicks.down) = std::abs(vertical);
    (horizontal > 0 ? clicks.left : clicks.right) = std::abs(horizontal);
    return clicks;
}

X11EventSink::X11EventSink(XTestPoster& poster, PointSpace space) : poster_(poster), space_(space) {}

void X11EventSink::moveTo(Point at) {
    const auto [x, y] = space_.toPixels(at.x, at.y);
    poster_.moveTo(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

// Zero doubles as "no such button"; mouseSequence relies on it to refuse a sequence before
// posting.
unsigned X11EventSink::xButton(int button) {
    switch (button) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 2;
    case 3: return 8;
    case 4: return 9;
    default: return 0;
    }
}

std::optional<Rect> X11EventSink::windowBounds(std::uint32_t window) {
    const auto frame = poster_.windowFrame(window);
    if (!frame) return std::nullopt;
    const auto [x, y] = space_.toPoints(frame->x, frame->y);
    return Rect(x, y, space_.toPoints(frame->width), space_.toPoints(frame->height));
}

bool X11EventSink::mouseSequence(const std::vector<RemoteInputEventSink::MouseEvent>& events) {
    // The whole sequence is checked before anything is posted, so a bad later event cannot leave a
    // button or modifier held down. Moves and left drags post no button, so their button number is
    // not checked.
    for (const auto& e : events) {
        if (!std::isfinite(e.point.x) || !std::isfinite(e.point.y)) return false;
        if (e.type != MouseEventType::mouseMoved && e.type != MouseEventType::leftMouseDragged && !xButton(e.button)) {
            return false;
        }
    }
    if (events.empty()) return true;
    // Only the first event's flags are read; its modifiers stay pressed across the whole sequence
    // and are released after the last event.
    const auto modifiers = RemoteInputKeys::modifierKeysyms(events.front().flags);
    poster_.modifiers(modifiers, true);
    for (const auto& e : events) {
        // The pointer goes first because an XTest button event acts wherever the pointer is.
        moveTo(e.point);
        switch (e.type) {
        case MouseEventType::leftMouseDown:
        case MouseEventType::rightMouseDown:
        case MouseEventType::otherMouseDown: poster_.button(xButton(e.button), true); break;
        case MouseEventType::leftMouseUp:
        case MouseEventType::rightMouseUp:
        case MouseEventType::otherMouseUp: poster_.button(xButton(e.button), false); break;
        case MouseEventType::mouseMoved:
        case MouseEventType::leftMouseDragged: break;
        }
    }
    poster_.modifiers(modifiers, false);
    poster_.flush();
    return true;
}

bool X11EventSink::wheel(double dx, double dy, Point at) {
    const auto clicks = accumulator_.add(dx, dy);
    // A scroll too small for a click, such as 15 pixels on a fresh axis, still succeeds: the delta
    // is kept and the pointer stays where it is.
    if (clicks == WheelAccumulator::Clicks{}) return true;
    moveTo(at);
    const std::pair<unsigned, int> buttons[] = {{4, clicks.up}, {5, clicks.down}, {6, clicks.left}, {7, clicks.right}};
    for (const auto& [button, count] : buttons) {
        for (int i = 0; i < count; ++i) {
            poster_.button(button, true);
            poster_.button(button, false);
        }
    }
    poster_.flush();
    return true;
}

RemoteInputEventSink X11EventSink::sink() {
    RemoteInputEventSink sink;
    sink.pointerLocation = [this] {
        const auto [px, py] = poster_.pointer();
        const auto [x, y] = space_.toPoints(px, py);
        return Point{x, y};
    };
    sink.mouseSequence = [this](const std::vector<RemoteInputEventSink::MouseEvent>& events) {
        return mouseSequence(events);
    };
    sink.scroll = [this](Point at, double dx, double dy) { return wheel(dx, dy, at); };
    sink.scrollDetailed = [this](Point at, double dx, double dy, const std::string&) { return wheel(dx, dy, at); };
    sink.text = [this](const std::u16string& units) {
        const bool typed = poster_.type(keysymsForText(units));
        poster_.flush();
        return typed;
    };
    sink.key = [this](std::uint16_t code, EventFlags flags) {
        const auto keysym = RemoteInputKeys::keysym(code);
        if (!keysym) return false;
        const bool posted = poster_.key(*keysym, RemoteInputKeys::modifierKeysyms(flags));
        poster_.flush();
        return posted;
    };
    return sink;
}

}  // namespace morlane
