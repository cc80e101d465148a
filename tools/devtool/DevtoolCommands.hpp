#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace morlane::devtool {

// One subcommand: its arguments after the command words, standard input and output.
// Returns the process exit status.
using CommandFunction = int (*)(std::span<const std::string> arguments, std::istream& in, std::ostream& out,
                                std::ostream& err);

// Reads one JSON control packet per line and prints "valid <canonical packet>" or
// "invalid <reason>" for each.
int controlCheck(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Encodes a moving synthetic screen and writes the Annex-B stream (see EncodeCommand.cpp).
int encode(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Replays a trace of host load samples through the load monitor and prints each change of
// ladder rung, busy state or governor level (see LadderReplayCommand.cpp).
int ladderReplay(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Captures an X display through the host's capture controller (see CaptureCommand.cpp).
int capture(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Posts control actions read as JSON lines on an X display through the input executor and
// prints each outcome as a JSON line (see InputCommand.cpp).
int input(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// One host media session over standard streams (see MediaHostCommand.cpp).
int mediaHost(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// The guest viewing panel over a guest controller (see GuestPanelCommand.cpp).
int guestPanel(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// One guest's video-only peer over standard streams (see MediaGuestCommand.cpp).
int mediaGuest(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// A headless development host over the session coordinator (see HostCommand.cpp).
int host(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Runs the coding-agent bridge alone and prints each alert (see AgentBridgeCommand.cpp).
int agentBridge(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Prints the power snapshot and holds the keep-awake assertions for inputs read from standard
// input (see PowerCommand.cpp).
int power(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Away mode's parts on a display: the local-input watch, posted input, the controller and the lock.
int away(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Couch mode's panel once, or the login session and the couch displays (see CouchCommand.cpp).
int couch(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Renders the visual kit to PNG files or shows it live (see KitCommand.cpp).
int kit(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Writes the QR symbol of a text as a PNG (see KitCommand.cpp).
int qr(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Writes the application's icon as a PNG (see KitCommand.cpp).
int icon(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Renders the menu-bar popover for a snapshot or shows it live (see PopoverCommand.cpp).
int popover(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

int browserMark(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Draws the halftone art to a PNG, its layers and dots, or shows it animating (see ArtCommand.cpp).
int art(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Big text on an X display: modes, steps, switching and the window keeper (see BigTextCommand.cpp).
int bigText(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// Prints the vitals record of this computer periodically (see VitalsCommand.cpp).
int vitals(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Sends one wake packet on a local interface (see VitalsCommand.cpp).
// Reads a session diagnostic line and prints its live readout (see RulesCommand.cpp).
int rulesReadout(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Prints the popover's presentation for each host snapshot read as a JSON line.
int rulesPopover(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Prints the setup window's checks and pages for each host snapshot read as a JSON line.
int rulesSetup(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// Prints the tray mark's frames over a span of time.
int rulesMark(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// The setup window or consent sheet against scripted snapshots (see UiCommand.cpp).
int ui(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// The permission facts of an X display (see UiCommand.cpp).
int permissions(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
int wake(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// The watchdog helper's process facts, its files' folder and its judgement over observations
// read as JSON lines (see WatchdogCommand.cpp).
int watchdogFacts(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
int watchdogFolder(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
int watchdogDecide(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
// The application's side: the files as the next launch reads them, and a hang under the real handler.
int watchdogStatus(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);
int watchdogHang(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// The login item and the recovery agent of an install (see BackgroundCommand.cpp).
int background(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

// The application's update check against a bundle information file (see UpdateCommand.cpp).
int update(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace morlane::devtool
