#include "Platform/Pasteboard/X11Clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace morlane {

namespace {

using Clock = std::chrono::steady_clock;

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
    std::chrono::milliseconds timeout{3000};
    std::atomic<bool> stopping{false};
    std::int64_t changes = 0;

    Atom clipboard = 0, targets = 0, incr = 0, property = 0, atomType = 0, timestamp = 0, multiple = 0;

    // What we serve while we own the clipboard.
    std::vector<PasteboardItem> items;
    Time ownedSince = CurrentTime;
    // INCR sends in progress, by requestor window and property.
    struct Outgoing {
        Bytes data;
        std::size_t offset = 0;
        Atom type = 0;
    };
    std::map<std::pair<Window, Atom>, Outgoing> sends;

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
            case PropertyNotify:
                if (event.xproperty.state == PropertyDelete) continueSend(event.xproperty.window, event.xproperty.atom);
                break;
            default:
                break;
        }
    }

    void drain() {
        XSync(display, False);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            dispatch(event);
        }
    }

    // Waits for an event that `match` takes, dispatching every other one; false at the deadline.
    template <typename Match>
    bool waitFor(Match match, XEvent& out) {
        const auto deadline = Clock::now() + timeout;
        XFlush(display);
        for (;;) {
            while (XPending(display)) {
                XNextEvent(display, &out);
                if (match(out)) return true;
                dispatch(out);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
                    sendData(request.requestor, prop, request.target, item.data);
                    reply.property = prop;
                    break;
                }
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void sendData(Window requestor, Atom prop, Atom type, const Bytes& data) {
        if (data.size() <= incrementBytes) {
            XChangeProperty(display, requestor, prop, type, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
            return;
        }
        // Announce the size, then hand out a piece each time the requestor deletes the last.
        XSelectInput(display, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        XChangeProperty(display, requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        sends[{requestor, prop}] = Outgoing{data, 0, type};
    }

    void continueSend(Window requestor, Atom prop) {
        const auto it = sends.find({requestor, prop});
        if (it == sends.end()) return;
        Outgoing& send = it->second;
        const std::size_t n = std::min(incrementBytes, send.data.size() - send.offset);
        XChangeProperty(display, requestor, prop, send.type, 8, PropModeReplace, send.data.data() + send.offset,
                        static_cast<int>(n));
        send.offset += n;
        if (n == 0) {
            XSelectInput(display, requestor, NoEventMask);
            sends.erase(it);
        }
        XFlush(display);
    }

    // Reading ------------------------------------------------------------------------------

    bool ownsClipboard() const { return !items.empty() && XGetSelectionOwner(display, clipboard) == window; }

    // Reads our property whole (deleting it); `type` receives its type.
    std::optional<Bytes> takeProperty(Atom& type, std::size_t limit) {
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

    std::optional<Bytes> convert(Atom target, std::size_t limit, Atom& type) {
        XDeleteProperty(display, window, property);
        XConvertSelection(display, clipboard, target, property, window, CurrentTime);
        XEvent event;
        const bool answered = waitFor(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard;
            },
            event);
        if (!answered || event.xselection.property == None) return std::nullopt;
        auto first = takeProperty(type, limit);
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
                piece);
            if (!more) return std::nullopt;
            auto bytes = takeProperty(type, limit);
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

X11Clipboard::X11Clipboard(const std::string& displayName, std::chrono::milliseconds timeout) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return;
    int fixesEvent = 0, fixesError = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
        XCloseDisplay(display);
        return;
    }
    adopt(display);
    auto state = std::make_unique<State>();
    state->display = display;
    state->fixesEvent = fixesEvent;
    state->timeout = timeout;
    state->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, state->window, PropertyChangeMask);
    state->clipboard = state->atom("CLIPBOARD");
    state->targets = state->atom("TARGETS");
    state->incr = state->atom("INCR");
    state->property = state->atom("MORLANE_CLIPBOARD");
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
    XDestroyWindow(state_->display, state_->window);
    XCloseDisplay(state_->display);
    release(state_->display);
    ::close(state_->wakeFd);
}

void X11Clipboard::run() {
    State& s = *state_;
    pthread_setname_np(pthread_self(), "x11.clipboard");
    while (!s.stopping) {
        s.drain();
        std::deque<std::function<void()>> tasks;
        {
            MutexLock hold(s.tasksLock);
            tasks.swap(s.tasks);
        }
        for (auto& task : tasks) task();
        if (!tasks.empty()) continue;
        pollfd fds[2] = {{ConnectionNumber(s.display), POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        ::poll(fds, 2, 500);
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
Result X11Clipboard::call(std::function<Result(State&)> task, Result fallback) {
    if (!state_ || state_->stopping) return fallback;
    if (std::this_thread::get_id() == thread_.get_id()) return task(*state_);
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    {
        MutexLock hold(state_->tasksLock);
        state_->tasks.push_back([this, promise, task = std::move(task), fallback] {
            if (state_->stopping) return promise->set_value(fallback);
            promise->set_value(task(*state_));
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeFd, &one, sizeof one);
    return future.get();
}

std::int64_t X11Clipboard::changeCount() {
    return call<std::int64_t>([](State& s) {
        s.drain();
        return s.changes;
    }, 0);
}

std::vector<std::string> X11Clipboard::types() {
    return call<std::vector<std::string>>([](State& s) {
        std::vector<std::string> out;
        if (s.ownsClipboard()) {
            for (const auto& item : s.items) out.push_back(item.type);
            return out;
        }
        Atom type = None;
        const auto bytes = s.convert(s.targets, 1 << 20, type);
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
    }, {});
}

std::optional<Bytes> X11Clipboard::data(const std::string& type, std::size_t limit) {
    return call<std::optional<Bytes>>([type, limit](State& s) -> std::optional<Bytes> {
        if (s.ownsClipboard()) {
            for (const auto& item : s.items) {
                if (item.type != type) continue;
                Bytes out(item.data.begin(), item.data.begin() + static_cast<std::ptrdiff_t>(std::min(item.data.size(), limit + 1)));
                return out;
            }
            return std::nullopt;
        }
        Atom actual = None;
        auto bytes = s.convert(s.atom(type.c_str()), limit, actual);
        if (bytes && bytes->size() > limit + 1) bytes->resize(limit + 1);
        return bytes;
    }, std::nullopt);
}

bool X11Clipboard::write(std::vector<PasteboardItem> items) {
    return call<bool>([items = std::move(items)](State& s) mutable {
        if (items.empty()) return false;
        s.items = std::move(items);
        s.sends.clear();
        s.ownedSince = CurrentTime;
        XSetSelectionOwner(s.display, s.clipboard, s.window, CurrentTime);
        const bool owned = XGetSelectionOwner(s.display, s.clipboard) == s.window;
        if (!owned) s.items.clear();
        s.drain();  // count our own change before answering
        return owned;
    }, false);
}

}  // namespace morlane
