/*
 * Copies a guest link to an in-memory pasteboard and reads it back twice, first as raw entries and
 * then through the reader the clipboard sync uses, to show that the link can be pasted but is not
 * synced.
 */
#include <gtest/gtest.h>

#include <map>

#include "RemoteHost/Guest/GuestLinkClipboard.hpp"
#include "RemoteHost/Transfer/SystemHostPasteboard.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

class RawPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override { return count; }
    std::vector<std::string> types(Deadline) override {
        std::vector<std::string> out;
        for (const auto& [type, data] : content) out.push_back(type);
        return out;
    }
    std::optional<Bytes> data(const std::string& type, std::size_t, Deadline) override {
        const auto it = content.find(type);
        return it == content.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
    // Replaces the whole content, as a new clipboard owner would, so entries from an earlier write
    // do not linger. Of two items with the same type the later one wins.
    bool write(std::vector<PasteboardItem> items) override {
        content.clear();
        for (auto& item : items) content[item.type] = item.data;
        ++count;
        return true;
    }
    std::map<std::string, Bytes> content;
    std::int64_t count = 0;
};

// The link holds the invite's secret: it is pasteable text, marked secret, and our own
// clipboard sync reads it as concealed, so it never reaches the phone.
TEST(GuestLinkClipboard, TheLinkIsTextMarkedSecretAndNeverSynced) {
    auto raw = std::make_shared<RawPasteboard>();
    const std::string url = "https://view.example.net/guest#eyJ2ZXJzaW9uIjoxfQ";
    ASSERT_TRUE(copyGuestLink(*raw, url));
    EXPECT_EQ(toString(raw->content.at("UTF8_STRING")), url);
    EXPECT_EQ(toString(raw->content.at("x-kde-passwordManagerHint")), "secret");
    // Reads the very pasteboard written above. The result is a variant, so the check that it holds
    // a status comes first; std::get would throw on the other alternative.
    const auto read = SystemHostPasteboard(raw).read(262144);
    ASSERT_TRUE(std::holds_alternative<ClipboardStatus>(read));
    EXPECT_EQ(rawValue(std::get<ClipboardStatus>(read)), "concealed");
}

}  // namespace
