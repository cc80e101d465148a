/*
 * Answers questions about other applications' user interfaces (roles, states, focus, text ranges,
 * screen geometry) by calling them over the AT-SPI bus and translating the replies into AX words
 * and points. connect() finds the bus address, opens the bus and gives the connection to the
 * object, which closes it when destroyed. Small readers each send one message through call() and
 * decode its reply; the searches chain them from applications() down through children() and
 * states(). The time-out source is asked anew for each message sent through call(), and when it
 * gives nothing the message is not sent and the status is notAttempted.
 */
#include "Platform/Accessibility/AtspiAccessibility.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace morlane {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
// Path that AT-SPI uses for a reference to no object. children() and readReference() drop it, so
// it does not travel on as an element.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr std::uint32_t kScreenCoordinates = 0;
// Bound on the breadth-first focus search. Each visited element costs up to two round trips
// (states, then children), so a search makes at most 1024 calls.
constexpr std::size_t kMaxSearchedElements = 512;
// Bound on climbing parents and on descending to the element at a point, so that a tree whose
// references form a cycle cannot loop forever.
constexpr int kMaxDepth = 32;

// AT-SPI role numbers and state bits.
enum Role : std::uint32_t {
    // The values are compared with the numbers GetRole returns, so they must stay those of the
    // protocol.
    checkBox = 7, comboBox = 11, dialog = 16, filler = 20, frameRole = 23, label = 29, menuItem = 35,
    panel = 39, passwordText = 40, progressBar = 42, pushButton = 43, radioButton = 44, scrollBar = 48,
    slider = 51, splitPane = 53, text = 61, toggleButton = 62, window = 69, applicationRole = 75, entry = 79,
    section = 85, form = 87, link = 88, documentWeb = 95, grouping = 99, staticRole = 116,
};
enum State : unsigned {
    // These are bit positions, not masks: focused = 12 stands for the mask 1 << 12, which is 4096.
    // Test them with has().
    active = 1, editable = 7, enabled = 8, focused = 12, multiLine = 17, showing = 25,
};
bool has(std::uint64_t states, unsigned bit) { return (states >> bit) & 1u; }

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Meant for a call that already failed. Errors that say the application lacks the method,
// interface or property become unsupported, which lets focusedIn() fall back to its own search;
// any other error, or one without a name, is failed.
AXStatus statusOf(const sd_bus_error& error) {
    if (!error.name) return AXStatus::failed;
    static constexpr const char* unsupported[] = {
        "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownProperty", "org.freedesktop.DBus.Error.NotSupported",
        "org.freedesktop.DBus.Error.InvalidArgs"};
    for (const char* name : unsupported) {
        if (std::strcmp(error.name, name) == 0) return AXStatus::unsupported;
    }
    return AXStatus::failed;
}

// One method call bounded by the next time-out of `timeout`; `append` adds the arguments.
template <typename Append>
AXStatus call(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member,
              const AXTimeoutSource& timeout, Append&& append, Message& reply) {
    // The source is asked before anything is built, so an unset source or an exhausted one costs
    // no traffic. A chain of calls thus draws a fresh limit for each step.
    const std::optional<float> seconds = timeout ? timeout() : std::nullopt;
    if (!seconds) return AXStatus::notAttempted;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member) < 0) return AXStatus::failed;
    // From here the message is owned, so the early return after a failed append releases it too.
    Message message(raw);
    if (append(raw) < 0) return AXStatus::failed;
    sd_bus_error error{};
    sd_bus_message* answer = nullptr;
    // sd_bus_call takes 0 as a request for its default time-out, so a tiny or zero remainder is
    // raised to 1 microsecond. For example 0.25 seconds gives 250000, while 0.0000001 seconds
    // would truncate to 0 and becomes 1.
    const auto usec = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(*seconds) * 1e6));
    const int r = sd_bus_call(bus, raw, usec, &error, &answer);
    // The status is taken before the error is freed, since statusOf() reads the name held in it.
    const AXStatus status = r < 0 ? statusOf(error) : AXStatus::ok;
    sd_bus_error_free(&error);
    // The answer is null after a failed call, which also clears a reply left from an earlier use
    // of the same variable. Callers read the reply only when the status is ok.
    reply.reset(answer);
    return status;
}

// Shorthand for methods without arguments, sent to the element's own bus name and object path.
AXStatus call(sd_bus* bus, const AXElement& target, const char* interface, const char* member,
              const AXTimeoutSource& timeout, Message& reply) {
    return call(bus, target.bus.c_str(), target.path.c_str(), interface, member, timeout,
                [](sd_bus_message*) { return 0; }, reply);
}

