#include "Platform/Pasteboard/X11Clipboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/Capture/X11Connection.hpp"
#include "Foundation/Log.hpp"

namespace morlane {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Pasteboard::Deadline;

// Xlib's error handler is process-wide. Errors on our connection (a requestor window that
// vanished mid-transfer, say) are expected and ignored; others go to the previous handler.
Mutex gHandlerLock;
std::vector<Display*> gOurDisplays MORLANE_GUARDED_BY(gHandlerLock);
XErrorHandler gPreviousHandler MORLANE_GUARDED_BY(gHandlerLock) = nullptr;
bool gHandlerInstalled MORLANE_GUARDED_BY(gHandlerLock) = false;

int onXError(Display* display, XErrorEvent* error) {
    XErrorHandler previous = nullptr;
    {
        MutexLock hold(gHandlerLock);
        if (std::find(gOurDisplays.begin(), gOurDisplays.end(), display) != gOurDisplays.end()) return 0;
        previous = gPreviousHandler;
    }
    return previous ? previous(display, error) : 0;
}

void adopt(Display* display) {
    MutexLock hold(gHandlerLock);
    gOurDisplays.push_back(display);
    if (!gHandlerInstalled) {
        gPreviousHandler = XSetErrorHandler(onXError);
        gHandlerInstalled = true;
    }
}

void release(Display* display) {
    MutexLock hold(gHandlerLock);
    std::erase(gOurDisplays, display);
}

}  // namespace

struct X11Clipboard::State {
    Display* display = nullptr;
    Window window = 0;
    int fixesEvent = 0;
    int wakeFd = -1;
    Limits limits;
    std::atomic<bool> stopping{false};
    std::int64_t changes = 0;
    Log log{"Clipboard"};

    Atom clipboard = 0, targets = 0, incr = 0, atomType = 0, timestamp = 0, multiple = 0, timeProperty = 0;

    // What we serve while we own the clipboard; every transfer of a type shares its bytes.
    struct Offer {
        std::string type;
        std::shared_ptr<const Bytes> data;
    };
    std::vector<Offer> items;
    Time ownedSince = CurrentTime;
    // INCR sends in progress, by requestor window and property.
    struct Outgoing {
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        Atom type = 0;
        Clock::time_point lastActivity;
    };
    std::map<std::pair<Window, Atom>, Outgoing> sends;

    // Each read asks for the contents into the next of these properties of our window, so
    // that the pieces of an abandoned INCR transfer never land where a later read looks.
    std::array<Atom, 8> readProperties{};
    std::size_t nextReadProperty = 0;
    Atom currentReadProperty = None;

