// What the fuzz targets share: a quiet log, the input as a stream, and the
// container peeling with a fixed password and limits small enough that one
// input cannot run for long or take much memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bus/bus_message.h"
#include "core/container/compressed_container.h"
#include "core/container/container.h"
#include "core/container/encrypted_container.h"
#include "busrover/container/container_open.h"
#include "busrover/log/log.h"
#include "busrover/stream/stream.h"

namespace busrover::fuzz {

// The password the seed corpus encrypts with (the project's sample uses it too).
inline constexpr char kPassword[] = "busrover-sample";

// Far below what a reader accepts by default: a real logger's count costs
// seconds under the sanitizers, and the fuzzer would spend its time there.
inline constexpr uint32_t kMaxPbkdf2Iterations = 64;
// Decoded bytes per input byte, and an absolute ceiling on top. Smaller than
// a reader's default: a mutated run of long references decodes up to the
// limit, and at the default each such input would cost the fuzzer a
// hundred ordinary ones. The refusal is the same at any value.
inline constexpr uint64_t kMaxExpansion = 32;
inline constexpr uint64_t kMaxContentSize = uint64_t{16} << 20;
inline constexpr int kMaxNesting = 16;

// Every message is still formatted (the formatting reads values taken from
// the file), but nothing is written: the fuzzer's output stays readable.
inline void quiet_log() {
    static const bool done = [] {
        log_set_output_level(0);
        log_set_sink(LogFlag::Message, nullptr, [](LogMessage*, void*) {});
        return true;
    }();
    (void)done;
}

// A memory stream holding the input, positioned at 0; nothing when memory runs out.
inline StreamPtr input_stream(const uint8_t* data, size_t size) {
    StreamPtr s(memory_stream_create());
    if (!s) return s;
    if (size && stream_write(s.get(), data, size) != static_cast<int64_t>(size)) return StreamPtr();
    if (!stream_seek_to(s.get(), 0)) return StreamPtr();
    return s;
}

inline ContainerLimits fuzz_limits(uint64_t source_size) {
    ContainerLimits limits;
    limits.max_pbkdf2_iterations = kMaxPbkdf2Iterations;
    limits.max_content_size = std::min(kMaxContentSize, kMaxExpansion * std::max<uint64_t>(source_size, 1));
    return limits;
}

// Opens the one container layer whose header was probed from current, with
// the fixed password for an encrypted one. Nothing for an unknown kind or a
// refusal.
inline Stream* open_layer(Stream* current, const ContainerHeader& header, const ContainerLimits& limits) {
    switch (static_cast<ContainerKind>(header.kind)) {
        case ContainerKind::Compressed: return open_compressed_container(current, &header, &limits);
        case ContainerKind::Encrypted:
            return open_encrypted_container(current, &header, reinterpret_cast<const uint8_t*>(kPassword),
                                            std::strlen(kPassword), &limits);
    }
    return nullptr;
}

// A small read cache over the innermost content, so that reads cross its
// refills often.
inline constexpr uint64_t kCacheCapacity = 4096;

// Opens source through the core's opener, the one every reader goes
// through: every container layer peeled (the fixed password, the limits
// above), the read cache on top. Nothing when a layer fails to open or the
// layers nest deeper than kMaxNesting. source is borrowed and must outlive
// the result.
inline StreamPtr open_source(Stream* source) {
    OpenSettings settings;
    settings.limits.max_pbkdf2_iterations = kMaxPbkdf2Iterations;
    settings.limits.max_expansion = kMaxExpansion;
    settings.limits.max_nesting = kMaxNesting;
    settings.password = [](void*, uint32_t, uint32_t, const uint8_t** data, size_t* length) {
        *data = reinterpret_cast<const uint8_t*>(kPassword);
        *length = std::strlen(kPassword);
        return PasswordAnswer::Given;
    };
    settings.cache_capacity = kCacheCapacity;
    return StreamPtr(container_open(source, false, settings, nullptr));
}

// Reads a stream from its start to its end, so that every byte it holds passes a check.
inline uint64_t drain(Stream* stream) {
    uint64_t total = 0;
    if (!stream_seek_to(stream, 0)) return total;
    uint8_t buffer[4096];
    for (;;) {
        const int64_t n = stream_read(stream, buffer, sizeof buffer);
        if (n <= 0) break;
        for (int64_t i = 0; i < n; ++i) total += buffer[i];
    }
    return total;
}

// Touches a decoded message's data as the binding copies it: no more bytes
// than its variant holds, whatever the data length says.
inline uint64_t message_bytes(const BusMessage& m) {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    switch (static_cast<MessageKind>(m.kind)) {
        case MessageKind::CanDataFrame:
        case MessageKind::CanRemoteFrame:
            data = m.can.data;
            size = std::min<uint64_t>(m.data_length, kCanDataCapacity);
            break;
        case MessageKind::LinFrame:
            data = m.lin.data;
            size = std::min<uint64_t>(m.data_length, kLinDataCapacity);
            break;
        default: break;
    }
    uint64_t total = static_cast<uint64_t>(m.timestamp == m.timestamp) + m.identifier;
    for (uint64_t i = 0; i < size; ++i) total += data[i];
    return total;
}

}  // namespace busrover::fuzz
