#pragma once

// A private X server for one test (Xvfb on a display number it chooses itself) and the X clients
// the test starts on it; everything is stopped with the fixture. The dummy Xorg
// (DummyXorgSupport.hpp) is one too.

#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morlane::testing {

// A display number for an X server that a test starts. The servers of one test run keep their
// socket files in one shared folder, while a server in a network namespace of its own sees no
// abstract socket of the others: left to take the lowest number free where it stands
// (-displayfd alone), it takes the number of a server elsewhere and unlinks that server's file,
// and every later client of that server in a network namespace fails to open its display.
// Numbers here start at 1000 (the run's own server takes 400-899), follow the process id, which
// no two live test processes share, and skip any whose socket file is there.
int privateDisplayNumber();

// An X server that a test started: its process and display (":N"), or pid -1 and no display.
struct StartedXServer {
    pid_t pid = -1;
    std::string display;
};

// Starts the X server `words` (its program first, "-displayfd 3" among its arguments) on a
// number of privateDisplayNumber(), and on another when the server ends before it answers (the
// number was taken after all); waits up to `seconds` for it to answer. Standard output and error
// go to /dev/null.
StartedXServer startXServer(const std::vector<std::string>& words, int seconds);

class PrivateXServer {
public:
    // An Xvfb of one screen width × height × 24 with any further server arguments (for example
    // "-extension", "DAMAGE"); check running() before use.
    PrivateXServer(int width, int height, const std::vector<std::string>& arguments = {});
    virtual ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }

    // Starts a client on this display (argv[0] is looked up on PATH); its pid, or -1.
    pid_t spawn(const std::vector<std::string>& argv);
    // Ends one client started here and waits for it.
    void kill(pid_t pid);
    // Kills the server itself at once, as a crash would, under whatever clients it has.
    void killServer();
    // Runs a shell command with DISPLAY set to this server; its standard output.
    std::string run(const std::string& command, int* status = nullptr) const;
    // Waits up to `seconds` until a top-level window whose WM_NAME is `title` is mapped; its id or 0.
    unsigned long waitForWindow(const std::string& title, double seconds = 10) const;

protected:
    PrivateXServer() = default;
    // Starts the server `words` as startXServer does.
    void start(const std::vector<std::string>& words, int seconds);
    // Ends the clients and the server.
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::vector<pid_t> clients_;
};

// The mean luma (0-255, (29 B + 150 G + 77 R) / 256) of a rectangle of the screen as xwd reads
// it from the server, independent of our capture code; the whole screen when width is 0.
std::optional<double> xwdMeanLuma(const PrivateXServer& server, int x = 0, int y = 0, int width = 0, int height = 0);

// The text of the first QR symbol on the screen, read by zbarimg from a picture of the root
// window, or of the window `window` (an X id) alone (ImageMagick's `import`, written to
// `picture`); nothing when it finds none. A picture that reads as nothing is read again enlarged
// three times without smoothing: zbarimg misses symbols drawn two pixels a module, which a 96-DPI
// screen shows.
std::optional<std::string> readScreenSymbol(const PrivateXServer& server, const std::string& picture,
                                            unsigned long window = 0);

// Rectangles "WxH+X+Y", as a set that keeps repeats.
using ScreenRects = std::multiset<std::string>;
// The monitors that `xrandr --listmonitors` lists.
ScreenRects listedMonitors(const std::string& listing);
// The privacy cover windows that `xwininfo -root -tree` lists (mapped or not), by geometry.
ScreenRects coverWindows(const std::string& tree);

}  // namespace morlane::testing