    Mutex tasksLock;
    std::deque<std::function<void()>> tasks MORLANE_GUARDED_BY(tasksLock);

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }
    std::string atomName(Atom a) const {
        char* name = XGetAtomName(display, a);
        if (!name) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

    // Every event goes through here, also while a read waits for its own.
    void dispatch(XEvent& event) {
        if (event.type == fixesEvent + XFixesSelectionNotify) {
            if (reinterpret_cast<XFixesSelectionNotifyEvent&>(event).selection == clipboard) ++changes;
            return;
        }
        switch (event.type) {
            case SelectionRequest:
                serve(event.xselectionrequest);
                break;
            case SelectionClear:
                if (event.xselectionclear.selection == clipboard) items.clear();
                break;
            case SelectionNotify:
                discardLateAnswer(event.xselection);
                break;
            case PropertyNotify:
                if (event.xproperty.state == PropertyDelete) continueSend(event.xproperty.window, event.xproperty.atom);
                break;
            case DestroyNotify:
                std::erase_if(sends, [&](const auto& send) { return send.first.first == event.xdestroywindow.window; });
                break;
            default:
                break;
        }
    }

    // Dispatches what has arrived, after a round trip so that everything the server had sent
    // before now is among it (a change count read afterwards is current).
    void drain() {
        XSync(display, False);
        dispatchPending();
    }

    void dispatchPending() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            dispatch(event);
        }
    }

    // Waits for an event that `match` takes, dispatching every other one; false at the deadline.
    template <typename Match>
    bool waitFor(Match match, XEvent& out, Deadline deadline) {
        XFlush(display);
        for (;;) {
            while (XPending(display)) {
                XNextEvent(display, &out);
                if (match(out)) return true;
                dispatch(out);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || stopping) return false;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    // Serving ------------------------------------------------------------------------------

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        const Atom prop = request.property == None ? request.target : request.property;
        reply.property = None;
        if (request.selection == clipboard && !items.empty()) {
            if (request.target == targets) {
                std::vector<Atom> list{targets, timestamp};
                for (const auto& item : items) list.push_back(atom(item.type.c_str()));
                XChangeProperty(display, request.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = prop;
            } else if (request.target == timestamp) {
                const long since = static_cast<long>(ownedSince);
                XChangeProperty(display, request.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&since), 1);
                reply.property = prop;
            } else if (request.target != multiple) {
                const std::string wanted = atomName(request.target);
                for (const auto& item : items) {
                    if (item.type != wanted) continue;
                    if (sendData(request.requestor, prop, request.target, item.data)) reply.property = prop;
                    break;
                }
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    // False when the transfer would exceed the limits on sends under way: the requestor is
    // refused, as when the type is missing, and may ask again later.
    bool sendData(Window requestor, Atom prop, Atom type, const std::shared_ptr<const Bytes>& data) {
        if (data->size() <= incrementBytes) {
            XChangeProperty(display, requestor, prop, type, 8, PropModeReplace, data->data(), static_cast<int>(data->size()));
            return true;
        }
        if (const auto old = sends.find({requestor, prop}); old != sends.end()) sends.erase(old);
        expireSends();
        std::size_t pending = 0;
        for (const auto& [key, send] : sends) pending += send.data->size() - send.offset;
        if (sends.size() >= limits.maxSends || pending + data->size() > limits.maxSendBytes) return false;
        // Announce the size, then hand out a piece each time the requestor deletes the last;
        // its destruction ends the transfer.
        XSelectInput(display, requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(display, requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        sends[{requestor, prop}] = Outgoing{data, 0, type, Clock::now()};
        return true;
    }

    void continueSend(Window requestor, Atom prop) {
        const auto it = sends.find({requestor, prop});
        if (it == sends.end()) return;
        Outgoing& send = it->second;
        const std::size_t n = std::min(incrementBytes, send.data->size() - send.offset);
        XChangeProperty(display, requestor, prop, send.type, 8, PropModeReplace, send.data->data() + send.offset,
                        static_cast<int>(n));
        send.offset += n;
        send.lastActivity = Clock::now();
        if (n == 0) endSend(it);
        XFlush(display);
    }

    void endSend(std::map<std::pair<Window, Atom>, Outgoing>::iterator it) {
        const Window requestor = it->first.first;
        sends.erase(it);
        const bool more = std::any_of(sends.begin(), sends.end(), [&](const auto& s) { return s.first.first == requestor; });
        if (!more) XSelectInput(display, requestor, NoEventMask);
    }

    // How long the loop may sleep: until the first transfer under way would expire; no limit
    // while none is.
    int sleepMilliseconds() const {
        if (sends.empty()) return -1;
        auto first = Clock::time_point::max();
        for (const auto& send : sends) first = std::min(first, send.second.lastActivity + limits.sendIdleLimit);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count() + 1;
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // Drops the transfers whose requestors have not taken a piece for too long.
    void expireSends() {
        const auto now = Clock::now();
        for (auto it = sends.begin(); it != sends.end();) {
            auto next = std::next(it);
            if (now - it->second.lastActivity > limits.sendIdleLimit) endSend(it);
            it = next;
        }
    }

    // Reading ------------------------------------------------------------------------------

    bool ownsClipboard() const { return !items.empty() && XGetSelectionOwner(display, clipboard) == window; }

    // An answer that matched no read under way: the owner answered a read that gave up.
    void discardLateAnswer(const XSelectionEvent& answer) {
        if (answer.requestor != window || answer.property == None || answer.property == currentReadProperty) return;
        if (std::find(readProperties.begin(), readProperties.end(), answer.property) != readProperties.end())
            XDeleteProperty(display, window, answer.property);
    }

    void lapsed() const { log.notice("the clipboard's owner did not answer in time; the read is dropped"); }

    // The server's time now: that of a zero-length append to a property of our window.
    std::optional<Time> serverTime(Deadline deadline) {
        static const unsigned char nothing = 0;
        XChangeProperty(display, window, timeProperty, XA_INTEGER, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        const bool seen = waitFor(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == timeProperty;
            },
            event, deadline);
        if (!seen) return std::nullopt;
        return event.xproperty.time;
    }

    // Reads `property` of our window whole (deleting it); `type` receives its type.
    std::optional<Bytes> takeProperty(Atom property, Atom& type, std::size_t limit) {
        Bytes out;
        long offset = 0;
        for (;;) {
            Atom actualType = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* bytes = nullptr;
            if (XGetWindowProperty(display, window, property, offset, 65536, False, AnyPropertyType, &actualType, &format,
                                   &count, &after, &bytes) != Success)
                return std::nullopt;
            type = actualType;
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            if (bytes) {
                out.insert(out.end(), bytes, bytes + count * unit);
                XFree(bytes);
            }
            offset += static_cast<long>(format == 32 ? count : count * unit / 4);  // in 32-bit units
            if (after == 0 || out.size() > limit) break;
        }
        XDeleteProperty(display, window, property);
        XFlush(display);
        return out;
    }

    // Converts the clipboard to `target` by `deadline`, INCR steps included; none when the
    // owner refuses or is too slow (logged, once for the read).
    std::optional<Bytes> convert(Atom target, std::size_t limit, Atom& type, Deadline deadline) {
        if (Clock::now() >= deadline) {
            lapsed();
            return std::nullopt;
        }
        const Atom property = readProperties[nextReadProperty++ % readProperties.size()];
        currentReadProperty = property;
        struct Done {
            Atom& current;
            ~Done() { current = None; }
        } done{currentReadProperty};
        XDeleteProperty(display, window, property);
        const auto time = serverTime(deadline);
        if (!time) {
            if (!stopping) lapsed();
            return std::nullopt;
        }
        XConvertSelection(display, clipboard, target, property, window, *time);
        XEvent event;
        const bool answered = waitFor(
            [&](const XEvent& e) {
                const XSelectionEvent& a = e.xselection;
                return e.type == SelectionNotify && a.requestor == window && a.selection == clipboard && a.target == target &&
                       a.time == *time && (a.property == property || a.property == None);
            },
            event, deadline);
        if (!answered) {
            if (!stopping) lapsed();
            return std::nullopt;
        }
        if (event.xselection.property == None) return std::nullopt;
        auto first = takeProperty(property, type, limit);
        if (!first || type != incr) return first;
        // INCR: each new value of the property is the next piece; an empty one ends it.
        Bytes whole;
        for (;;) {
            XEvent piece;
            const bool more = waitFor(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                },
                piece, deadline);
            if (!more) {
                if (!stopping) lapsed();
                return std::nullopt;
            }
            auto bytes = takeProperty(property, type, limit);
            if (!bytes) return std::nullopt;
            if (bytes->empty()) return whole;
            whole.insert(whole.end(), bytes->begin(), bytes->end());
            if (whole.size() > limit) {
                // Enough to know it is too long; the owner's remaining pieces are left unread.
                return whole;
            }
        }
    }
};

X11Clipboard::X11Clipboard(const std::string& displayName, Limits limits) {
    Display* display = openX11Display(displayName);
    if (!display) return;
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
        closeX11Display(display);
        return;
    }
    adopt(display);
    auto state = std::make_unique<State>();
    state->display = display;
    state->fixesEvent = fixesEvent;
    state->limits = limits;
    state->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, state->window, PropertyChangeMask);
    state->clipboard = state->atom("CLIPBOARD");
    state->targets = state->atom("TARGETS");
    state->incr = state->atom("INCR");
    for (std::size_t i = 0; i < state->readProperties.size(); ++i)
        state->readProperties[i] = state->atom(("MORLANE_CLIPBOARD_" + std::to_string(i)).c_str());
    state->timeProperty = state->atom("MORLANE_TIME");
    state->timestamp = state->atom("TIMESTAMP");
    state->multiple = state->atom("MULTIPLE");
    XFixesSelectSelectionInput(display, state->window, state->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display, False);
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_ = std::move(state);
    thread_ = std::thread([this] { run(); });
}

X11Clipboard::~X11Clipboard() {
    if (!state_) return;
    state_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeFd, &one, sizeof one);
    thread_.join();
    // A connection that failed on the clipboard's thread is left alone: Xlib would block this
    // thread's call on it for good.
    if (!x11DisplayBroken(state_->display)) XDestroyWindow(state_->display, state_->window);
    closeX11Display(state_->display);
    release(state_->display);
    ::close(state_->wakeFd);
}

void X11Clipboard::run() {
    State& s = *state_;
    pthread_setname_np(pthread_self(), "x11.clipboard");
    while (!s.stopping) {
        s.dispatchPending();
        s.expireSends();
        std::deque<std::function<void()>> tasks;
        {
            MutexLock hold(s.tasksLock);
            tasks.swap(s.tasks);
        }
        for (auto& task : tasks) task();
        if (!tasks.empty()) continue;
        // Events already read off the connection (by a task's round trip) would not wake the poll.
        if (!x11DisplayBroken(s.display) && XEventsQueued(s.display, QueuedAfterFlush) > 0) continue;
        // A connection whose server went away is not watched any more: it would wake us at once.
        // Idle, the thread sleeps until the server sends an event or a task arrives.
        const int connection = x11DisplayBroken(s.display) ? -1 : ConnectionNumber(s.display);
        pollfd fds[2] = {{connection, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        ::poll(fds, 2, s.sleepMilliseconds());
        if (fds[1].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto n = ::read(s.wakeFd, &value, sizeof value);
        }
    }
    // Answer whoever still waits.
    MutexLock hold(s.tasksLock);
    for (auto& task : s.tasks) task();
    s.tasks.clear();
}

template <typename Result>
Result X11Clipboard::call(std::function<Result(State&)> task, std::optional<Deadline> deadline) {
    if (!state_ || state_->stopping) return Result{};
    if (std::this_thread::get_id() == thread_.get_id()) return task(*state_);
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    {
        MutexLock hold(state_->tasksLock);
        state_->tasks.push_back([this, promise, task = std::move(task)] {
            if (state_->stopping) return promise->set_value(Result{});
            promise->set_value(task(*state_));
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeFd, &one, sizeof one);
    // A read that ends at its deadline answers within a wait step of it; a read still queued
    // behind another is given up here (it then finds its deadline passed and does nothing).
    if (deadline && future.wait_until(*deadline + std::chrono::milliseconds(150)) != std::future_status::ready)
        return Result{};
    return future.get();
}

std::int64_t X11Clipboard::changeCount() {
    return call<std::int64_t>([](State& s) {
        s.drain();
        return s.changes;
    });
}

std::vector<std::string> X11Clipboard::types(Deadline deadline) {
    return call<std::vector<std::string>>([deadline](State& s) {
        std::vector<std::string> out;
        if (s.ownsClipboard()) {
            for (const auto& item : s.items) out.push_back(item.type);
            return out;
        }
        Atom type = None;
        const auto bytes = s.convert(s.targets, 1 << 20, type, deadline);
        if (!bytes || type != XA_ATOM) return out;
        const std::size_t count = bytes->size() / sizeof(long);
        for (std::size_t i = 0; i < count; ++i) {
            long value = 0;
            std::memcpy(&value, bytes->data() + i * sizeof(long), sizeof(long));
            const Atom a = static_cast<Atom>(value);
            if (a == s.targets || a == s.timestamp || a == s.multiple || a == None) continue;
            out.push_back(s.atomName(a));
        }
        return out;
    }, deadline);
}

std::optional<Bytes> X11Clipboard::data(const std::string& type, std::size_t limit, Deadline deadline) {
    return call<std::optional<Bytes>>([type, limit, deadline](State& s) -> std::optional<Bytes> {
        if (s.ownsClipboard()) {
            for (const auto& item : s.items) {
                if (item.type != type) continue;
                const auto end = item.data->begin() + static_cast<std::ptrdiff_t>(std::min(item.data->size(), limit + 1));
                Bytes out(item.data->begin(), end);
                return out;
            }
            return std::nullopt;
        }
        Atom actual = None;
        auto bytes = s.convert(s.atom(type.c_str()), limit, actual, deadline);
        if (bytes && bytes->size() > limit + 1) bytes->resize(limit + 1);
        return bytes;
    }, deadline);
}

bool X11Clipboard::write(std::vector<PasteboardItem> items) {
    return call<bool>([items = std::move(items)](State& s) mutable {
        if (items.empty()) return false;
        s.items.clear();
        for (auto& item : items) s.items.push_back({item.type, std::make_shared<const Bytes>(std::move(item.data))});
        while (!s.sends.empty()) s.endSend(s.sends.begin());  // transfers of the old contents end
        s.ownedSince = CurrentTime;
        XSetSelectionOwner(s.display, s.clipboard, s.window, CurrentTime);
        const bool owned = XGetSelectionOwner(s.display, s.clipboard) == s.window;
        if (!owned) s.items.clear();
        s.drain();  // count our own change before answering
        return owned;
    });
}

}  // namespace morlane
