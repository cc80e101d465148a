#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Accessibility/Accessibility.hpp"
#include "Platform/Capture/PointSpace.hpp"

struct sd_bus;
struct sd_bus_message;

namespace morlane {

// Accessibility over AT-SPI2 on the accessibility bus (its address from the session bus's
// org.a11y.Bus.GetAddress, or $AT_SPI_BUS_ADDRESS), every D-Bus call with its own time-out.
// Role map: entry and single-line text → "AXTextField"; password text → "AXTextField" with subrole
// "AXSecureTextField"; an entry marked as a search box → subrole "AXSearchField"; multi-line
// text (or entry) → "AXTextArea"; combo box → "AXComboBox"; web documents → "AXWebArea"; panels, sections,
// fillers, forms and groupings → "AXGroup"; buttons, check boxes, radio buttons, sliders, menu
// items, scroll bars, progress bars and labels → their role words; windows → "AXWindow";
// applications → "AXApplication". AT-SPI speaks screen pixels; `space` turns them into global
// display points and back, as input and the capture use them. Used by one thread at a time.
class AtspiAccessibility final : public Accessibility {
public:
    // Connects to the accessibility bus; nullptr when it cannot be reached within `timeout` seconds.
    static std::unique_ptr<AtspiAccessibility> connect(double timeout, PointSpace space = {});
    // The accessibility bus's address ($AT_SPI_BUS_ADDRESS, else org.a11y.Bus.GetAddress on the
    // session bus); empty when it cannot be had within `timeout` seconds.
    static std::string busAddress(double timeout);
    ~AtspiAccessibility() override;

    bool trusted() override;
    // Whether the bus still answers on this connection: one round trip to the bus itself.
    bool answers();
    AXAnswer<std::pair<std::int32_t, AXElement>> frontmostApplication(const AXTimeoutSource& timeout) override;
    AXAnswer<AXElement> application(std::int32_t pid, const AXTimeoutSource& timeout) override;
    AXAnswer<AXElement> focusedElement(const std::optional<AXElement>& application,
                                       const AXTimeoutSource& timeout) override;
    AXAnswer<std::int32_t> pid(const AXElement& element, const AXTimeoutSource& timeout) override;
    AXAnswer<std::string> stringAttribute(const AXElement& element, std::string_view name,
                                          const AXTimeoutSource& timeout) override;
    AXAnswer<bool> boolAttribute(const AXElement& element, std::string_view name,
                                 const AXTimeoutSource& timeout) override;
    AXAnswer<bool> isSettable(const AXElement& element, std::string_view name, const AXTimeoutSource& timeout) override;
    AXAnswer<AXElement> elementAttribute(const AXElement& element, std::string_view name,
                                         const AXTimeoutSource& timeout) override;
    AXAnswer<AXRect> frame(const AXElement& element, const AXTimeoutSource& timeout) override;
    AXAnswer<std::pair<std::int64_t, std::int64_t>> selectedTextRange(const AXElement& element,
                                                                      const AXTimeoutSource& timeout) override;
    AXAnswer<AXRect> boundsForRange(const AXElement& element, std::int64_t location, std::int64_t length,
                                    const AXTimeoutSource& timeout) override;
    AXAnswer<AXElement> elementAtPosition(double x, double y, const AXTimeoutSource& timeout) override;

    // The AT-SPI role number and state words (two 32-bit words) of an element.
    AXAnswer<std::uint32_t> atspiRole(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<std::uint64_t> states(const AXElement& element, const AXTimeoutSource& timeout);
    // The applications on the desktop.
    AXAnswer<std::vector<AXElement>> applications(const AXTimeoutSource& timeout);

private:
    AtspiAccessibility(sd_bus* bus, PointSpace space);
    AXRect toPoints(double x, double y, double width, double height) const;
    struct Call;
    AXAnswer<std::vector<AXElement>> children(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<std::vector<std::string>> interfaces(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<std::string> role(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<std::string> subrole(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<AXElement> parent(const AXElement& element, const AXTimeoutSource& timeout);
    AXAnswer<AXElement> focusedIn(const AXElement& window, const AXTimeoutSource& timeout);
    AXAnswer<AXElement> activeWindow(const AXElement& application, const AXTimeoutSource& timeout);

    sd_bus* bus_;
    PointSpace space_;
};

}  // namespace morlane
