#include "busrover/signals/signal_decoder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "busrover/log/log.h"
#include "core/stream/byte_order.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "busrover/table/message_rows.h"

namespace busrover {

namespace {

// Whole-word loads may start at any byte of a row and reach this far past
// the last byte of the last row.
constexpr std::size_t kSlack = 16;

using u128 = unsigned __int128;

u128 load_le128(const uint8_t* p) { return (u128{load_le64(p + 8)} << 64) | load_le64(p); }

uint64_t load_be64(const uint8_t* p) { return __builtin_bswap64(load_le64(p)); }

u128 load_be128(const uint8_t* p) { return (u128{load_be64(p)} << 64) | load_be64(p + 8); }

// Where a signal's bits lie in a row, worked out once per column.
struct BitPlace {
    uint32_t first_byte;  // the byte the word load starts at
    uint32_t shift;       // Intel: bits below the signal; Motorola: bits above it in the first byte
    uint32_t length;
    uint32_t needed;  // bytes a frame must carry for the signal
    bool motorola;
    bool wide;  // shift + length > 64: two words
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
    const std::size_t n = f.size();
    if (present.empty()) present.assign(n, 1);
    const std::vector<uint64_t>& values = sig.multiplexer_values;  // sorted by the check
    for (std::size_t r = 0; r < n; ++r) {
        if (!present[r]) continue;
        if (f.rows[r].length < p.needed) {
            present[r] = 0;
            continue;
        }
        const uint64_t raw = raw_bits_any(f.bytes.data() + r * m.length, p);
        present[r] = std::binary_search(values.begin(), values.end(), raw);
    }
    return present;
}

// Which rows of a message may hold a multiplexed signal's value: those its
// present rows mark (for a chain of multiplexers), or, for a multiplexer
// that has none of its own, those in which it holds one of the signal's
// values, tested as the rows are filled.
struct Selection {
    const uint8_t* present = nullptr;
    const BitPlace* multiplexer = nullptr;
    const std::vector<uint64_t>* values = nullptr;  // sorted

    bool all() const { return !present && !multiplexer; }
    bool holds(std::size_t r, const uint8_t* row, uint8_t length) const {
        if (present) return present[r];
        if (!multiplexer) return true;
        return length >= multiplexer->needed &&
               std::binary_search(values->begin(), values->end(), raw_bits_any(row, *multiplexer));
    }
};

// The column loop: one word load, a shift and a mask per row, then the
// conversion. `convert` maps the raw bits to the output element.
template <bool Motorola, bool Wide, class Out, class Convert>
int64_t fill_rows(const MessageFrames& f, uint32_t stride, const BitPlace& p, const Selection& selection,
                  uint64_t max_valid, Out missing_value, Convert convert, Out* out, uint8_t* missing) {
    const std::size_t n = f.size();
    const uint8_t* bytes = f.bytes.data();
    const FrameRow* rows = f.rows.data();
    if (f.short_rows == 0 && selection.all() && max_valid == ~uint64_t{0}) {
        // Every row has a value: nothing to test per row.
        for (std::size_t r = 0; r < n; ++r) out[r] = convert(raw_bits<Motorola, Wide>(bytes + r * stride, p));
        if (missing) std::memset(missing, 0, n);
        return 0;
    }
    int64_t absent = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const uint8_t* row = bytes + r * stride;
        const uint64_t raw = raw_bits<Motorola, Wide>(row, p);
        const bool valid = rows[r].length >= p.needed && raw <= max_valid && selection.holds(r, row, rows[r].length);
        out[r] = valid ? convert(raw) : missing_value;
        if (missing) missing[r] = !valid;
        absent += !valid;
    }
    return absent;
}

template <class Out, class Convert>
int64_t fill_placed(const MessageFrames& f, uint32_t stride, const BitPlace& p, const Selection& selection,
                    uint64_t max_valid, Out missing_value, Convert convert, Out* out, uint8_t* missing) {
    if (p.motorola) {
        if (p.wide)
            return fill_rows<true, true>(f, stride, p, selection, max_valid, missing_value, convert, out, missing);
        return fill_rows<true, false>(f, stride, p, selection, max_valid, missing_value, convert, out, missing);
    }
    if (p.wide) return fill_rows<false, true>(f, stride, p, selection, max_valid, missing_value, convert, out, missing);
    return fill_rows<false, false>(f, stride, p, selection, max_valid, missing_value, convert, out, missing);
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
              m.name.c_str(), static_cast<unsigned long long>(f.short_rows), static_cast<unsigned long long>(f.size()));
}

