// Decoding alone: the signal decoder's grouping and its column fill, on
// frames in memory.
//
//     bench_signals [frames] [repeat]
//
// 1 000 000 classic 8-byte frames (default) of 60 messages with 8 signals
// each (480 signals: lengths 1 to 8 bits, a third Motorola, most scaled,
// every sixth message multiplexed), in random order. Grouping (frames to
// per-message tables) and filling (every signal's float64 or int64 column)
// are timed apart, best of `repeat` (default 3); the fill's figure is the
// values written per second (goal: 200 M values/s). Then the fill again
// into fresh pages, as a decode's new columns are, on one thread and on two
// (signal_run_split).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "busrover/signals/signal_decoder.h"

using namespace busrover;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process's CPU time: on a machine shared with other work the wall time
// counts the waits for a core too.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<MessageSpec> make_database(std::mt19937_64& random) {
    std::vector<MessageSpec> messages;
    for (uint32_t i = 0; i < 60; ++i) {
        MessageSpec m;
        m.name = "Msg";
        m.name += std::to_string(i);
        m.identifier = 0x100 + i;
        m.length = 8;
        const bool mux = i % 6 == 0;
        for (uint32_t k = 0; k < 8; ++k) {
            SignalSpec s;
            s.name = "S";
            s.name += std::to_string(k);
            s.length = mux && k == 0 ? 4 : 1 + static_cast<uint32_t>(random() % 8);
            s.byte_order = random() % 3 == 0 ? SignalByteOrder::Motorola : SignalByteOrder::Intel;
            s.start_bit = s.byte_order == SignalByteOrder::Motorola ? 8 * k + 7 : 8 * k;
            s.value_type = random() % 3 == 0 ? SignalValueType::Signed : SignalValueType::Unsigned;
            if (random() % 10 >= 3) {
                s.scale = 0.25;
                s.offset = -10;
            }
            if (mux && k > 1) {
                s.multiplexer = 0;
                s.multiplexer_values = {k % 2};
            }
            m.signals.push_back(s);
        }
        messages.push_back(m);
    }
    return messages;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    std::mt19937_64 random(7);
    const std::vector<MessageSpec> database = make_database(random);

    std::vector<uint8_t> channels(frames, 1), flags(frames, 0), lengths(frames, 8), payload(frames * 8);
    std::vector<uint32_t> ids(frames);
    std::vector<uint64_t> offsets(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        ids[i] = 0x100 + static_cast<uint32_t>(random() % 60);
        offsets[i] = i * 8;
    }
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
    FrameView view;
    view.count = frames;
    view.channels = {channels.data(), 1};
    view.identifiers = {reinterpret_cast<const uint8_t*>(ids.data()), 4};
    view.flags = {flags.data(), 1};
    view.lengths = {lengths.data(), 1};
    view.payload = payload.data();
    view.payload_offsets = {reinterpret_cast<const uint8_t*>(offsets.data()), 8};

    double best_group = 1e9, best_fill = 1e9, cpu_group = 1e9, cpu_fill = 1e9;
    uint64_t values = 0;
    for (int r = 0; r < repeat; ++r) {
        SignalFrames grouped;
        std::string error;
        bool oom = false;
        auto start = Clock::now();
        double cpu = cpu_seconds();
        if (!signal_frames_group(database, view, &grouped, &error, &oom)) {
            std::fprintf(stderr, "grouping failed: %s\n", error.c_str());
            return 1;
        }
        best_group = std::min(best_group, seconds_since(start));
        cpu_group = std::min(cpu_group, cpu_seconds() - cpu);
        std::vector<std::vector<uint64_t>> columns;
        std::vector<std::vector<uint8_t>> masks;
        for (std::size_t m = 0; m < grouped.messages.size(); ++m)
            for (std::size_t s = 0; s < grouped.messages[m].signals.size(); ++s) {
                columns.emplace_back(grouped.frames[m].size());
                masks.emplace_back(grouped.frames[m].size());
            }
        start = Clock::now();
        cpu = cpu_seconds();
        values = 0;
        std::size_t c = 0;
        for (std::size_t m = 0; m < grouped.messages.size(); ++m)
            for (std::size_t s = 0; s < grouped.messages[m].signals.size(); ++s, ++c) {
                signal_fill(grouped, m, s, false, columns[c].data(), masks[c].data());
                values += columns[c].size();
            }
        best_fill = std::min(best_fill, seconds_since(start));
        cpu_fill = std::min(cpu_fill, cpu_seconds() - cpu);
    }
    // Fresh pages: one mapping per repeat for every column, let go after.
    std::vector<std::size_t> offsets_of;
    std::vector<uint64_t> weights;
    SignalFrames grouped;
    {
        std::string error;
        bool oom = false;
        if (!signal_frames_group(database, view, &grouped, &error, &oom)) return 1;
    }
    std::size_t fresh_bytes = 0;
    for (std::size_t m = 0; m < grouped.messages.size(); ++m)
        for (std::size_t s = 0; s < grouped.messages[m].signals.size(); ++s) {
            offsets_of.push_back(fresh_bytes);
            weights.push_back(grouped.frames[m].size());
            // A column's values and its missing flags, a page apart from the next column.
            fresh_bytes += (grouped.frames[m].size() * 9 + 8191) / 4096 * 4096;
        }
    struct Variant {
        const char* name;
        bool two_threads;
        double wall = 1e9, cpu = 1e9;
    };
    Variant variants[] = {{"one thread", false}, {"two threads", true}};
    for (int r = 0; r < repeat; ++r)
        for (Variant& v : variants) {
            auto* base = static_cast<uint8_t*>(
                mmap(nullptr, fresh_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (base == MAP_FAILED) return 1;
            const auto start = Clock::now();
            const double cpu = cpu_seconds();
            const auto fill = [&](std::size_t c) {
                std::size_t m = 0, s = c;
                while (s >= grouped.messages[m].signals.size()) s -= grouped.messages[m++].signals.size();
                const std::size_t n = grouped.frames[m].size();
                uint8_t* values = base + offsets_of[c];
                signal_fill(grouped, m, s, false, values, values + n * 8);
            };
            if (v.two_threads) {
                signal_run_split(weights, fill);
            } else {
                for (std::size_t c = 0; c < weights.size(); ++c) fill(c);
            }
            v.wall = std::min(v.wall, seconds_since(start));
            v.cpu = std::min(v.cpu, cpu_seconds() - cpu);
            munmap(base, fresh_bytes);
        }

    std::printf("frames %zu, signals 480\n", frames);
    std::printf("grouping: %.4f s wall, %.1f M frames/s; %.4f s CPU, %.1f M frames/s\n", best_group,
                frames / best_group / 1e6, cpu_group, frames / cpu_group / 1e6);
    std::printf("filling:  %.4f s wall, %.1f M values/s; %.4f s CPU, %.1f M values/s (goal >= 200)\n", best_fill,
                values / best_fill / 1e6, cpu_fill, values / cpu_fill / 1e6);
    for (const Variant& v : variants)
        std::printf("fresh pages, %-12s %.4f s wall, %.1f M values/s; %.4f s CPU\n", v.name, v.wall,
                    values / v.wall / 1e6, v.cpu);
    return 0;
}
