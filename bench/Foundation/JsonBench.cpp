// Writing a small record and a ~10 KB document in each JSON form, against nlohmann's own
// dump() of the same document; reading a ~300-byte frame tag, the ~10 KB document and a
// 175 KB sealed message whose body is one Base64 string, against nlohmann's own parse(); and
// the Base64 decode of that body.
#include <benchmark/benchmark.h>

#include "Foundation/Json.hpp"

using namespace morlane;

namespace {

Json smallRecord() {
    Json j = Json::object();
    j["version"] = 2;
    j["server"] = "wss://relay.example.net/signal";
    j["room"] = std::string(64, 'a');
    j["token"] = std::string(64, 'b');
    j["key"] = jsonData(Bytes(32, 0x5c));
    j["expires"] = 787654321.25;
    j["name"] = "Zoë’s workstation";
    return j;
}

Json largeDocument() {
    Json j = Json::object();
    j["role"] = "host";
    j["routeDetail"] = "relay/udp/ipv4";
    j["samples"] = Json::array();
    for (int i = 0; i < 80; ++i) {
        Json s = Json::object();
        s["captureFPS"] = 59.94 + i * 0.001;
        s["sentKbps"] = 12000 + i;
        s["bytesSent"] = std::uint64_t{1} << 40;
        s["codec"] = "video/H264";
        s["lanTrusted"] = (i % 2) == 0;
        s["rtt"] = Json::array({0.5, 1.25, 17.0});
        j["samples"].push_back(std::move(s));
    }
    return j;
}

void writeForm(benchmark::State& state, const Json& doc, JsonForm form) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = writeJson(doc, form);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void nlohmannDump(benchmark::State& state, const Json& doc) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = doc.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The shape of an in-band frame tag with refinement identity and exact timing.
Json frameTag() {
    Json j = Json::object();
    j["version"] = 1;
    j["generation"] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    j["nonce"] = "c2b4f0e1a9d84b7f";
    j["geometryEpoch"] = 12;
    j["scopeEpoch"] = 3;
    j["ltrToken"] = 41;
    Json refinement = Json::object();
    refinement["session"] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    refinement["frame"] = 18230;
    refinement["region"] = Json::array({0, 0, 512, 512});
    j["refinement"] = refinement;
    Json timing = Json::object();
    timing["captureHostTime"] = 1234567890123ULL;
    timing["presentationTime"] = 787654321.016666;
    timing["duration"] = 0.016666666666666666;
    timing["encodeEnd"] = 1234567895123ULL;
    j["timing"] = timing;
    return j;
}

// A sealed message as the signalling cipher writes it: a few short fields and the 128 KiB
// ciphertext as Base64.
Json sealedMessage() {
    Bytes body(175 * 1024 * 3 / 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    Json j = Json::object();
    j["version"] = 1;
    j["nonce"] = jsonData(Bytes(12, 7));
    j["sealed"] = jsonData(body);
    return j;
}

const Json kSmall = smallRecord();
const Json kLarge = largeDocument();
const std::string kTagText = writeJson(frameTag());
const std::string kLargeText = writeJson(kLarge);
const std::string kSealedText = writeJson(sealedMessage());
const std::string kSealedBody = sealedMessage()["sealed"].get<std::string>();

void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        Json j = parseJson(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmannParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        Json j = Json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseTag(benchmark::State& s) { parse(s, kTagText); }
void BM_ParseTagNlohmann(benchmark::State& s) { nlohmannParse(s, kTagText); }
void BM_ParseLarge(benchmark::State& s) { parse(s, kLargeText); }
void BM_ParseLargeNlohmann(benchmark::State& s) { nlohmannParse(s, kLargeText); }
void BM_ParseSealed(benchmark::State& s) { parse(s, kSealedText); }
void BM_ParseSealedNlohmann(benchmark::State& s) { nlohmannParse(s, kSealedText); }

void BM_Base64DecodeSealed(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = base64Decode(kSealedBody);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedBody.size()));
}

const Bytes kSealedBytes = *base64Decode(kSealedBody);

void BM_Base64EncodeSealed(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = base64Encode(kSealedBytes);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedBytes.size()));
}

// The 175 KB Base64 string written as one JSON document (every "/" escaped).
void BM_WriteSealed(benchmark::State& state) {
    const Json sealed = sealedMessage();
    std::string out;
    for (auto _ : state) {
        out.clear();
        writeJson(sealed, JsonForm::plain, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedText.size()));
}

void BM_SmallPlain(benchmark::State& s) { writeForm(s, kSmall, JsonForm::plain); }
void BM_SmallCanonical(benchmark::State& s) { writeForm(s, kSmall, JsonForm::canonical); }
void BM_SmallLog(benchmark::State& s) { writeForm(s, kSmall, JsonForm::log); }
void BM_SmallNlohmannDump(benchmark::State& s) { nlohmannDump(s, kSmall); }
void BM_LargePlain(benchmark::State& s) { writeForm(s, kLarge, JsonForm::plain); }
void BM_LargeCanonical(benchmark::State& s) { writeForm(s, kLarge, JsonForm::canonical); }
void BM_LargeLog(benchmark::State& s) { writeForm(s, kLarge, JsonForm::log); }
void BM_LargeNlohmannDump(benchmark::State& s) { nlohmannDump(s, kLarge); }

}  // namespace

BENCHMARK(BM_SmallPlain);
BENCHMARK(BM_SmallCanonical);
BENCHMARK(BM_SmallLog);
BENCHMARK(BM_SmallNlohmannDump);
BENCHMARK(BM_LargePlain);
BENCHMARK(BM_LargeCanonical);
BENCHMARK(BM_LargeLog);
BENCHMARK(BM_LargeNlohmannDump);
BENCHMARK(BM_ParseTag);
BENCHMARK(BM_ParseTagNlohmann);
BENCHMARK(BM_ParseLarge);
BENCHMARK(BM_ParseLargeNlohmann);
BENCHMARK(BM_ParseSealed);
BENCHMARK(BM_ParseSealedNlohmann);
BENCHMARK(BM_Base64DecodeSealed);
BENCHMARK(BM_Base64EncodeSealed);
BENCHMARK(BM_WriteSealed);

BENCHMARK_MAIN();
