/*
 * Answers the Accessibility interface from tables that a test fills in, so code that walks
 * elements can run without a bus. A call that takes a time-out source asks it first, is counted if
 * it may go ahead, and then answers from the fields or from the element found by its path. The
 * status of an answer tells apart, for most attributes, a call that was not made, an unknown
 * element and a value that is not set. The fields are public and read at call time, so a test can
 * change the tree between calls.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.hpp"

namespace morlane {

// An element tree in memory: each element a table of attributes. Counts the calls it answers;
// a call without a time-out is not made.
struct FakeElement {
    // Left unset, the role answers noValue, while an unset subrole answers subroleError, so a test
    // can choose how that lookup fails.
    std::optional<std::string> role;
    std::optional<std::string> subrole;
    std::map<std::string, bool> bools;         // "AXEnabled", "AXIsEditable"
    std::map<std::string, bool> settable;      // "AXValue", "AXSelectedTextRange"
    // The target is not checked when the link is read. A path missing from the table fails on the
    // next call that uses the returned element.
    std::map<std::string, std::string> links;  // "AXEditableAncestor", "AXParent" -> element path
    std::optional<AXRect> frame;
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    // Keyed by location and length and matched exactly: an entry for {3, 1} does not answer a
    // request for {3, 0}.
    std::map<std::pair<std::int64_t, std::int64_t>, AXRect> bounds;
    AXStatus subroleError = AXStatus::noValue;
    // Equal to the default frontPid, so an element belongs to the front application unless a test
    // changes one of the two.
    std::int32_t pid = 10;
};

class FakeAccessibility final : public Accessibility {
public:
    std::map<std::string, FakeElement> elements;
    bool isTrusted = true;
    std::optional<std::int32_t> frontPid = 10;
    std::optional<std::string> focused;
    // The status given while focused is unset, so a test can choose between no focus and a failing
    // call.
    AXStatus focusedError = AXStatus::noValue;
    std::optional<std::string> hit;
    // Counts calls that passed the time-out check, also when the element was then not found.
    // trusted() is not counted.
    int calls = 0;

    // The bus name is the same for all elements. find looks at the path alone, so a path has to be
    // unique in the table.
    static AXElement el(const std::string& path) { return {":1.5", path}; }

    bool trusted() override { return isTrusted; }
    // The time-out is checked before frontPid, so without one the answer is notAttempted even when
    // there is no front application. The element returned is "app", which needs an entry in the
    // table before its attributes can be read.
    AXAnswer<std::pair<std::int32_t, AXElement>> frontmostApplication(const AXTimeoutSource& t) override {
        if (!made(t)) return AXAnswer<std::pair<std::int32_t, AXElement>>::with(AXStatus::notAttempted);
        if (!frontPid) return AXAnswer<std::pair<std::int32_t, AXElement>>::with(AXStatus::noValue);
        return AXAnswer<std::pair<std::int32_t, AXElement>>::of({*frontPid, el("app")});
    }
    // Ignores the pid: whichever process is asked for, the answer is the "app" element.
    AXAnswer<AXElement> application(std::int32_t, const AXTimeoutSource& t) override {
        if (!made(t)) return AXAnswer<AXElement>::with(AXStatus::notAttempted);
        return AXAnswer<AXElement>::of(el("app"));
    }
    // The starting element is ignored, so focus is the same for the whole tree.
    AXAnswer<AXElement> focusedElement(const std::optional<AXElement>&, const AXTimeoutSource& t) override {
        if (!made(t)) return AXAnswer<AXElement>::with(AXStatus::notAttempted);
        if (!focused) return AXAnswer<AXElement>::with(focusedError);
        return AXAnswer<AXElement>::of(el(*focused));
    }
    AXAnswer<std::int32_t> pid(const AXElement& e, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        // An unknown element and a call that was not made give the same status here.
        if (!f) return AXAnswer<std::int32_t>::with(AXStatus::failed);
        return AXAnswer<std::int32_t>::of(f->pid);
    }
    AXAnswer<std::string> stringAttribute(const AXElement& e, std::string_view name, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        // find returns null in two cases, and made_ tells them apart: the call was not made, or
        // the path is unknown.
        if (!f) return AXAnswer<std::string>::with(made_ ? AXStatus::failed : AXStatus::notAttempted);
        // A name other than "AXRole" is answered from the subrole.
        const auto& v = name == "AXRole" ? f->role : f->subrole;
        if (!v) return AXAnswer<std::string>::with(name == "AXRole" ? AXStatus::noValue : f->subroleError);
        return AXAnswer<std::string>::of(*v);
    }
    AXAnswer<bool> boolAttribute(const AXElement& e, std::string_view name, const AXTimeoutSource& t) override {
        return lookup(e, t, [&](FakeElement& f) { return get(f.bools, name); });
    }
    AXAnswer<bool> isSettable(const AXElement& e, std::string_view name, const AXTimeoutSource& t) override {
        return lookup(e, t, [&](FakeElement& f) { return get(f.settable, name); });
    }
    AXAnswer<AXElement> elementAttribute(const AXElement& e, std::string_view name, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        if (!f) return AXAnswer<AXElement>::with(made_ ? AXStatus::failed : AXStatus::notAttempted);
        auto it = f->links.find(std::string(name));
        if (it == f->links.end()) return AXAnswer<AXElement>::with(AXStatus::noValue);
        return AXAnswer<AXElement>::of(el(it->second));
    }
    AXAnswer<AXRect> frame(const AXElement& e, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        // No call, no element and no frame all give noValue. selectedTextRange below does the same
        // for the range.
        if (!f || !f->frame) return AXAnswer<AXRect>::with(AXStatus::noValue);
        return AXAnswer<AXRect>::of(*f->frame);
    }
    AXAnswer<std::pair<std::int64_t, std::int64_t>> selectedTextRange(const AXElement& e, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        if (!f || !f->range) return AXAnswer<std::pair<std::int64_t, std::int64_t>>::with(AXStatus::noValue);
        return AXAnswer<std::pair<std::int64_t, std::int64_t>>::of(*f->range);
    }
    AXAnswer<AXRect> boundsForRange(const AXElement& e, std::int64_t loc, std::int64_t len, const AXTimeoutSource& t) override {
        auto* f = find(e, t);
        // An element that cannot be reached gives failed, while a range without an entry gives
        // noValue.
        if (!f) return AXAnswer<AXRect>::with(AXStatus::failed);
        auto it = f->bounds.find({loc, len});
        if (it == f->bounds.end()) return AXAnswer<AXRect>::with(AXStatus::noValue);
        return AXAnswer<AXRect>::of(it->second);
    }
    // Ignores the coordinates: the same element is hit everywhere until the test changes it.
    AXAnswer<AXElement> elementAtPosition(double, double, const AXTimeoutSource& t) override {
        if (!made(t)) return AXAnswer<AXElement>::with(AXStatus::notAttempted);
        if (!hit) return AXAnswer<AXElement>::with(AXStatus::noValue);
        return AXAnswer<AXElement>::of(el(*hit));
    }

private:
    // The outcome of the latest made() call. It has a meaning only right after find, before
    // another call overwrites it.
    bool made_ = true;
    bool made(const AXTimeoutSource& t) {
        // The source is tested before it is called, since it may be empty. One that returns no
        // value means no time is left, and the call is not made or counted.
        made_ = t && t().has_value();
        if (made_) ++calls;
        return made_;
    }
    // Returns a pointer into the table, so a test can change an element later, but the pointer
    // must not be kept once that element is erased.
    FakeElement* find(const AXElement& e, const AXTimeoutSource& t) {
        if (!made(t)) return nullptr;
        auto it = elements.find(e.path);
        return it == elements.end() ? nullptr : &it->second;
    }
    static AXAnswer<bool> get(const std::map<std::string, bool>& table, std::string_view name) {
        auto it = table.find(std::string(name));
        // An absent name gives noValue, which is not the same as false. A test that wants false
        // has to store it.
        if (it == table.end()) return AXAnswer<bool>::with(AXStatus::noValue);
        return AXAnswer<bool>::of(it->second);
    }
    // Shared by the two bool queries, which differ only in the table they read. f runs only when
    // the element was found, so it need not check for null.
    template <typename F>
    AXAnswer<bool> lookup(const AXElement& e, const AXTimeoutSource& t, F&& f) {
        auto* found = find(e, t);
        if (!found) return AXAnswer<bool>::with(made_ ? AXStatus::failed : AXStatus::notAttempted);
        return f(*found);
    }
};

}  // namespace morlane
