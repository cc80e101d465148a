#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/ClockProbe.hpp"
#include "RemoteShared/Protocol/InputAppliedReceipt.hpp"
#include "RemoteShared/Protocol/PixelSize.hpp"
#include "RemoteShared/Records/AgentAlertFrame.hpp"
#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/CaptureScopeFrame.hpp"
#include "RemoteShared/Records/ClipboardFrame.hpp"
#include "RemoteShared/Records/DisplayDescriptor.hpp"
#include "RemoteShared/Records/FileFrame.hpp"
#include "RemoteShared/Records/FocusGeometry.hpp"
#include "RemoteShared/Records/HostStreamSummary.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/MacVitals.hpp"
#include "RemoteShared/Records/NativeInteraction.hpp"
#include "RemoteShared/Records/PencilFrame.hpp"
#include "RemoteShared/Records/PhoneLoadFeedback.hpp"
#include "RemoteShared/Records/PointerLocation.hpp"
#include "RemoteShared/Records/PointerSync.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"
#include "RemoteShared/Records/VideoFeedback.hpp"
#include "RemoteShared/Records/ViewportRegion.hpp"
#include "RemoteShared/Records/WakeReply.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"

namespace morlane {

// The one message of the control protocol: an action word, six always-present fields and
// optional payloads. The JSON key of every field is its name; absent optionals are left out.
struct RemoteAction {
    std::string action;
    std::optional<bool> macAudioRequested;
    std::optional<bool> liveViewOnly;
    std::optional<std::string> liveViewOnlyRequestID;
    double x = 0;
    double y = 0;
    std::string text;
    std::string key;
    std::vector<std::string> modifiers;
    std::uint64_t epoch = 0;
    std::optional<NativeInteraction> interaction;
    std::optional<PencilFrame> pencil;
    std::optional<bool> pointerLocatorSupported;
    std::optional<std::string> pointerProbe;
    std::optional<PointerLocation> pointerLocation;
    std::optional<PointerSync> pointerSync;
    std::optional<StreamQuality> streamQuality;
    std::optional<std::string> textFocusProbe;
    std::optional<bool> textFocusEditable;
    std::optional<bool> textFocusSecure;
    std::optional<bool> textFocusGeometry;
    std::optional<FocusGeometry> textFocusRect;
    std::optional<ClipboardFrame> clipboard;
    std::optional<FileFrame> file;
    std::optional<std::vector<std::string>> features;
    std::optional<std::string> hostState;
    std::optional<HostStreamSummary> hostStream;
    std::optional<std::string> curtain;
    std::optional<std::string> hostEvent;
    std::optional<std::string> away;
    std::optional<std::vector<DisplayDescriptor>> displays;
    std::optional<std::uint32_t> display;
    std::optional<AgentAlertFrame> agentAlert;
    std::optional<ClockProbe> clock;
    std::optional<VideoFeedback> videoFeedback;
    std::optional<PixelSize> screenPixels;
    std::optional<ViewportRegion> viewport;
    std::optional<PhoneLoadFeedback> phoneLoad;
    std::optional<CaptureRegion> captureRegion;
    std::optional<LadderState> ladder;
    std::optional<BusyState> busy;
    std::optional<MacVitals> macVitals;
    std::optional<std::string> mode;
    std::optional<std::string> modeReason;
    std::optional<CaptureScopeFrame> captureScope;
    std::optional<double> looksLikeWidth;
    std::optional<std::string> scaleError;
    std::optional<std::string> scaleRequestID;
    std::optional<WakeRequest> wakeRequest;
    std::optional<WakeReply> wakeReply;
    std::optional<std::string> inputRequestID;
    std::optional<InputAppliedReceipt> inputAppliedReceipt;

    // Number of fields, and their JSON keys in encoding order.
    static constexpr std::size_t fieldCount = 52;
    static const std::vector<std::string_view>& fieldKeys();
    // Keys of the fields present in this action, in encoding order.
    std::vector<std::string_view> presentKeys() const;

    // Encoding writes "action", the optional fields 1 to 3, the six always-present fields, then
    // every present optional field. Decoding requires the seven always-present keys, fails on a
    // malformed present value, reads null as absent, ignores unknown keys and applies no bounds.
    Json toJson() const;
    static RemoteAction fromJson(const Json& json);

    // True for a "heartbeat" that carries no video feedback, pointer probe or text-focus probe.
    bool isRegularPhoneHeartbeat() const;

    // Whether the message is a well-formed control message; throws RemoteError::invalidMessage
    // (or the error of a payload validator) without naming the rule.
    void validate() const;

    // The extension checks that validate() runs. Each returns true when the message is theirs
    // and valid, false when it is not theirs, and throws when it is theirs (or carries their
    // fields) and is invalid.
    bool validateWakeExtension() const;
    bool validateSessionMode() const;
    bool validateDisplaySelection() const;
    bool validateSessionExtension() const;
    bool validatePointerSync() const;
    // Throws only: the text-focus fields and the actions they belong to.
    void validateFocusGeometry() const;

    // The session-extension action words.
    static const std::set<std::string, std::less<>>& sessionExtensionActions();

    // Field by field over the same table that drives the JSON form.
    bool operator==(const RemoteAction& other) const;
};

}  // namespace morlane