// Groups frames one at a time, in the order they are read: finds each
// frame's message and appends the frame to that message's rows.
class Grouper {
public:
    // expected: how many frames are likely to come (0: unknown).
    Grouper(SignalFrames* out, uint64_t expected) : out_(out), messages_(out->messages), expected_(expected) {
        for (uint32_t i = 0; i < messages_.size(); ++i) {
            table_.emplace(key_of(messages_[i]), i);
            any_j1939_ |= messages_[i].j1939;
        }
        out->frames.resize(messages_.size());
        shapes_.resize(messages_.size());
        for (std::size_t m = 0; m < messages_.size(); ++m) {
            Shape& shape = shapes_[m];
            shape.width = messages_[m].length;
            shape.j1939 = messages_[m].j1939;
            for (const SignalSpec& s : messages_[m].signals) shape.needed = std::max(shape.needed, place_of(s).needed);
        }
    }

    // One frame of length bytes, the first `available` of them at bytes and
    // zeros after; flags as FrameViewFlag. Throws std::bad_alloc.
    void add(uint8_t flags, uint32_t channel, uint32_t identifier, uint32_t length, const uint8_t* bytes,
             uint32_t available, double time) {
        if (next_++ == kSample) reserve_by_sample();
        if (flags & FrameViewFlag::NoData) {
            ++out_->no_data;
            return;
        }
        channel &= 0xFF;
        const int32_t found = message_of(channel, flags & FrameViewFlag::Extended, identifier);
        if (found < 0) {
            ++out_->unmatched;
            return;
        }
        const std::size_t m = static_cast<std::size_t>(found);
        // Frames read in time order leave every message's rows in order.
        in_order_ &= !time_before(time, last_time_);
        last_time_ = time;
        MessageFrames& f = out_->frames[m];
        const Shape shape = shapes_[m];
        const uint32_t carried = std::min(length, shape.width);
        // The payloads grow zeroed, ahead of the rows: a row is written once,
        // so the bytes a frame did not carry stay zero, and the slack
        // whole-word loads need is there at every moment.
        const std::size_t at = f.size() * shape.width;
        if (at + shape.width + kSlack > f.bytes.size()) grow(&f.bytes, at + shape.width + kSlack);
        uint8_t* row = f.bytes.data() + at;
        const uint32_t copied = std::min(carried, available);
        if (copied == 8) std::memcpy(row, bytes, 8);  // a classic frame: one store
        else if (copied) std::memcpy(row, bytes, copied);
        f.rows.push_back({time, static_cast<uint8_t>(channel), static_cast<uint8_t>(carried)});
        if (shape.j1939) f.identifiers.push_back(identifier);
        f.short_rows += carried < shape.needed;
    }

    uint64_t added() const { return next_; }

    // Puts each message's rows in time order (a stable sort by time stamp,
    // a NaN after every number, for frames not read in that order), leaves
    // the slack whole-word loads need and logs the short frames. Throws
    // std::bad_alloc.
    void finish(bool times) {
        out_->timed = times;
        for (std::size_t m = 0; m < messages_.size(); ++m) {
            MessageFrames& f = out_->frames[m];
            f.bytes.resize(f.size() * shapes_[m].width + kSlack);  // bytes past the rows are still zero
            if (times && !in_order_) in_time_order(f, shapes_[m].width);
            log_short_rows(messages_[m], f);
        }
    }

private:
    // What add needs of a message, kept together.
    struct Shape {
        uint32_t width = 0;   // the message's length
        uint32_t needed = 0;  // bytes its signals need at least, for the short-frame count
        bool j1939 = false;
    };