// Reads a property and enters its variant of type `signature`.
AXStatus property(sd_bus* bus, const AXElement& target, const char* interface, const char* name,
                  const char* signature, const AXTimeoutSource& timeout, Message& reply) {
    const AXStatus s = call(bus, target.bus.c_str(), target.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            timeout,
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); }, reply);
    if (s != AXStatus::ok) return s;
    // Properties.Get wraps its value in a variant. Entering it here leaves the cursor on the
    // value, so callers read it directly with the plain type; a variant of another type counts as
    // failed.
    return sd_bus_message_enter_container(reply.get(), 'v', signature) < 0 ? AXStatus::failed : AXStatus::ok;
}

// Reads one (bus name, path) pair at the cursor. The pointers start as null, so the end of an
// array, where nothing is read, gives no element just as a null reference or an empty bus name
// does.
std::optional<AXElement> readReference(sd_bus_message* m) {
    const char* name = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "(so)", &name, &path) < 0 || !name || !path) return std::nullopt;
    if (std::strcmp(path, kNullPath) == 0 || name[0] == '\0') return std::nullopt;
    return AXElement{name, path};
}

template <typename T>
AXAnswer<T> fail(AXStatus s) {
    // Carries a status over to an answer of another type. An answer built here has no value, so ok
    // is replaced by failed: a status of ok without a value would mislead callers.
    return AXAnswer<T>::with(s == AXStatus::ok ? AXStatus::failed : s);
}

// Coordinates are signed, since a window can begin left of or above the screen's origin. The box
// is still in the units of the bus; frame() converts it.
std::optional<AXRect> readBox(sd_bus_message* m) {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (sd_bus_message_read(m, "(iiii)", &x, &y, &w, &h) < 0) return std::nullopt;
    return AXRect{double(x), double(y), double(w), double(h)};
}

}  // namespace

// A non-empty environment variable wins and needs no traffic. Otherwise the session bus is asked
// over a short-lived connection. An empty string means that no address was found.
std::string AtspiAccessibility::busAddress(double timeout) {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    std::string address;
    sd_bus* session = nullptr;
    if (sd_bus_open_user(&session) < 0 || !session) return address;
    Message reply;
    // The source hands out the same limit whenever it is asked; this path makes a single call.
    const AXStatus s = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                            [timeout] { return std::optional<float>(static_cast<float>(timeout)); },
                            [](sd_bus_message*) { return 0; }, reply);
    const char* found = nullptr;
    // The text read belongs to the reply message, so it is copied into address before the reply is
    // released.
    if (s == AXStatus::ok && sd_bus_message_read(reply.get(), "s", &found) >= 0 && found) address = found;
    reply.reset();
    sd_bus_flush_close_unref(session);
    return address;
}

// Gives nullptr when no address is found or when any step of the set-up fails; a partly set-up bus
// is released first.
std::unique_ptr<AtspiAccessibility> AtspiAccessibility::connect(double timeout, PointSpace space) {
    const std::string address = busAddress(timeout);
    if (address.empty()) return nullptr;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // The address and the client role must be set before the start. As a bus client sd-bus
    // performs the Hello exchange, which gives the connection the unique name that applications()
    // compares with.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    // Applies to calls that bring no limit of their own, here the Ping in answers(). call() passes
    // its own limit each time.
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout * 1e6));
    return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(bus, space));
}

// Takes over the caller's reference to the bus; the destructor gives it back.
AtspiAccessibility::AtspiAccessibility(sd_bus* bus, PointSpace space) : bus_(bus), space_(space) {}

// A position and a length are converted by different overloads of the point space: the corner as a
// pair, width and height one at a time.
AXRect AtspiAccessibility::toPoints(double x, double y, double width, double height) const {
    const auto [px, py] = space_.toPoints(x, y);
    return {px, py, space_.toPoints(width), space_.toPoints(height)};
}
AtspiAccessibility::~AtspiAccessibility() { sd_bus_flush_close_unref(bus_); }

// Looks only at the state of the connection and sends nothing; answers() is the one that makes a
// round trip.
bool AtspiAccessibility::trusted() { return sd_bus_is_open(bus_) > 0; }

// Pings the bus daemon itself, not an application, so the result does not depend on any
// application being responsive. An error reply counts as no answer.
bool AtspiAccessibility::answers() {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                     "Ping", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // Whatever else arrived meanwhile (the bus's own greeting) is read and dropped, so that a
    // connection kept for years holds nothing queued.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    return r >= 0;
}

