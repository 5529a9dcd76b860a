#include "busrover/signals/signal_decoder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <unordered_map>

#include "busrover/log/log.h"
#include "core/stream/byte_order.h"

namespace busrover {

namespace {

// Whole-word loads may start at any byte of a row and reach this far past
// the last byte of the last row.
constexpr std::size_t kSlack = 16;

using u128 = unsigned __int128;

u128 load_le128(const uint8_t* p) {
    return (u128{load_le64(p + 8)} << 64) | load_le64(p);
}

uint64_t load_be64(const uint8_t* p) { return __builtin_bswap64(load_le64(p)); }

u128 load_be128(const uint8_t* p) { return (u128{load_be64(p)} << 64) | load_be64(p + 8); }

// Where a signal's bits lie in a row, worked out once per column.
struct BitPlace {
    uint32_t first_byte;  // the byte the word load starts at
    uint32_t shift;       // Intel: bits below the signal; Motorola: bits above it in the first byte
    uint32_t length;
    uint32_t needed;      // bytes a frame must carry for the signal
    bool motorola;
    bool wide;            // shift + length > 64: two words
};

BitPlace place_of(const SignalSpec& s) {
    BitPlace p{};
    p.length = s.length;
    p.motorola = s.byte_order == SignalByteOrder::Motorola;
    // Motorola numbers the most significant bit as the DBC format does
    // (bit 7 of byte 0 is bit 7, bit 0 of byte 0 is bit 7 - 7); in a
    // big-endian count from the first byte's top bit it sits at `top`.
    const uint32_t first_bit = p.motorola ? (s.start_bit / 8) * 8 + 7 - s.start_bit % 8 : s.start_bit;
    p.first_byte = first_bit / 8;
    p.shift = first_bit % 8;
    p.needed = (first_bit + s.length - 1) / 8 + 1;
    p.wide = p.shift + s.length > 64;
    return p;
}

inline uint64_t low_mask(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The raw bits of a signal from a row of at least first_byte + 16 readable bytes.
template <bool Motorola, bool Wide>
inline uint64_t raw_bits(const uint8_t* row, const BitPlace& p) {
    const uint8_t* b = row + p.first_byte;
    if constexpr (!Motorola) {
        if constexpr (Wide) return static_cast<uint64_t>(load_le128(b) >> p.shift) & low_mask(p.length);
        else return (load_le64(b) >> p.shift) & low_mask(p.length);
    } else {
        if constexpr (Wide) return static_cast<uint64_t>((load_be128(b) << p.shift) >> (128 - p.length));
        else return (load_be64(b) << p.shift) >> (64 - p.length);
    }
}

uint64_t raw_bits_any(const uint8_t* row, const BitPlace& p) {
    if (p.motorola) return p.wide ? raw_bits<true, true>(row, p) : raw_bits<true, false>(row, p);
    return p.wide ? raw_bits<false, true>(row, p) : raw_bits<false, false>(row, p);
}

inline int64_t sign_extended(uint64_t raw, uint32_t length) {
    if (length >= 64) return static_cast<int64_t>(raw);
    const uint32_t up = 64 - length;
    return static_cast<int64_t>(raw << up) >> up;
}

// Which rows of a message have a value for the multiplexed signal s: its
// multiplexer has one there (recursively, for extended multiplexing) and
// holds one of s's values. Empty for a signal without a multiplexer.
std::vector<uint8_t> present_rows(const MessageSpec& m, const MessageFrames& f, std::size_t s) {
    const SignalSpec& sig = m.signals[s];
    if (sig.multiplexer < 0) return {};
    const std::size_t mux = static_cast<std::size_t>(sig.multiplexer);
    std::vector<uint8_t> present = present_rows(m, f, mux);
    const BitPlace p = place_of(m.signals[mux]);
    const std::size_t n = f.rows.size();
    if (present.empty()) present.assign(n, 1);
    const std::vector<uint64_t>& values = sig.multiplexer_values;  // sorted by the check
    for (std::size_t r = 0; r < n; ++r) {
        if (!present[r]) continue;
        if (f.lengths[r] < p.needed) {
            present[r] = 0;
            continue;
        }
        const uint64_t raw = raw_bits_any(f.bytes.data() + r * m.length, p);
        present[r] = std::binary_search(values.begin(), values.end(), raw);
    }
    return present;
}

// The column loop: one word load, a shift and a mask per row, then the
// conversion. `convert` maps the raw bits to the output element.
template <bool Motorola, bool Wide, class Out, class Convert>
int64_t fill_rows(const MessageFrames& f, uint32_t stride, const BitPlace& p, const uint8_t* present,
                  uint64_t max_valid, Out missing_value, Convert convert, Out* out, uint8_t* missing) {
    const std::size_t n = f.rows.size();
    const uint8_t* bytes = f.bytes.data();
    const uint8_t* lengths = f.lengths.data();
    if (f.short_rows == 0 && !present && max_valid == ~uint64_t{0}) {
        // Every row has a value: nothing to test per row.
        for (std::size_t r = 0; r < n; ++r) out[r] = convert(raw_bits<Motorola, Wide>(bytes + r * stride, p));
        if (missing) std::memset(missing, 0, n);
        return 0;
    }
    int64_t absent = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const uint64_t raw = raw_bits<Motorola, Wide>(bytes + r * stride, p);
        const bool valid = lengths[r] >= p.needed && raw <= max_valid && (!present || present[r]);
        out[r] = valid ? convert(raw) : missing_value;
        if (missing) missing[r] = !valid;
        absent += !valid;
    }
    return absent;
}

template <class Out, class Convert>
int64_t fill_placed(const MessageFrames& f, uint32_t stride, const BitPlace& p, const uint8_t* present,
                    uint64_t max_valid, Out missing_value, Convert convert, Out* out, uint8_t* missing) {
    if (p.motorola) {
        if (p.wide) return fill_rows<true, true>(f, stride, p, present, max_valid, missing_value, convert, out, missing);
        return fill_rows<true, false>(f, stride, p, present, max_valid, missing_value, convert, out, missing);
    }
    if (p.wide) return fill_rows<false, true>(f, stride, p, present, max_valid, missing_value, convert, out, missing);
    return fill_rows<false, false>(f, stride, p, present, max_valid, missing_value, convert, out, missing);
}

// Keys of the message table: bus channel (256 for every channel), then
// whether the key is a J1939 group number, an extended identifier, and the
// identifier or group number.
constexpr uint32_t kEveryChannel = 256;

uint64_t key_of(uint32_t channel, bool j1939, bool extended, uint32_t identifier) {
    return (uint64_t{channel} << 32) | (uint64_t{j1939} << 31) | (uint64_t{extended} << 30) | (identifier & 0x3FFFFFFF);
}

// A message's key; for J1939 its group number stands for the identifier.
uint64_t key_of(const MessageSpec& m) {
    const uint32_t channel = m.bus_channel < 0 ? kEveryChannel : static_cast<uint32_t>(m.bus_channel);
    return m.j1939 ? key_of(channel, true, false, signal_j1939_pgn(m.identifier))
                   : key_of(channel, false, m.extended, m.identifier);
}

std::string signal_where(const MessageSpec& m, const SignalSpec& s) {
    return "signal " + s.name + " of message " + m.name;
}

bool check_signal(const MessageSpec& m, const SignalSpec& s, std::string* error) {
    if (s.length == 0 || s.length > 64) {
        *error = signal_where(m, s) + " is " + std::to_string(s.length) + " bits long (1 to 64 can be decoded)";
        return false;
    }
    if ((s.value_type == SignalValueType::Float32 && s.length != 32) ||
        (s.value_type == SignalValueType::Float64 && s.length != 64)) {
        *error = signal_where(m, s) + " is a float of " + std::to_string(s.length) + " bits (32 or 64 can be decoded)";
        return false;
    }
    if (s.start_bit >= 8 * m.length || place_of(s).needed > m.length) {
        *error = signal_where(m, s) + " does not fit the message's " + std::to_string(m.length) + " bytes";
        return false;
    }
    if (s.multiplexer >= 0) {
        if (static_cast<std::size_t>(s.multiplexer) >= m.signals.size()) {
            *error = signal_where(m, s) + " names a multiplexer the message does not have";
            return false;
        }
        const SignalSpec& mux = m.signals[static_cast<std::size_t>(s.multiplexer)];
        if (mux.value_type == SignalValueType::Float32 || mux.value_type == SignalValueType::Float64) {
            *error = signal_where(m, s) + " is multiplexed by the float signal " + mux.name;
            return false;
        }
    } else if (s.multiplexer != -1) {
        *error = signal_where(m, s) + " names a multiplexer the message does not have";
        return false;
    }
    return true;
}

bool multiplexers_acyclic(const MessageSpec& m, std::string* error) {
    for (const SignalSpec& s : m.signals) {
        int32_t at = s.multiplexer;
        for (std::size_t steps = 0; at >= 0; ++steps) {
            if (steps > m.signals.size()) {
                *error = signal_where(m, s) + " is multiplexed by a chain of signals that returns to itself";
                return false;
            }
            at = m.signals[static_cast<std::size_t>(at)].multiplexer;
        }
    }
    return true;
}

void log_short_rows(const MessageSpec& m, const MessageFrames& f) {
    if (f.short_rows == 0) return;
    log_write(static_cast<int32_t>(LogLevel::Warning), "signals",
              "Message %s: %llu of %llu frames were too short for some of its signals; those signals are missing "
              "there",
              m.name.c_str(), static_cast<unsigned long long>(f.short_rows),
              static_cast<unsigned long long>(f.rows.size()));
}

bool group(SignalFrames* out, const FrameView& view) {
    const std::vector<MessageSpec>& messages = out->messages;
    std::unordered_map<uint64_t, uint32_t> table;
    bool any_j1939 = false;
    for (uint32_t i = 0; i < messages.size(); ++i) {
        table.emplace(key_of(messages[i]), i);
        any_j1939 |= messages[i].j1939;
    }
    auto find = [&](uint32_t channel, bool j1939, bool extended, uint32_t id) -> int32_t {
        auto it = table.find(key_of(channel, j1939, extended, id));
        if (it == table.end()) it = table.find(key_of(kEveryChannel, j1939, extended, id));
        return it == table.end() ? -1 : static_cast<int32_t>(it->second);
    };

    // First pass: each frame's message. Standard identifiers are looked up
    // in a table per bus channel, made when the channel is first seen;
    // extended ones are remembered per frame key (a log repeats a few keys
    // many times).
    std::vector<int32_t> message_of(view.count, -1);
    std::vector<uint64_t> counts(messages.size(), 0);
    std::vector<std::vector<int32_t>> standard(256);
    constexpr int32_t kUnknown = -2;
    std::unordered_map<uint64_t, int32_t> seen;
    for (std::size_t i = 0; i < view.count; ++i) {
        const uint8_t flags = view.flags[i];
        if (flags & FrameViewFlag::NoData) {
            ++out->no_data;
            continue;
        }
        const bool extended = flags & FrameViewFlag::Extended;
        const uint32_t channel = view.channels[i];
        int32_t found;
        if (!extended) {
            const uint32_t id = view.identifiers[i] & 0x7FFu;
            std::vector<int32_t>& table_of_channel = standard[channel];
            if (table_of_channel.empty()) table_of_channel.assign(0x800, kUnknown);
            found = table_of_channel[id];
            if (found == kUnknown) found = table_of_channel[id] = find(channel, false, false, id);
        } else {
            const uint32_t id = view.identifiers[i] & 0x1FFFFFFFu;
            const uint64_t key = key_of(channel, false, true, id);
            auto it = seen.find(key);
            if (it == seen.end()) {
                int32_t match = find(channel, false, true, id);
                if (match < 0 && any_j1939) match = find(channel, true, false, signal_j1939_pgn(id));
                it = seen.emplace(key, match).first;
            }
            found = it->second;
        }
        message_of[i] = found;
        if (found < 0) ++out->unmatched;
        else ++counts[static_cast<std::size_t>(found)];
    }

    out->frames.resize(messages.size());
    for (std::size_t m = 0; m < messages.size(); ++m) {
        MessageFrames& f = out->frames[m];
        const std::size_t n = static_cast<std::size_t>(counts[m]);
        f.rows.resize(n);
        f.channels.resize(n);
        f.lengths.resize(n);
        if (messages[m].j1939) f.identifiers.resize(n);
        f.bytes.assign(n * messages[m].length + kSlack, 0);
    }
    // The bytes each message's signals need at least, for the short-frame count.
    std::vector<uint32_t> needed(messages.size(), 0);
    for (std::size_t m = 0; m < messages.size(); ++m)
        for (const SignalSpec& s : messages[m].signals) needed[m] = std::max(needed[m], place_of(s).needed);

    std::vector<std::size_t> filled(messages.size(), 0);
    for (std::size_t i = 0; i < view.count; ++i) {
        if (message_of[i] < 0) continue;
        const std::size_t m = static_cast<std::size_t>(message_of[i]);
        MessageFrames& f = out->frames[m];
        const uint32_t width = messages[m].length;
        const uint32_t carried = std::min<uint32_t>(view.lengths[i], width);
        const std::size_t row = filled[m]++;
        uint8_t* to = f.bytes.data() + row * width;
        const uint8_t* from = view.payload + view.payload_offsets[i];
        if (carried == 8) std::memcpy(to, from, 8);  // the common classic frame, one move
        else if (carried) std::memcpy(to, from, carried);
        f.rows[row] = static_cast<uint32_t>(i);
        f.channels[row] = view.channels[i];
        f.lengths[row] = static_cast<uint8_t>(carried);
        if (messages[m].j1939) f.identifiers[row] = view.identifiers[i];
        f.short_rows += carried < needed[m];
    }
    for (std::size_t m = 0; m < messages.size(); ++m) log_short_rows(messages[m], out->frames[m]);
    return true;
}

}  // namespace

SignalColumnType signal_column_type(const SignalSpec& signal, bool raw) {
    if (signal.value_type == SignalValueType::Float32 || signal.value_type == SignalValueType::Float64)
        return SignalColumnType::Float64;
    if (!raw && (signal.scale != 1.0 || signal.offset != 0.0)) return SignalColumnType::Float64;
    return signal.value_type == SignalValueType::Unsigned && signal.length == 64 ? SignalColumnType::UInt64
                                                                                 : SignalColumnType::Int64;
}

uint64_t signal_j1939_largest_value(uint32_t length) {
    if (length <= 1) return low_mask(length);
    if (length < 8) return low_mask(length) - 2;
    return (uint64_t{0xFE} << (length - 8)) - 1;
}

uint32_t signal_j1939_pgn(uint32_t identifier) {
    const uint32_t pdu_format = (identifier >> 16) & 0xFF;
    const uint32_t pgn = (identifier >> 8) & 0x3FFFF;
    return pdu_format < 240 ? pgn & ~uint32_t{0xFF} : pgn;
}

bool signal_database_check(const std::vector<MessageSpec>& messages, std::string* error) {
    std::unordered_map<uint64_t, std::size_t> keys;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const MessageSpec& m = messages[i];
        if (m.length == 0 || m.length > 64) {
            *error = "message " + m.name + " is " + std::to_string(m.length) + " bytes long (1 to 64 can be decoded)";
            return false;
        }
        if (m.bus_channel < -1 || m.bus_channel > 255) {
            *error = "message " + m.name + " is on bus channel " + std::to_string(m.bus_channel);
            return false;
        }
        if (m.j1939 && !m.extended) {
            *error = "message " + m.name + " is a J1939 message with a standard identifier";
            return false;
        }
        const uint32_t id_limit = m.extended ? 0x1FFFFFFF : 0x7FF;
        if (m.identifier > id_limit) {
            *error = "message " + m.name + " has identifier " + std::to_string(m.identifier) + ", beyond its kind";
            return false;
        }
        const auto [it, fresh] = keys.emplace(key_of(m), i);
        if (!fresh) {
            *error = "messages " + messages[it->second].name + " and " + m.name + " have one identifier on one bus";
            return false;
        }
        for (const SignalSpec& s : m.signals)
            if (!check_signal(m, s, error)) return false;
        if (!multiplexers_acyclic(m, error)) return false;
    }
    return true;
}