    // After the first kSample frames, each message's share of them sizes
    // its rows for the frames expected in all: growing by doubling would
    // copy the rows and touch fresh memory for them twice over. Pages
    // reserved beyond the rows that come are never touched.
    void reserve_by_sample() {
        if (expected_ <= kSample) return;
        for (std::size_t m = 0; m < messages_.size(); ++m) {
            MessageFrames& f = out_->frames[m];
            if (f.size() == 0) continue;
            const uint64_t share = expected_ / kSample * f.size();
            const auto rows = static_cast<std::size_t>(std::min(expected_, share + share / 8 + 64));
            f.rows.reserve(rows);
            f.bytes.reserve(rows * shapes_[m].width + kSlack);
            if (shapes_[m].j1939) f.identifiers.reserve(rows);
        }
    }

    // Makes bytes hold at least at_least zeroed bytes: double its size, but
    // no further than the capacity reserved when that is enough.
    static void grow(std::vector<uint8_t>* bytes, std::size_t at_least) {
        std::size_t size = std::max<std::size_t>(2 * bytes->size(), 1024);
        if (bytes->capacity() >= at_least) size = std::min(size, bytes->capacity());
        bytes->resize(std::max(at_least, size));
    }

    int32_t find(uint32_t channel, bool j1939, bool extended, uint32_t id) const {
        auto it = table_.find(key_of(channel, j1939, extended, id));
        if (it == table_.end()) it = table_.find(key_of(kEveryChannel, j1939, extended, id));
        return it == table_.end() ? -1 : static_cast<int32_t>(it->second);
    }

    // Standard identifiers are looked up in a table per bus channel, made
    // when the channel is first seen; extended ones in a direct-mapped table
    // of the keys met last, which holds the few keys a log repeats many
    // times (a key that lost its place is looked up again).
    int32_t message_of(uint32_t channel, bool extended, uint32_t identifier) {
        if (!extended) {
            const uint32_t id = identifier & 0x7FFu;
            std::vector<int32_t>& of_channel = standard_[channel];
            if (of_channel.empty()) of_channel.assign(0x800, kUnknown);
            int32_t& found = of_channel[id];
            if (found == kUnknown) found = find(channel, false, false, id);
            return found;
        }
        const uint32_t id = identifier & 0x1FFFFFFFu;
        const uint64_t key = key_of(channel, false, true, id);
        Recent& recent = recent_[(id ^ (id >> 11) ^ (id >> 22) ^ (channel << 3)) & (kRecent - 1)];
        if (recent.key != key) {
            int32_t match = find(channel, false, true, id);
            if (match < 0 && any_j1939_) match = find(channel, true, false, signal_j1939_pgn(id));
            recent = {key, match};
        }
        return recent.found;
    }

    static void in_time_order(MessageFrames& f, uint32_t width) {
        const std::vector<FrameRow>& rows = f.rows;
        const auto earlier = [](const FrameRow& a, const FrameRow& b) { return time_before(a.time, b.time); };
        if (std::is_sorted(rows.begin(), rows.end(), earlier)) return;
        std::vector<uint32_t> order(rows.size());
        for (uint32_t r = 0; r < order.size(); ++r) order[r] = r;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return earlier(rows[a], rows[b]); });
        auto permuted = [&](auto& v) {
            std::remove_reference_t<decltype(v)> sorted(v.size());
            for (std::size_t r = 0; r < order.size(); ++r) sorted[r] = v[order[r]];
            v.swap(sorted);
        };
        permuted(f.rows);
        if (!f.identifiers.empty()) permuted(f.identifiers);
        std::vector<uint8_t> bytes(f.bytes.size());
        for (std::size_t r = 0; r < order.size(); ++r)
            std::memcpy(bytes.data() + r * width, f.bytes.data() + std::size_t{order[r]} * width, width);
        f.bytes.swap(bytes);
    }

    static constexpr int32_t kUnknown = -2;
    static constexpr uint64_t kSample = 4096;
    SignalFrames* out_;
    const std::vector<MessageSpec>& messages_;
    uint64_t expected_;
    std::vector<Shape> shapes_;
    std::unordered_map<uint64_t, uint32_t> table_;
    bool any_j1939_ = false;
    std::vector<std::vector<int32_t>> standard_ = std::vector<std::vector<int32_t>>(256);
    struct Recent {
        uint64_t key = ~uint64_t{0};  // no key: no bus channel is that large
        int32_t found = kUnknown;
    };
    static constexpr std::size_t kRecent = 2048;
    std::vector<Recent> recent_ = std::vector<Recent>(kRecent);
    uint64_t next_ = 0;
    bool in_order_ = true;  // every frame added so far came in time order
    double last_time_ = -std::numeric_limits<double>::infinity();
};