AXAnswer<std::vector<AXElement>> AtspiAccessibility::children(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, element, kAccessible, "GetChildren", timeout, reply);
    if (s != AXStatus::ok) return fail<std::vector<AXElement>>(s);
    std::vector<AXElement> out;
    // The cursor must be inside the array before its pairs can be read one after another.
    if (sd_bus_message_enter_container(reply.get(), 'a', "(so)") < 0) return fail<std::vector<AXElement>>(AXStatus::failed);
    while (true) {
        const char* name = nullptr;
        const char* path = nullptr;
        // Zero marks the end of the array and a negative value a decoding error. Both end the
        // loop, and the elements read so far are returned.
        const int r = sd_bus_message_read(reply.get(), "(so)", &name, &path);
        if (r <= 0) break;
        if (std::strcmp(path, kNullPath) != 0) out.push_back({name, path});
    }
    return AXAnswer<std::vector<AXElement>>::of(std::move(out));
}

// The children of the registry's root object are the registered applications.
AXAnswer<std::vector<AXElement>> AtspiAccessibility::applications(const AXTimeoutSource& timeout) {
    auto apps = children({kRegistry, kRoot}, timeout);
    if (!apps.value) return apps;
    const char* own = nullptr;
    // Entries that live on this very connection are dropped, so the searches built on this list do
    // not send calls to themselves. If the unique name cannot be had, the list stays as it is.
    if (sd_bus_get_unique_name(bus_, &own) >= 0 && own) {
        std::erase_if(*apps.value, [&](const AXElement& e) { return e.bus == own; });
    }
    return apps;
}

AXAnswer<std::uint32_t> AtspiAccessibility::atspiRole(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, element, kAccessible, "GetRole", timeout, reply);
    std::uint32_t role = 0;
    if (s != AXStatus::ok) return fail<std::uint32_t>(s);
    if (sd_bus_message_read(reply.get(), "u", &role) < 0) return fail<std::uint32_t>(AXStatus::failed);
    return AXAnswer<std::uint32_t>::of(role);
}

// Fetches the element's state set as one 64-bit word, to be tested with has(). One fetch serves
// several tests, as in elementAtPosition(), which looks at showing and active.
AXAnswer<std::uint64_t> AtspiAccessibility::states(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, element, kAccessible, "GetState", timeout, reply);
    if (s != AXStatus::ok) return fail<std::uint64_t>(s);
    std::uint32_t low = 0, high = 0;
    // The states come as an array of two 32-bit words, low word first. Both are required: a
    // shorter array is a failure, not a set with empty upper states.
    if (sd_bus_message_enter_container(reply.get(), 'a', "u") < 0 || sd_bus_message_read(reply.get(), "u", &low) <= 0 ||
        sd_bus_message_read(reply.get(), "u", &high) <= 0) {
        return fail<std::uint64_t>(AXStatus::failed);
    }
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // With low = 4352 (bits 8 and 12) and high = 0 the element is enabled and focused; bit 0 of
    // high would become bit 32.
    return AXAnswer<std::uint64_t>::of((std::uint64_t(high) << 32) | low);
}

AXAnswer<std::vector<std::string>> AtspiAccessibility::interfaces(const AXElement& element,
                                                                  const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, element, kAccessible, "GetInterfaces", timeout, reply);
    if (s != AXStatus::ok) return fail<std::vector<std::string>>(s);
    // sd-bus hands over a null-terminated array whose strings and the array itself belong to the
    // caller. Each string is freed once copied, then the array; the loop also accepts a null
    // array.
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply.get(), &names) < 0) return fail<std::vector<std::string>>(AXStatus::failed);
    std::vector<std::string> out;
    for (char** n = names; n && *n; ++n) {
        out.emplace_back(*n);
        std::free(*n);
    }
    std::free(names);
    return AXAnswer<std::vector<std::string>>::of(std::move(out));
}

