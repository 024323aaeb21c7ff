// The driver's pure paths, per report: framing and decoding of both panel
// types, the conversion, and a whole subsection's parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "driver.hpp"
#include "protocol.hpp"
#include "test_host.hpp"

namespace {

// Each synthetic stream holds this many reports, and the item counts below multiply by it so the
// rates read as reports per second.
constexpr int kReports = 4096;

// Five bytes per report: only the first has bit 7 set, and the four data bytes keep it clear
// because coordinates stay below 4096, so x >> 7 is at most 31; i = 1 gives 0x81, 37, 0, 91, 0.
std::vector<std::uint8_t> type1_stream() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < kReports; ++i) {
        const int x = (i * 37) % 4096, y = (i * 91) % 4096;
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(0x80 | (i % 3)),
                      static_cast<std::uint8_t>(x & 0x7F), static_cast<std::uint8_t>(x >> 7),
                      static_cast<std::uint8_t>(y & 0x7F), static_cast<std::uint8_t>(y >> 7)});
    }
    return bytes;
}

std::vector<std::uint8_t> type0_stream() {
    std::vector<std::uint8_t> bytes;
    char report[16];
    for (int i = 0; i < kReports; ++i) {
        // Ten characters, a letter then two four-digit fields; i = 1 gives "R0037,0091". Only
        // these ten are copied, dropping the terminating NUL that snprintf adds.
        std::snprintf(report, sizeof report, "%c%04d,%04d", i % 2 ? 'R' : 'T', (i * 37) % 1024,
                      (i * 91) % 1024);
        bytes.insert(bytes.end(), report, report + 10);
    }
    return bytes;
}

void Type1FrameAndDecode(benchmark::State &state) {
    const auto bytes = type1_stream();
    for (auto _ : state) {
        // Built inside the timed loop, so every iteration starts framing from an empty state.
        topos::type1::Framer framer;
        long sum = 0;
        for (std::uint8_t b : bytes)
            if (auto packet = framer.push(b)) {
                const auto report = topos::type1::decode_report(*packet);
                sum += report.x + report.y;
            }
        // Summing the coordinates and passing the sum here keeps the decoding from being optimised
        // away.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(Type1FrameAndDecode);

void Type0FrameAndDecode(benchmark::State &state) {
    const auto bytes = type0_stream();
    for (auto _ : state) {
        topos::type0::Framer framer;
        long sum = 0;
        // As the driver reads: what the report in progress lacks at a time.
        for (std::span<const std::uint8_t> rest(bytes); !rest.empty();) {
            // Never hands the framer more than it asks for, and min stops at the end of the
            // stream.
            const auto taken = rest.first(std::min(rest.size(), framer.wanted()));
            const auto bytes_of_report = framer.feed(taken);
            rest = rest.subspan(taken.size());
            // Only a completed report comes back, and decoding can still refuse it, so both are
            // checked.
            if (bytes_of_report)
                if (auto report = topos::type0::decode_report(*bytes_of_report))
                    sum += report->x + report->y;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(Type0FrameAndDecode);

void Conversion(benchmark::State &state) {
    // A copy of the profile for 1, so the screen size can be set without touching the shared one.
    topos::TOPOSDeviceRec rec = *topos::profile_for(1);
    rec.screen_width = 1024;
    rec.screen_height = 768;
    int v = 0;
    for (auto _ : state) {
        int x = 0, y = 0;
        // The masks keep both inputs in the 0..4095 raw range while v moves them apart across
        // iterations.
        topos::convert_point(rec, v & 4095, (v * 7) & 4095, x, y);
        benchmark::DoNotOptimize(x + y);
        ++v;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Conversion);

void ParseSubsection(benchmark::State &state) {
    const std::string text =
        "PanelType 1\nPort \"/dev/ttyUSB0\"\nDeviceName \"touchpanel\"\nMinimumXPosition 225\n"
        "MinimumYPosition 175\nMaximumXPosition 3962\nMaximumYPosition 3862\nSwapXY\n"
        "AlwaysCore\nBeep 1\nBeepFrequency 1000\nBeepLength 100\nInterval 20\n"
        "EndSubSection\n";
    auto &host = tovan::TestHost::get();
    for (auto _ : state) {
        // Clearing the host every iteration keeps one parse's configuration from reaching the
        // next.
        host.reset();
        LocalDevicePtr local = topos::xf86TOPOSAllocate();
        host.set_config(text);
        LocalDevicePtr devices[] = {local};
        benchmark::DoNotOptimize(topos::xf86TOPOSConfig(devices, 0, 1, &host.value()));
    }
    // Leaves the host cleared once the benchmark ends.
    host.reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseSubsection);

}  // namespace

BENCHMARK_MAIN();