// Checks the database, then groups the frames feed(grouper) gives; feed
// returns false when memory ran out.
template <class Feed>
bool group_checked(std::vector<MessageSpec> messages, SignalFrames* out, std::string* error, bool* out_of_memory,
                   bool times, uint64_t expected, Feed&& feed) {
    *out_of_memory = false;
    if (!signal_database_check(messages, error)) return false;
    try {
        for (MessageSpec& m : messages)
            for (SignalSpec& s : m.signals) std::sort(s.multiplexer_values.begin(), s.multiplexer_values.end());
        *out = SignalFrames{};
        out->messages = std::move(messages);
        Grouper grouper(out, expected);
        if (!feed(grouper)) throw std::bad_alloc();
        if (grouper.added() > std::numeric_limits<uint32_t>::max()) {
            *out = SignalFrames{};
            *error = "more frames than one decoding takes (4294967295)";
            return false;
        }
        grouper.finish(times);
        return true;
    } catch (const std::bad_alloc&) {
        *out = SignalFrames{};
        *out_of_memory = true;
        *error = "out of memory while grouping frames by message";
        return false;
    }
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
    const bool times = view.times.base != nullptr;
    return group_checked(std::move(messages), out, error, out_of_memory, times, view.count, [&](Grouper& grouper) {
        for (std::size_t i = 0; i < view.count; ++i)
            grouper.add(view.flags[i], view.channels[i], view.identifiers[i], view.lengths[i],
                        view.payload + view.payload_offsets[i], view.lengths[i], times ? view.times[i] : 0.0);
        return true;
    });
}