// Translates the role number through the table and answers AXUnknown, with status ok, for numbers
// not listed. Several roles share one word, so the translation cannot be reversed.
AXAnswer<std::string> AtspiAccessibility::role(const AXElement& element, const AXTimeoutSource& timeout) {
    const auto r = atspiRole(element, timeout);
    if (!r.value) return fail<std::string>(r.status);
    static const std::map<std::uint32_t, const char*> words = {
        {entry, "AXTextField"},        {passwordText, "AXTextField"},  {text, "AXTextArea"},
        {comboBox, "AXComboBox"},      {documentWeb, "AXWebArea"},     {panel, "AXGroup"},
        {section, "AXGroup"},          {filler, "AXGroup"},            {form, "AXGroup"},
        {grouping, "AXGroup"},         {pushButton, "AXButton"},       {toggleButton, "AXButton"},
        {checkBox, "AXCheckBox"},      {radioButton, "AXRadioButton"}, {slider, "AXSlider"},
        {menuItem, "AXMenuItem"},      {scrollBar, "AXScrollBar"},     {progressBar, "AXProgressIndicator"},
        {label, "AXStaticText"},       {staticRole, "AXStaticText"},   {link, "AXLink"},
        {splitPane, "AXSplitGroup"},   {frameRole, "AXWindow"},        {window, "AXWindow"},
        {dialog, "AXWindow"},          {applicationRole, "AXApplication"},
    };
    if (auto it = words.find(*r.value); it != words.end()) {
        // Text roles are told apart by their line states: multi-line text is a text area.
        if (*r.value == entry || *r.value == text) {
            const auto st = states(element, timeout);
            if (!st.value) return fail<std::string>(st.status);
            return AXAnswer<std::string>::of(has(*st.value, multiLine) ? "AXTextArea" : "AXTextField");
        }
        return AXAnswer<std::string>::of(it->second);
    }
    return AXAnswer<std::string>::of("AXUnknown");
}

// Only two roles can have a subrole. A password field is recognised by its number alone, an entry
// needs a second call for its attributes, and the rest answer noValue.
AXAnswer<std::string> AtspiAccessibility::subrole(const AXElement& element, const AXTimeoutSource& timeout) {
    const auto r = atspiRole(element, timeout);
    if (!r.value) return fail<std::string>(r.status);
    if (*r.value == passwordText) return AXAnswer<std::string>::of("AXSecureTextField");
    if (*r.value != entry) return AXAnswer<std::string>::with(AXStatus::noValue);
    // Web engines mark search boxes in their attributes.
    Message reply;
    const AXStatus s = call(bus_, element, kAccessible, "GetAttributes", timeout, reply);
    if (s != AXStatus::ok) return fail<std::string>(s);
    if (sd_bus_message_enter_container(reply.get(), 'a', "{ss}") < 0) return fail<std::string>(AXStatus::failed);
    const char* key = nullptr;
    const char* value = nullptr;
    while (sd_bus_message_read(reply.get(), "{ss}", &key, &value) > 0) {
        // The value is searched for the word rather than compared, because xml-roles can list
        // several roles: "searchbox textbox" matches as well as "searchbox".
        if (std::strcmp(key, "xml-roles") == 0 && std::strstr(value, "searchbox")) {
            return AXAnswer<std::string>::of("AXSearchField");
        }
    }
    return AXAnswer<std::string>::with(AXStatus::noValue);
}

AXAnswer<std::string> AtspiAccessibility::stringAttribute(const AXElement& element, std::string_view name,
                                                          const AXTimeoutSource& timeout) {
    if (name == "AXRole") return role(element, timeout);
    if (name == "AXSubrole") return subrole(element, timeout);
    return AXAnswer<std::string>::with(AXStatus::unsupported);
}

AXAnswer<bool> AtspiAccessibility::boolAttribute(const AXElement& element, std::string_view name,
                                                 const AXTimeoutSource& timeout) {
    // The states are fetched before the name is looked at, so a failure to fetch them is reported
    // even for a name that would be unsupported.
    const auto st = states(element, timeout);
    if (!st.value) return fail<bool>(st.status);
    if (name == "AXEnabled") return AXAnswer<bool>::of(has(*st.value, enabled));
    if (name == "AXIsEditable") {
        // The editable state settles the question without a call for the role, which is needed
        // only when the state is absent.
        if (has(*st.value, editable)) return AXAnswer<bool>::of(true);
        const auto r = atspiRole(element, timeout);
        if (!r.value) return fail<bool>(r.status);
        // Text roles without the editable state are read-only; others do not say.
        if (*r.value == entry || *r.value == passwordText || *r.value == text) return AXAnswer<bool>::of(false);
        return AXAnswer<bool>::with(AXStatus::noValue);
    }
    return AXAnswer<bool>::with(AXStatus::unsupported);
}