bool signal_frames_group(std::vector<MessageSpec> messages, const FrameView& view, SignalFrames* out,
                         std::string* error, bool* out_of_memory) {
    *out_of_memory = false;
    if (!signal_database_check(messages, error)) return false;
    if (view.count > std::numeric_limits<uint32_t>::max()) {
        *error = "more frames than one decoding takes (4294967295)";
        return false;
    }
    try {
        for (MessageSpec& m : messages)
            for (SignalSpec& s : m.signals) std::sort(s.multiplexer_values.begin(), s.multiplexer_values.end());
        *out = SignalFrames{};
        out->messages = std::move(messages);
        return group(out, view);
    } catch (const std::bad_alloc&) {
        *out = SignalFrames{};
        *out_of_memory = true;
        *error = "out of memory while grouping frames by message";
        return false;
    }
}

int64_t signal_fill(const SignalFrames& frames, std::size_t message, std::size_t signal, bool raw, void* values,
                    uint8_t* missing) {
    if (message >= frames.messages.size() || message >= frames.frames.size()) return -1;
    const MessageSpec& m = frames.messages[message];
    if (signal >= m.signals.size()) return -1;
    const SignalSpec& s = m.signals[signal];
    const MessageFrames& f = frames.frames[message];
    std::vector<uint8_t> present;
    try {
        present = present_rows(m, f, signal);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const uint8_t* pr = present.empty() ? nullptr : present.data();
    const BitPlace p = place_of(s);
    const uint32_t stride = m.length;
    const bool integer = s.value_type == SignalValueType::Unsigned || s.value_type == SignalValueType::Signed;
    const uint64_t max_valid = integer && s.j1939_limits ? signal_j1939_largest_value(s.length) : ~uint64_t{0};
    const uint32_t length = s.length;
    const double scale = s.scale, offset = s.offset;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    switch (signal_column_type(s, raw)) {
        case SignalColumnType::UInt64:
            return fill_placed<uint64_t>(f, stride, p, pr, max_valid, uint64_t{0}, [](uint64_t v) { return v; },
                                         static_cast<uint64_t*>(values), missing);
        case SignalColumnType::Int64:
            if (s.value_type == SignalValueType::Signed)
                return fill_placed<int64_t>(f, stride, p, pr, max_valid, int64_t{0},
                                            [length](uint64_t v) { return sign_extended(v, length); },
                                            static_cast<int64_t*>(values), missing);
            return fill_placed<int64_t>(f, stride, p, pr, max_valid, int64_t{0},
                                        [](uint64_t v) { return static_cast<int64_t>(v); },
                                        static_cast<int64_t*>(values), missing);
        case SignalColumnType::Float64: break;
    }
    auto* out = static_cast<double*>(values);
    if (s.value_type == SignalValueType::Float32) {
        const double k = raw ? 1.0 : scale, d = raw ? 0.0 : offset;
        return fill_placed<double>(f, stride, p, pr, max_valid, nan, [k, d](uint64_t v) {
            return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(v))) * k + d;
        }, out, missing);
    }
    if (s.value_type == SignalValueType::Float64) {
        const double k = raw ? 1.0 : scale, d = raw ? 0.0 : offset;
        return fill_placed<double>(f, stride, p, pr, max_valid, nan,
                                   [k, d](uint64_t v) { return std::bit_cast<double>(v) * k + d; }, out, missing);
    }
    if (s.value_type == SignalValueType::Signed)
        return fill_placed<double>(f, stride, p, pr, max_valid, nan, [length, scale, offset](uint64_t v) {
            return static_cast<double>(sign_extended(v, length)) * scale + offset;
        }, out, missing);
    return fill_placed<double>(f, stride, p, pr, max_valid, nan,
                               [scale, offset](uint64_t v) { return static_cast<double>(v) * scale + offset; }, out,
                               missing);
}

}  // namespace busrover
