// Physical signals from bus frames, as a database (DBC, LDF, ...) describes them.
//
// Decoding runs in two steps. Grouping walks the frames once, finds each
// frame's message by (bus channel, identifier) and copies its payload into a
// dense table of that message: one row per frame, every row the message's
// length wide, bytes a frame did not carry left zero and its carried length
// kept apart. Filling then writes one signal of one message into a column the
// caller provides (a numpy array, an Arrow buffer): a tight loop over the
// rows of one table that loads one or two machine words per value, so that
// a column costs a few cycles per row whatever the signal's place.
//
// The frames come in as a FrameView, plain spans with a stride, so that any
// row layout (a table of structs, separate columns) can be read without
// copying it first, or straight from a file's records, each frame grouped
// as it is read (a logger's CAN data frames without being decoded at all).
// The database comes in already compiled (the Python package reads the
// files with the field's libraries); it is checked here once, before any
// frame is looked at, because a bad description would otherwise read
// outside the rows.
//
// Nothing here throws: grouping reports failure by false and a message,
// memory running out included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "busrover/bus/message_kind.h"

namespace busrover {

struct MdfModel;

enum class SignalByteOrder : uint8_t {
    Intel = 0,     // little endian: start_bit is the least significant bit
    Motorola = 1,  // big endian: start_bit is the most significant bit, numbered as the DBC format numbers it
};

enum class SignalValueType : uint8_t { Unsigned = 0, Signed = 1, Float32 = 2, Float64 = 3 };

struct SignalSpec {
    std::string name;
    uint32_t start_bit = 0;  // bit k is bit k % 8 of byte k / 8
    uint32_t length = 0;     // 1 to 64; 32 for Float32, 64 for Float64
    SignalByteOrder byte_order = SignalByteOrder::Intel;
    SignalValueType value_type = SignalValueType::Unsigned;
    double scale = 1.0;
    double offset = 0.0;
    // The signal of the same message whose raw value selects this one, or
    // -1. The signal then has a value only in rows where that multiplexer
    // has one and its raw value is one of multiplexer_values.
    int32_t multiplexer = -1;
    std::vector<uint64_t> multiplexer_values;
    // J1939 parameters: raw values in the "error" and "not available" ranges
    // (see signal_j1939_limit) are missing values.
    bool j1939_limits = false;
};

struct MessageSpec {
    std::string name;
    // The frame identifier. A J1939 message (always extended) matches every
    // frame of its parameter group number, whatever the priority, source
    // address and, for a PDU1 group, destination address.
    uint32_t identifier = 0;
    bool extended = false;
    bool j1939 = false;
    uint32_t length = 0;       // bytes, 1 to 64
    int32_t bus_channel = -1;  // -1: every channel that no message of its own claims
    std::vector<SignalSpec> signals;
};

// Gives a field of frame i, frames being `stride` bytes apart from `base`.
template <class T>
struct Strided {
    const uint8_t* base = nullptr;
    std::size_t stride = sizeof(T);

    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

namespace FrameViewFlag {
inline constexpr uint8_t Extended = 1;  // a 29-bit identifier
inline constexpr uint8_t NoData = 2;    // a remote or error frame: never decoded
}  // namespace FrameViewFlag

// The frames of one kind, in time order. Frame i's payload is the
// lengths[i] bytes at payload + payload_offsets[i]; times (seconds from the
// measurement start) may be left out.
struct FrameView {
    std::size_t count = 0;
    Strided<double> times;
    Strided<uint8_t> channels;
    Strided<uint32_t> identifiers;
    Strided<uint8_t> flags;  // FrameViewFlag bits
    Strided<uint8_t> lengths;
    const uint8_t* payload = nullptr;
    Strided<uint64_t> payload_offsets;
};

// What a message keeps of one frame besides its payload, in one place:
// grouping appends a frame to two arrays of its message (these rows and the
// payloads), not one per field.
struct FrameRow {
    double time;      // seconds from the measurement start; 0 when the view has no times
    uint8_t channel;  // bus channel
    uint8_t length;   // payload bytes the frame carried, at most the message's length
};

// The frames of one message, grouped.
struct MessageFrames {
    std::vector<FrameRow> rows;
    std::vector<uint32_t> identifiers;  // the whole frame identifier of each row (J1939 messages only)
    std::vector<uint8_t> bytes;         // rows × the message's length, and slack for whole-word loads
    uint64_t short_rows = 0;            // rows shorter than some signal needs