AXAnswer<bool> AtspiAccessibility::isSettable(const AXElement& element, std::string_view name,
                                              const AXTimeoutSource& timeout) {
    // Each settable attribute depends on one AT-SPI interface: replacing the text needs
    // EditableText, moving the selection needs Text. Other names are unsupported and cause no
    // call.
    const char* needed = name == "AXValue" ? "org.a11y.atspi.EditableText"
                         : name == "AXSelectedTextRange" ? kText
                                                         : nullptr;
    if (!needed) return AXAnswer<bool>::with(AXStatus::unsupported);
    const auto st = states(element, timeout);
    if (!st.value) return fail<bool>(st.status);
    // Without the editable state the answer is a plain false, and the list of interfaces is not
    // fetched.
    if (!has(*st.value, editable)) return AXAnswer<bool>::of(false);
    const auto names = interfaces(element, timeout);
    if (!names.value) return fail<bool>(names.status);
    return AXAnswer<bool>::of(std::find(names.value->begin(), names.value->end(), needed) != names.value->end());
}

AXAnswer<AXElement> AtspiAccessibility::parent(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = property(bus_, element, kAccessible, "Parent", "(so)", timeout, reply);
    if (s != AXStatus::ok) return fail<AXElement>(s);
    auto p = readReference(reply.get());
    // Only the path is compared, not the bus name, so a parent at the root path of any application
    // counts as no parent, like the registry's root. Climbs therefore end below that object.
    if (!p || p->path == kRoot) return AXAnswer<AXElement>::with(AXStatus::noValue);
    return AXAnswer<AXElement>::of(*p);
}

AXAnswer<AXElement> AtspiAccessibility::elementAttribute(const AXElement& element, std::string_view name,
                                                         const AXTimeoutSource& timeout) {
    if (name == "AXParent") return parent(element, timeout);
    // The element is taken as the application here: focusedElement() looks among its children for
    // the active window.
    if (name == "AXFocusedUIElement") return focusedElement(element, timeout);
    if (name == "AXEditableAncestor") {
        // The outermost element of the editable run that holds this one.
        auto st = states(element, timeout);
        if (!st.value) return fail<AXElement>(st.status);
        if (!has(*st.value, editable)) return AXAnswer<AXElement>::with(AXStatus::noValue);
        AXElement root = element;
        // Climbs while the parent is editable too. With an editable document holding an editable
        // section that holds this element, root moves to the section, then to the document, and
        // stops at the first parent that is not editable. A parent or state that cannot be read
        // also stops the climb, and the outermost element found so far is the answer.
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            auto up = parent(root, timeout);
            if (!up.value) break;
            auto upStates = states(*up.value, timeout);
            if (!upStates.value || !has(*upStates.value, editable)) break;
            root = *up.value;
        }
        return AXAnswer<AXElement>::of(root);
    }
    return AXAnswer<AXElement>::with(AXStatus::unsupported);
}

// Asks the bus daemon who owns the element's bus name, so the application itself need not respond.
// A process number of 0 is treated as a failure.
AXAnswer<std::int32_t> AtspiAccessibility::pid(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", timeout,
                            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", element.bus.c_str()); }, reply);
    if (s != AXStatus::ok) return fail<std::int32_t>(s);
    std::uint32_t pid = 0;
    if (sd_bus_message_read(reply.get(), "u", &pid) < 0 || pid == 0) return fail<std::int32_t>(AXStatus::failed);
    return AXAnswer<std::int32_t>::of(static_cast<std::int32_t>(pid));
}

AXAnswer<AXElement> AtspiAccessibility::activeWindow(const AXElement& app, const AXTimeoutSource& timeout) {
    auto windows = children(app, timeout);
    if (!windows.value) return fail<AXElement>(windows.status);
    for (const auto& w : *windows.value) {
        auto st = states(w, timeout);
        // An exhausted time-out ends the search, since further calls would not be sent either. A
        // window whose states fail for another reason is passed over.
        if (st.status == AXStatus::notAttempted) return fail<AXElement>(st.status);
        if (st.value && has(*st.value, active)) return AXAnswer<AXElement>::of(w);
    }
    return AXAnswer<AXElement>::with(AXStatus::noValue);
}

// The frontmost application is the first one in the registry's list that has an active window.
// Applications that fail to answer are skipped, but a failure to get the process number of the one
// found is returned.
AXAnswer<std::pair<std::int32_t, AXElement>> AtspiAccessibility::frontmostApplication(const AXTimeoutSource& timeout) {
    using Answer = AXAnswer<std::pair<std::int32_t, AXElement>>;
    auto apps = applications(timeout);
    if (!apps.value) return fail<std::pair<std::int32_t, AXElement>>(apps.status);
    for (const auto& app : *apps.value) {
        auto w = activeWindow(app, timeout);
        if (w.status == AXStatus::notAttempted) return Answer::with(w.status);
        if (!w.value) continue;
        auto p = pid(app, timeout);
        if (!p.value) return fail<std::pair<std::int32_t, AXElement>>(p.status);
        return Answer::of({*p.value, app});
    }
    return Answer::with(AXStatus::noValue);
}

