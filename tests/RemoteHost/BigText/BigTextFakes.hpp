/*
 * Test doubles for the two collaborators a BigTextController calls, both recording what reaches
 * them so that a test can compare it afterwards. The keeper logs each call by name and completes
 * it before returning, except that a snapshot or a prepared step can be parked until the test lets
 * it go on. The host counts notices, answers a resume at once with a preset result and stores
 * replies as plain string pairs.
 */
#pragma once

// The controller's keeper and host as tests drive them.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RemoteHost/BigText/BigTextController.hpp"

namespace morlane {

class FakeKeeper final : public BigTextWindowKeeping {
public:
    std::vector<std::string> calls;
    bool hold = false;  // keeps the change preparing until the test calls held()
    std::function<void()> held;
    void snapshot(const ScreenRect&, const std::vector<int>&, std::function<void()> done) override {
        calls.push_back("snapshot");
        finish(std::move(done));
    }
    void prepareStep(std::function<void()> done) override {
        calls.push_back("prepareStep");
        finish(std::move(done));
    }
    // Only snapshot and prepareStep come through here; recordSettled and restore complete even
    // while hold is set. There is one slot, so a second parked callback takes the place of the
    // first.
    void finish(std::function<void()> done) {
        if (hold) {
            held = std::move(done);
        } else {
            done();
        }
    }
    void recordSettled(std::function<void()> done) override {
        calls.push_back("recordSettled");
        done();
    }
    void restore(std::function<void(int)> done) override {
        calls.push_back("restore");
        // 0 stands for no window moved.
        if (done) done(0);
    }
    void discard() override { calls.push_back("discard"); }
};

class FakeHost final : public BigTextHost {
public:
    std::vector<std::pair<std::string, std::string>> replies;  // error word, request id
    int quiesced = 0;
    int resumed = 0;
    int foreign = 0;
    bool resumeOK = true;
    void bigTextStateChanged() override {}
    void bigTextResume(std::uint32_t, std::function<void(bool)> done) override {
        ++resumed;
        done(resumeOK);
    }
    void bigTextQuiesce() override { ++quiesced; }
    std::vector<int> bigTextRunningAppPIDs() override { return {42}; }
    ScreenRect bigTextDisplayBounds(std::uint32_t) override { return {0, 0, 1512, 982}; }
    void bigTextReply(std::optional<BigTextError> error, std::optional<std::string> id) override {
        // The enum's value is the index into its words, so these must stand in enum order. No
        // error becomes "none", a missing id an empty string.
        replies.emplace_back(error ? std::string(EnumWords<BigTextError>::words[static_cast<int>(*error)]) : "none",
                             id.value_or(""));
    }
    void bigTextForeignChange() override { ++foreign; }
};

}  // namespace morlane
