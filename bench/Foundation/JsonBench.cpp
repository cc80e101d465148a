// Writing a small record and a ~10 KB document in each JSON form, against nlohmann's own
// dump() of the same document.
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

const Json kSmall = smallRecord();
const Json kLarge = largeDocument();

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

BENCHMARK_MAIN();