AXAnswer<AXElement> AtspiAccessibility::application(std::int32_t wanted, const AXTimeoutSource& timeout) {
    auto apps = applications(timeout);
    if (!apps.value) return fail<AXElement>(apps.status);
    for (const auto& app : *apps.value) {
        auto p = pid(app, timeout);
        if (p.status == AXStatus::notAttempted) return fail<AXElement>(p.status);
        // The comparison is with an optional, so an application whose process number is unknown
        // compares unequal and the search goes on.
        if (p.value == wanted) return AXAnswer<AXElement>::of(app);
    }
    return AXAnswer<AXElement>::with(AXStatus::noValue);
}

AXAnswer<AXElement> AtspiAccessibility::focusedIn(const AXElement& window, const AXTimeoutSource& timeout) {
    // One query where the application offers collections: the first element whose states hold
    // "focused", in document order.
    Message reply;
    const AXStatus s = call(
        bus_, window.bus.c_str(), window.path.c_str(), kCollection, "GetMatches", timeout,
        [](sd_bus_message* m) {
            // The state set travels as two 32-bit words, the low one first: bit 12 gives {4096,
            // 0}.
            const std::int32_t focusedStates[2] = {1 << focused, 0};
            const std::int32_t noRoles[4] = {0, 0, 0, 0};
            constexpr std::int32_t all = 1;
            // The rule is a structure of states, attributes, roles and interfaces, each followed
            // by its match type, and a final flag for inversion. The fields must be appended in
            // exactly this order. Attributes, roles and interfaces are left empty, so only the
            // state restricts the match. Each append runs only if those before it succeeded, and
            // the first error is what call() sees.
            int r = sd_bus_message_open_container(m, 'r', "aiia{ss}iaiiasib");
            if (r >= 0) r = sd_bus_message_append_array(m, 'i', focusedStates, sizeof focusedStates);
            if (r >= 0) r = sd_bus_message_append(m, "i", all);
            if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 0);
            if (r >= 0) r = sd_bus_message_append(m, "i", all);
            if (r >= 0) r = sd_bus_message_append_array(m, 'i', noRoles, sizeof noRoles);
            if (r >= 0) r = sd_bus_message_append(m, "i", all);
            if (r >= 0) r = sd_bus_message_append(m, "as", 0);
            if (r >= 0) r = sd_bus_message_append(m, "ib", all, 0);
            if (r >= 0) r = sd_bus_message_close_container(m);
            // Sort order, then the largest number of matches, then whether to traverse the tree:
            // one match is enough.
            if (r >= 0) r = sd_bus_message_append(m, "uib", std::uint32_t{1}, std::int32_t{1}, 1);
            return r;
        },
        reply);
    // These two end the query, as a search element by element would put many more calls to an
    // application that failed to answer one. Only unsupported, or a reply that is not an array of
    // references, goes on to the search below.
    if (s == AXStatus::notAttempted || s == AXStatus::failed) return fail<AXElement>(s);
    if (s == AXStatus::ok && sd_bus_message_enter_container(reply.get(), 'a', "(so)") >= 0) {
        // An empty array leaves readReference() without an element. That is a real answer, nothing
        // in the window has focus, so the slow search is not started.
        if (auto found = readReference(reply.get())) return AXAnswer<AXElement>::of(*found);
        return AXAnswer<AXElement>::with(AXStatus::noValue);
    }
    // Without collections: a bounded breadth-first search.
    std::deque<AXElement> queue{window};
    std::size_t seen = 0;
    while (!queue.empty() && seen++ < kMaxSearchedElements) {
        // The element is copied, since pop_front() destroys the one in the queue while it is still
        // needed for the calls below.
        const AXElement e = queue.front();
        queue.pop_front();
        auto st = states(e, timeout);
        if (st.status == AXStatus::notAttempted) return fail<AXElement>(st.status);
        // The window may hold the focused state itself, but it is only the starting point: the
        // search goes on to its children. Elements whose states cannot be read are not matched,
        // yet their children are still queued.
        if (st.value && has(*st.value, focused) && !(e == window)) return AXAnswer<AXElement>::of(e);
        auto kids = children(e, timeout);
        if (kids.value) queue.insert(queue.end(), kids.value->begin(), kids.value->end());
    }
    return AXAnswer<AXElement>::with(AXStatus::noValue);
}

