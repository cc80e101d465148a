#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morlane {

// An accessible element of another application: its bus name and object path.
struct AXElement {
    std::string bus;
    std::string path;
    bool operator==(const AXElement&) const = default;
};

// Screen rectangle of an element or a character, in global display points (origin at the top
// left of the main monitor).
struct AXRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const AXRect&) const = default;
};

// How a call ended: a value; the element has none; the element does not offer it; the call
// failed (no answer in time, the application is gone, a protocol error); no call was made (the
// time budget gave no time-out for it).
enum class AXStatus { ok, noValue, unsupported, failed, notAttempted };

template <typename T>
struct AXAnswer {
    AXStatus status = AXStatus::failed;
    std::optional<T> value;
    static AXAnswer of(T v) { return {AXStatus::ok, std::move(v)}; }
    static AXAnswer with(AXStatus s) { return {s, std::nullopt}; }
};

// Where each call gets its time-out (seconds); nothing means: make no call.
using AXTimeoutSource = std::function<std::optional<float>()>;

// The accessibility calls the focus probes make, shaped like the questions they ask: roles and
// subroles are the role words the probes classify ("AXTextField", subrole "AXSecureTextField",
// "AXTextArea", "AXComboBox", "AXGroup", "AXWebArea", "AXButton", ...), boolean attributes are
// "AXEnabled" and "AXIsEditable", settable ones "AXValue" and "AXSelectedTextRange", element
// attributes "AXFocusedUIElement", "AXEditableAncestor" and "AXParent". Every call asks
// `timeout` first and is bounded by its answer. One instance is used by one thread at a time.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The accessibility bus is reachable (the counterpart of being trusted for accessibility).
    virtual bool trusted() = 0;
    // The application holding the active window, as its process id and application element.
    virtual AXAnswer<std::pair<std::int32_t, AXElement>> frontmostApplication(const AXTimeoutSource& timeout) = 0;
    // The application element of a process.
    virtual AXAnswer<AXElement> application(std::int32_t pid, const AXTimeoutSource& timeout) = 0;
    // The focused element of the desktop (no application given) or of one application. The
    // desktop's answer is noValue only when every application answered and none holds the active
    // window.
    virtual AXAnswer<AXElement> focusedElement(const std::optional<AXElement>& application,
                                               const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<std::int32_t> pid(const AXElement& element, const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<std::string> stringAttribute(const AXElement& element, std::string_view name,
                                                  const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<bool> boolAttribute(const AXElement& element, std::string_view name,
                                         const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<bool> isSettable(const AXElement& element, std::string_view name,
                                      const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<AXElement> elementAttribute(const AXElement& element, std::string_view name,
                                                 const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<AXRect> frame(const AXElement& element, const AXTimeoutSource& timeout) = 0;
    // The selection as (location, length); a caret is a selection of length 0.
    virtual AXAnswer<std::pair<std::int64_t, std::int64_t>> selectedTextRange(const AXElement& element,
                                                                              const AXTimeoutSource& timeout) = 0;
    // The screen bounds of a text range: {i, 0} is the caret's edge before character i.
    virtual AXAnswer<AXRect> boundsForRange(const AXElement& element, std::int64_t location, std::int64_t length,
                                            const AXTimeoutSource& timeout) = 0;
    virtual AXAnswer<AXElement> elementAtPosition(double x, double y, const AXTimeoutSource& timeout) = 0;
};

}  // namespace morlane
