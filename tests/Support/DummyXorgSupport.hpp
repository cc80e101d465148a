#pragma once

// A private Xorg with the dummy video driver for one test: unlike Xvfb it switches display modes
// at run time (xrandr --newmode/--addmode) and drives several outputs. It needs root (Xorg opens
// the console as its user); without it running() is false and why() says so.

#include <string>

#include "Support/XvfbSupport.hpp"

namespace morlane::testing {

class DummyXServer : public PrivateXServer {
public:
    DummyXServer();
    ~DummyXServer() override;

    const std::string& why() const { return why_; }
    // Adds a mode line of `width` × `height` at `hertz` (simple blanking) named `name` to `output`.
    bool addMode(const std::string& output, const std::string& name, int width, int height, double hertz) const;

private:
    std::string folder_;
    std::string why_;
};

}  // namespace morlane::testing