// With an application given, only that one is examined; without one, the whole list is gone
// through until an active window turns up.
AXAnswer<AXElement> AtspiAccessibility::focusedElement(const std::optional<AXElement>& app,
                                                       const AXTimeoutSource& timeout) {
    std::vector<AXElement> apps;
    if (app) {
        apps.push_back(*app);
    } else {
        auto all = applications(timeout);
        if (!all.value) return fail<AXElement>(all.status);
        apps = std::move(*all.value);
    }
    // An application that does not answer may be the one holding the active window: then
    // nobody can say what has focus.
    bool silent = false;
    for (const auto& a : apps) {
        auto w = activeWindow(a, timeout);
        if (w.status == AXStatus::notAttempted || w.status == AXStatus::failed) {
            // For a single given application its failure is the answer. In a search over all of
            // them a failure is only remembered, because a later application may still hold the
            // active window.
            if (app || w.status == AXStatus::notAttempted) return fail<AXElement>(w.status);
            silent = true;
            continue;
        }
        if (!w.value) continue;
        // The first active window settles the matter, even when nothing in it has focus; later
        // applications are not asked.
        return focusedIn(*w.value, timeout);
    }
    // Reached when no active window was found. For example, with three applications of which one
    // failed and two have no active window the result is failed; had all three answered, it would
    // be noValue.
    return AXAnswer<AXElement>::with(silent ? AXStatus::failed : AXStatus::noValue);
}

AXAnswer<AXRect> AtspiAccessibility::frame(const AXElement& element, const AXTimeoutSource& timeout) {
    Message reply;
    const AXStatus s = call(bus_, element.bus.c_str(), element.path.c_str(), kComponent, "GetExtents", timeout,
                            [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kScreenCoordinates); }, reply);
    if (s != AXStatus::ok) return fail<AXRect>(s);
    auto box = readBox(reply.get());
    // The extents arrive in pixels of the screen and leave in points, the unit that
    // elementAtPosition() compares with.
    return box ? AXAnswer<AXRect>::of(toPoints(box->x, box->y, box->width, box->height)) : fail<AXRect>(AXStatus::failed);
}

AXAnswer<std::pair<std::int64_t, std::int64_t>> AtspiAccessibility::selectedTextRange(const AXElement& element,
                                                                                      const AXTimeoutSource& timeout) {
    using Range = std::pair<std::int64_t, std::int64_t>;
    Message reply;
    // Asks for the first selection, number 0; further selections are not looked at.
    AXStatus s = call(bus_, element.bus.c_str(), element.path.c_str(), kText, "GetSelection", timeout,
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "i", std::int32_t{0}); }, reply);
    if (s == AXStatus::notAttempted) return fail<Range>(s);
    std::int32_t start = 0, end = 0;
    // AT-SPI gives start and end offsets, while the result is a location and a length: 5 and 9
    // become {5, 4}. An empty selection, or a call that failed for a reason other than the
    // time-out, goes on to the caret.
    if (s == AXStatus::ok && sd_bus_message_read(reply.get(), "ii", &start, &end) >= 0 && end > start) {
        return AXAnswer<Range>::of({start, end - start});
    }
    s = property(bus_, element, kText, "CaretOffset", "i", timeout, reply);
    if (s != AXStatus::ok) return fail<Range>(s);
    std::int32_t caret = 0;
    if (sd_bus_message_read(reply.get(), "i", &caret) < 0) return fail<Range>(AXStatus::failed);
    // The caret is a range of length 0, which boundsForRange() accepts as the position of the
    // caret.
    return AXAnswer<Range>::of({caret, 0});
}