bool signal_frames_group_file(std::vector<MessageSpec> messages, MdfModel* model, MessageKind kind,
                              const std::vector<bool>& wanted_channels, SignalFrames* out, std::string* error,
                              bool* out_of_memory) {
    if (!wanted_channels.empty() && wanted_channels.size() < 256) {
        *error = "wanted channels must cover the 256 bus channels";
        return false;
    }
    // The file's word on how many frames there are (bounded by its size).
    const uint64_t expected = announced_rows(model, kind);
    return group_checked(std::move(messages), out, error, out_of_memory, true, expected, [&](Grouper& grouper) {
        BlockList* groups = mdf_model_data_groups(model);
        if (!groups) return true;
        const auto wanted_kind = static_cast<uint32_t>(kind);
        const auto wanted = [&wanted_channels](uint8_t channel) {
            return wanted_channels.empty() || wanted_channels[channel];
        };
        for (const BlockRef& ref : *groups) {
            DataGroupBlock* group = block_as<DataGroupBlock>(ref);
            if (!record_layouts_have_kind(group, kind)) continue;
            CursorPtr cursor(cursor_create(group));
            if (!cursor) return false;
            uint64_t count = 0, stride = 0;
            while (const RecordView* first = read_record_run(group, cursor.get(), &count, &stride)) {
                // A record of another kind of group decodes to no frame of this kind.
                if (cursor->message_kind != wanted_kind) continue;
                RecordView view = *first;
                const auto next = [&view, stride] {
                    view.record += stride;
                    view.readable -= stride;
                    ++view.record_index;
                };
                // Data frames as loggers write them: the few fields that find
                // a frame's message, read straight from the record, and its
                // data bytes copied once, into its message's rows; a frame of
                // no message is never decoded.
                RecordView last = view;
                last.record += (count - 1) * stride;
                last.readable -= (count - 1) * stride;
                const FixedCanFrame* fixed = kind == MessageKind::CanDataFrame ? fixed_can_frame(&view) : nullptr;
                if (fixed && fixed_can_frame(&last)) {
                    for (uint64_t i = 0; i < count; ++i, next()) {
                        const CanFrameHead head = fixed_can_head(view.record, *fixed);
                        const uint8_t flags =
                            static_cast<uint8_t>((head.ide ? FrameViewFlag::Extended : 0) |
                                                 (wanted(head.bus_channel) ? 0 : FrameViewFlag::NoData));
                        grouper.add(flags, head.bus_channel, head.identifier,
                                    std::min<uint32_t>(head.data_length, kCanDataCapacity), head.data, head.data_size,
                                    head.timestamp);
                    }
                    continue;
                }
                BusMessage& message = cursor->message;
                const FrameDecoder decode = cursor->decoder ? cursor->decoder : default_frame_decoder;
                for (uint64_t i = 0; i < count; ++i, next()) {
                    // A remote frame is no data frame.
                    if (decode(&view, &message) != wanted_kind ||
                        (kind == MessageKind::CanDataFrame && message.can.remote))
                        continue;
                    PackedMessage row;
                    const uint8_t* bytes = pack_message(message, &row);
                    const uint8_t flags =
                        static_cast<uint8_t>(((row.flags & MessageFlag::Ide) ? FrameViewFlag::Extended : 0) |
                                             (wanted(row.channel) ? 0 : FrameViewFlag::NoData));
                    grouper.add(flags, row.channel, row.identifier, row.size, bytes, row.size, row.timestamp);
                }
            }
            if (cursor_out_of_memory(cursor.get())) return false;  // no end of the data
        }
        return true;
    });
}

void signal_run_split(const std::vector<uint64_t>& weights, const std::function<void(std::size_t)>& work) {
    const std::size_t count = weights.size();
    uint64_t total = 0;
    for (uint64_t w : weights) total += w;
    std::size_t split = 0;  // items below it go to the second thread
    if (total >= kSignalCellsForTwoThreads && count > 1 && std::thread::hardware_concurrency() > 1) {
        for (uint64_t half = 0; split < count - 1 && 2 * (half + weights[split]) <= total;) half += weights[split++];
        split = std::max<std::size_t>(split, 1);
    }
    std::thread second;
    if (split > 0) {
        try {
            second = std::thread([&work, split] {
                for (std::size_t i = 0; i < split; ++i) work(i);
            });
        } catch (const std::system_error&) {
            split = 0;
        }
    }
    for (std::size_t i = split; i < count; ++i) work(i);
    if (second.joinable()) second.join();
}

