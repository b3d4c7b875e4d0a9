// Encode and decode speed of whole server-protocol frames: a single signal, and a multiple-
// information answer of 1,000 entries (the largest message a panel route sends).
#include <benchmark/benchmark.h>

#include "protocol/server/TelvarProtocol.h"

namespace {

using namespace TelvarProtocol;

void FillSignal(TransmitBuffer& t) {
    auto* s = t.bodyAs<SignalStruct>();
    s->routeNumber = 0x2010005;
    s->sourceName = "Main building panel";
    s->code = 0x2000011;
    s->detail = "L1D042";
    s->text = "Smoke detector, second floor east corridor";
    s->time = {1765770000, 0};
    s->active = 1;
    t.setSource("/panel1");
    t.setDestination("/*");
}

// Builds a multiple-information answer of 1,000 items. Each item is typed as an information
// module, given a module body and given three properties, so the finished frame is the large case
// that this file measures.
void FillInformation(TransmitBuffer& t) {
    auto* m = t.bodyAs<MultipleInformationResponseStruct>();
    m->information.items.resize(1000);
    std::uint32_t n = 0;
    for (auto& item : m->information.items) {
        item.type = InformationModuleType;
        bool ok = true;
        item.createBody(ok);
        item.objectId = 0x2010000 + n;
        // n++ here means the name uses the index counted from 0, while moduleValue and the
        // property numbers below already see the incremented n. For example, item 0 gets "Module
        // 0", moduleValue 1000 and property number 1.
        item.name = "Module " + std::to_string(n++);
        item.bodyAs<InformationModuleStruct>()->moduleType = 7;
        item.bodyAs<InformationModuleStruct>()->moduleValue = n * 1000;
        for (const char* key : {"Label", "Zone", "State"}) {
            auto& p = item.properties.emplace_back();
            p.name = key;
            p.value = "value of " + std::string(key);
            p.number = static_cast<std::int32_t>(n);
        }
    }
    t.setSource("/panel1");
    t.setDestination("/client");
}

// Fill is a template argument, so each registered benchmark names its own body builder. The buffer
// is filled once outside the timed loop, so each iteration times only finish() on the same
// contents.
template <void (*Fill)(TransmitBuffer&)>
void Encode(benchmark::State& state, std::uint16_t type) {
    TransmitBuffer t(type, 1);
    Fill(t);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bool ok = t.finish();
        benchmark::DoNotOptimize(ok);
        // Summing one frame size per iteration lets SetBytesProcessed report encode throughput;
        // frame_bytes records a single frame's size.
        bytes += t.frame.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["frame_bytes"] = static_cast<double>(t.frame.size());
}

template <void (*Fill)(TransmitBuffer&)>
void Decode(benchmark::State& state, std::uint16_t type) {
    TransmitBuffer t(type, 1);
    Fill(t);
    t.finish();
    // The finished frame is copied once, and each iteration decodes those same bytes into a fresh
    // ReceiveBuffer.
    pcg::Buffer frame = t.frame;
    std::size_t bytes = 0;
    for (auto _ : state) {
        ReceiveBuffer r(frame);
        if (!r.ok) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(r.body);
        bytes += frame.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void EncodeSignal(benchmark::State& s) {
    Encode<FillSignal>(s, SignalType);
}
void DecodeSignal(benchmark::State& s) {
    Decode<FillSignal>(s, SignalType);
}
void EncodeInformation1000(benchmark::State& s) {
    Encode<FillInformation>(s, MultipleInformationResponseType);
}
void DecodeInformation1000(benchmark::State& s) {
    Decode<FillInformation>(s, MultipleInformationResponseType);
}

BENCHMARK(EncodeSignal);
BENCHMARK(DecodeSignal);
BENCHMARK(EncodeInformation1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeInformation1000)->Unit(benchmark::kMicrosecond);

}  // namespace