AXAnswer<AXRect> AtspiAccessibility::boundsForRange(const AXElement& element, std::int64_t location,
                                                    std::int64_t length, const AXTimeoutSource& timeout) {
    // Offsets travel as 32-bit integers, so a negative or larger location answers noValue before
    // any call is made.
    if (location < 0 || location > INT32_MAX || length < 0 || location + length > INT32_MAX) {
        return AXAnswer<AXRect>::with(AXStatus::noValue);
    }
    Message reply;
    AXStatus s;
    if (length == 0) {
        // The caret's edge: the left edge of the character at the location, zero wide.
        s = call(bus_, element.bus.c_str(), element.path.c_str(), kText, "GetCharacterExtents", timeout,
                 [&](sd_bus_message* m) {
                     return sd_bus_message_append(m, "iu", std::int32_t(location), kScreenCoordinates);
                 },
                 reply);
    } else {
        s = call(bus_, element.bus.c_str(), element.path.c_str(), kText, "GetRangeExtents", timeout,
                 [&](sd_bus_message* m) {
                     // The method wants an end offset, not a length: location 5 with length 4 is
                     // sent as 5 and 9, the reverse of the step in selectedTextRange().
                     return sd_bus_message_append(m, "iiu", std::int32_t(location), std::int32_t(location + length),
                                                  kScreenCoordinates);
                 },
                 reply);
    }
    if (s != AXStatus::ok) return fail<AXRect>(s);
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (sd_bus_message_read(reply.get(), "iiii", &x, &y, &w, &h) < 0) return fail<AXRect>(AXStatus::failed);
    // For a caret the width of the character is dropped and its left edge and height are kept. A
    // character at x = 40, 8 wide and 16 high, gives a box at 40 of width 0 and height 16, before
    // the conversion to points.
    return AXAnswer<AXRect>::of(toPoints(x, y, length == 0 ? 0.0 : double(w), h));
}

// Takes a position in points, picks the window that contains it and then asks downwards for the
// deepest element there. If the point lies in no listed window, the answer is noValue.
AXAnswer<AXElement> AtspiAccessibility::elementAtPosition(double x, double y, const AXTimeoutSource& timeout) {
    auto apps = applications(timeout);
    if (!apps.value) return fail<AXElement>(apps.status);
    // Active windows first: they are on top.
    std::vector<std::pair<bool, AXElement>> windows;
    for (const auto& app : *apps.value) {
        auto ws = children(app, timeout);
        if (ws.status == AXStatus::notAttempted) return fail<AXElement>(ws.status);
        if (!ws.value) continue;
        for (const auto& w : *ws.value) {
            auto st = states(w, timeout);
            if (st.status == AXStatus::notAttempted) return fail<AXElement>(st.status);
            // Windows that are not showing are left out, so a hidden one cannot catch the point.
            // The active state is stored beside each window as the sort key.
            if (st.value && has(*st.value, showing)) windows.emplace_back(has(*st.value, active), w);
        }
    }
    // A stable sort moves the active windows forward and keeps the order of the list within both
    // groups.
    std::stable_sort(windows.begin(), windows.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // The position is needed in both units: windows are compared in points, as frame() returns
    // them, while the applications are asked in pixels.
    const auto pixels = space_.toPixels(x, y);
    const double pixelX = pixels.first, pixelY = pixels.second;
    for (const auto& [isActive, w] : windows) {
        auto box = frame(w, timeout);
        if (box.status == AXStatus::notAttempted) return fail<AXElement>(box.status);
        // The right and bottom edges are outside: a window at x = 100 with width 50 holds 100 up
        // to but not including 150, so a point on the border of two adjacent windows falls into
        // one of them.
        if (!box.value || x < box.value->x || y < box.value->y || x >= box.value->x + box.value->width ||
            y >= box.value->y + box.value->height) {
            continue;
        }
        AXElement hit = w;
        // Each answer is asked again for what lies at the same point, because one call may stop at
        // an intermediate container. The descent ends when the element names itself, names nothing
        // or cannot answer, and the last element reached is kept; at worst that is the window.
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            Message reply;
            const AXStatus s = call(bus_, hit.bus.c_str(), hit.path.c_str(), kComponent, "GetAccessibleAtPoint", timeout,
                                    [&](sd_bus_message* m) {
                                        // Rounds down rather than towards zero, so that positions
                                        // left of or above the origin fall into the right pixel:
                                        // -0.5 becomes -1, where a plain conversion would give 0.
                                        return sd_bus_message_append(m, "iiu", std::int32_t(std::floor(pixelX)),
                                                                     std::int32_t(std::floor(pixelY)), kScreenCoordinates);
                                    },
                                    reply);
            // An exhausted time-out is reported instead of the element reached so far, since the
            // descent was cut short and a deeper one may exist.
            if (s == AXStatus::notAttempted) return fail<AXElement>(s);
            if (s != AXStatus::ok) break;
            auto next = readReference(reply.get());
            if (!next || *next == hit) break;
            hit = *next;
        }
        return AXAnswer<AXElement>::of(hit);
    }
    return AXAnswer<AXElement>::with(AXStatus::noValue);
}

}  // namespace morlane