int64_t signal_fill(const SignalFrames& frames, std::size_t message, std::size_t signal, bool raw, void* values,
                    uint8_t* missing) {
    if (message >= frames.messages.size() || message >= frames.frames.size()) return -1;
    const MessageSpec& m = frames.messages[message];
    if (signal >= m.signals.size()) return -1;
    const SignalSpec& s = m.signals[signal];
    const MessageFrames& f = frames.frames[message];
    Selection selection;
    BitPlace multiplexer;
    std::vector<uint8_t> present;
    if (s.multiplexer >= 0) {
        const SignalSpec& mux = m.signals[static_cast<std::size_t>(s.multiplexer)];
        if (mux.multiplexer < 0) {
            multiplexer = place_of(mux);
            selection.multiplexer = &multiplexer;
            selection.values = &s.multiplexer_values;
        } else {
            try {
                present = present_rows(m, f, signal);
            } catch (const std::bad_alloc&) {
                return -1;
            }
            selection.present = present.data();
        }
    }
    const BitPlace p = place_of(s);
    const uint32_t stride = m.length;
    const bool integer = s.value_type == SignalValueType::Unsigned || s.value_type == SignalValueType::Signed;
    const uint64_t max_valid = integer && s.j1939_limits ? signal_j1939_largest_value(s.length) : ~uint64_t{0};
    const uint32_t length = s.length;
    const double scale = s.scale, offset = s.offset;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    switch (signal_column_type(s, raw)) {
        case SignalColumnType::UInt64:
            return fill_placed<uint64_t>(
                f, stride, p, selection, max_valid, uint64_t{0}, [](uint64_t v) { return v; },
                static_cast<uint64_t*>(values), missing);
        case SignalColumnType::Int64:
            if (s.value_type == SignalValueType::Signed)
                return fill_placed<int64_t>(
                    f, stride, p, selection, max_valid, int64_t{0},
                    [length](uint64_t v) { return sign_extended(v, length); }, static_cast<int64_t*>(values), missing);
            return fill_placed<int64_t>(
                f, stride, p, selection, max_valid, int64_t{0}, [](uint64_t v) { return static_cast<int64_t>(v); },
                static_cast<int64_t*>(values), missing);
        case SignalColumnType::Float64: break;
    }
    auto* out = static_cast<double*>(values);
    if (s.value_type == SignalValueType::Float32) {
        const double k = raw ? 1.0 : scale, d = raw ? 0.0 : offset;
        return fill_placed<double>(
            f, stride, p, selection, max_valid, nan,
            [k, d](uint64_t v) { return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(v))) * k + d; },
            out, missing);
    }
    if (s.value_type == SignalValueType::Float64) {
        const double k = raw ? 1.0 : scale, d = raw ? 0.0 : offset;
        return fill_placed<double>(
            f, stride, p, selection, max_valid, nan, [k, d](uint64_t v) { return std::bit_cast<double>(v) * k + d; },
            out, missing);
    }
    if (s.value_type == SignalValueType::Signed)
        return fill_placed<double>(
            f, stride, p, selection, max_valid, nan,
            [length, scale, offset](uint64_t v) {
                return static_cast<double>(sign_extended(v, length)) * scale + offset;
            },
            out, missing);
    return fill_placed<double>(
        f, stride, p, selection, max_valid, nan,
        [scale, offset](uint64_t v) { return static_cast<double>(v) * scale + offset; }, out, missing);
}

int64_t signal_fill_codes(const SignalFrames& frames, std::size_t message, std::size_t signal,
                          std::vector<SignalChoice> table, int32_t* codes, uint64_t* unknown) {
    *unknown = 0;
    if (message >= frames.messages.size() || message >= frames.frames.size()) return -1;
    const MessageSpec& m = frames.messages[message];
    if (signal >= m.signals.size()) return -1;
    const SignalColumnType type = signal_column_type(m.signals[signal], true);
    if (type == SignalColumnType::Float64) return -1;
    const std::size_t n = frames.frames[message].size();
    std::vector<int64_t> raw;
    std::vector<uint8_t> missing;
    try {
        raw.resize(n);
        missing.resize(n);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int64_t absent = signal_fill(frames, message, signal, true, raw.data(), missing.data());
    if (absent < 0) return -1;
    // Keys compare as the column's integers: an unsigned 64-bit column's as uint64.
    const bool as_unsigned = type == SignalColumnType::UInt64;
    auto before = [as_unsigned](int64_t a, int64_t b) {
        return as_unsigned ? static_cast<uint64_t>(a) < static_cast<uint64_t>(b) : a < b;
    };
    std::sort(table.begin(), table.end(),
              [&](const SignalChoice& a, const SignalChoice& b) { return before(a.raw, b.raw); });
    for (std::size_t r = 0; r < n; ++r) {
        if (missing[r]) {
            codes[r] = -1;
            continue;
        }
        const auto it = std::lower_bound(table.begin(), table.end(), raw[r],
                                         [&](const SignalChoice& c, int64_t v) { return before(c.raw, v); });
        const bool found = it != table.end() && it->raw == raw[r];
        codes[r] = found ? it->code : -1;
        *unknown += !found;
    }
    return absent;
}

}  // namespace busrover