    std::size_t size() const { return rows.size(); }
};

struct SignalFrames {
    std::vector<MessageSpec> messages;
    std::vector<MessageFrames> frames;  // by message, as messages
    bool timed = false;                 // the rows carry the frames' time stamps
    uint64_t unmatched = 0;             // data frames that no message matched
    uint64_t no_data = 0;               // remote and error frames passed over
};

// The element a filled column holds.
enum class SignalColumnType : uint8_t { Float64 = 0, Int64 = 1, UInt64 = 2 };

// Physical values are float64, except integer signals with scale 1 and
// offset 0, which keep their integers (uint64 for an unsigned 64-bit one).
// Raw values are the integers themselves, or the floats of a float signal.
SignalColumnType signal_column_type(const SignalSpec& signal, bool raw);

// The largest raw value of a J1939 parameter of `length` bits that is a
// value: from 0xFE00... up is "error", from 0xFF00... "not available"; a
// field shorter than a byte loses its last two patterns (binary 10 and 11 of
// a two-bit state), a single bit none.
uint64_t signal_j1939_largest_value(uint32_t length);

// The parameter group number of a 29-bit J1939 identifier (priority left out,
// the destination address of a PDU1 group as zero).
uint32_t signal_j1939_pgn(uint32_t identifier);

// Checks a compiled database: lengths and places of signals inside their
// messages, float widths, multiplexers that exist, are integers and form no
// cycle, no two messages on one key (bus channel, identifier, J1939 or not).
// False and a message naming the message and signal when it does not hold.
bool signal_database_check(const std::vector<MessageSpec>& messages, std::string* error);

// Checks the database, then groups the view's frames by message. Remote and
// error frames are left out; a data frame whose key no message has is
// counted in `unmatched`. A message's own bus channel wins over a message for
// every channel. Logs, once per message, how many of its frames were too
// short for some of its signals. False with a message on a bad database or
// when memory runs out (then *out_of_memory is set).
bool signal_frames_group(std::vector<MessageSpec> messages, const FrameView& view, SignalFrames* out,
                         std::string* error, bool* out_of_memory);

// signal_frames_group on the frames of kind (CanDataFrame, remote frames
// left out, or LinFrame) of the model's data groups, read record by record
// without collecting them first. A CAN data frame of a group laid out as
// loggers write it is not decoded: the fields that find its message are
// read from its record, and only a frame of a message has its data bytes
// copied. Each message's rows are in the order the
// table of that kind has them: every data group stably sorted by time (a
// NaN after every number), the groups merged by time, the earlier group
// first. The frames of bus channels whose wanted_channels entry is false
// count as carrying no data (an empty list wants every channel; else it has
// 256 entries). A stream's exception passes through.
bool signal_frames_group_file(std::vector<MessageSpec> messages, MdfModel* model, MessageKind kind,
                              const std::vector<bool>& wanted_channels, SignalFrames* out, std::string* error,
                              bool* out_of_memory);

// Fills signal `signal` of message `message` into `values` (one element of
// signal_column_type per row of the message). A row without a value (the
// frame too short, another multiplexer value, a J1939 "not available") gets
// NaN in a float64 column and 0 in an integer one, and missing[row] = 1 when
// missing is given (else 0 there). Calls nothing outside this module, so it
// may run without any lock. Returns how many rows have no value, or -1 for
// indices out of range or when memory for a multiplexed signal's rows runs
// out.
int64_t signal_fill(const SignalFrames& frames, std::size_t message, std::size_t signal, bool raw, void* values,
                    uint8_t* missing);

// Rows × columns of filling from which a second thread pays for starting
// it (a thread starts in tens of microseconds; a cell fills in about one
// nanosecond).
inline constexpr uint64_t kSignalCellsForTwoThreads = uint64_t{1} << 18;

// Runs work(i) for every i below weights.size(): on this thread alone, or,
// when the weights (cells to fill) sum to kSignalCellsForTwoThreads or more
// and the machine has a second core, the items before the point where the
// weight halves on a second thread and the rest on this one. Filling
// columns this way leaves their values as one thread leaves them: each
// item must write only its own memory. work must not throw. A second
// thread that cannot be started leaves every item to this one.
void signal_run_split(const std::vector<uint64_t>& weights, const std::function<void(std::size_t)>& work);

// One entry of a value table: a raw value as the signal's raw column holds
// it (an unsigned 64-bit signal's bits as int64) and the code of its name.
struct SignalChoice {
    int64_t raw;
    int32_t code;
};

// Fills the codes of the names a value table gives signal `signal` of
// message `message` (one per row of the message): -1 where the row has no
// value, and where its raw value is not in the table, which *unknown counts.
// Like signal_fill, calls nothing outside this module. Returns how many rows
// have no value, or -1 for indices out of range, a float signal, or memory
// running out.
int64_t signal_fill_codes(const SignalFrames& frames, std::size_t message, std::size_t signal,
                          std::vector<SignalChoice> table, int32_t* codes, uint64_t* unknown);

}  // namespace busrover
