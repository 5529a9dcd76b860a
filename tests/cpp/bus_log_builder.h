// Small bus logs for the tests of the layers above the decoders: data
// groups of CAN data frames and CAN error frames, sorted (one channel group
// per data group) or unsorted (both channel groups, records by a one-byte
// record id, in the order given).
#pragma once

#include <cstdint>
#include <vector>

#include "core/mdf/model.h"
#include "mdf_test_builder.h"

namespace mdftest {

struct TestFrame {
    double time = 0;
    uint32_t id = 0;            // data frames
    std::vector<uint8_t> data;  // data frames: up to 8 bytes
    bool error = false;         // an error frame
    uint8_t error_type = 0;     // error frames
    uint8_t channel = 1;
};

class BusLogBuilder {
public:
    explicit BusLogBuilder(const char* identifier = "MDF     ", uint16_t unfinalized_flags = 0)
        : b(identifier, unfinalized_flags) {}

    static constexpr uint32_t kDataRecord = 23;   // time, ID, BusChannel, DLC, DataLength, 8 data bytes
    static constexpr uint32_t kErrorRecord = 10;  // time, BusChannel, ErrorType

    // A data group of one channel group: data frames, or error frames
    // (errors; the frames must all be of that kind).
    void sorted_group(const std::vector<TestFrame>& frames, bool errors = false, uint64_t cycle_count = 0) {
        std::vector<uint8_t> data;
        for (const TestFrame& f : frames) append(data, f);
        const uint64_t cg = errors ? error_group(0, cycle_count) : data_group(0, cycle_count);
        groups.push_back(b.dg({.first_channel_group = cg, .data = b.dt(data)}));
    }

    // A data group of both channel groups (record ids 1 and 2), the records
    // in the order of frames; extra bytes are appended after the last.
    void unsorted_group(const std::vector<TestFrame>& frames, const std::vector<uint8_t>& extra = {}) {
        std::vector<uint8_t> data;
        for (const TestFrame& f : frames) {
            data.push_back(f.error ? 2 : 1);
            append(data, f);
        }
        data.insert(data.end(), extra.begin(), extra.end());
        const uint64_t frames_cg = data_group(1, 0);
        const uint64_t errors_cg = error_group(2, 0);
        b.chain({frames_cg, errors_cg});
        groups.push_back(b.dg({.first_channel_group = frames_cg, .data = b.dt(data), .record_id_size = 1}));
    }

    // A data group of one channel group of measured signals, no bus event
    // (an ECU's): a time stamp and one float per record.
    void signal_group(const std::vector<double>& times) {
        std::vector<uint8_t> data;
        for (const double t : times) {
            Fields r;
            r.f64(t).f64(42.0);
            data.insert(data.end(), r.bytes.begin(), r.bytes.end());
        }
        const uint64_t cg =
            b.cg({.first_channel = channels({{"Timestamp", 4, 0, 64}, {"EngineSpeed", 4, 8, 64}}), .data_bytes = 16});
        groups.push_back(b.dg({.first_channel_group = cg, .data = b.dt(data)}));
    }

    // Channels in a chain, named and placed as given (data type 0: unsigned
    // little-endian; 4: float; 10: bytes), the first a time master.
    struct Channel {
        const char* name;
        uint8_t data_type;
        uint32_t byte_offset, bit_count;
        uint8_t bit_offset = 0;
    };

    // A data group of one CAN data frame channel group of the channels
    // given, its records the bytes given (record_size bytes each, after a
    // record id of record_id_size bytes).
    void can_group(const std::vector<Channel>& list, uint32_t record_size, const std::vector<uint8_t>& data,
                   uint8_t record_id_size = 0) {
        const uint64_t cg =
            b.cg({.first_channel = channels(list), .acquisition_source = source(), .data_bytes = record_size});
        groups.push_back(b.dg({.first_channel_group = cg, .data = b.dt(data), .record_id_size = record_id_size}));
    }

    // The file's bytes, every data group in the order added.
    std::vector<uint8_t> bytes() {
        b.chain(groups);
        b.header({.first_data_group = groups.empty() ? 0 : groups[0]});
        return b.file;
    }

private:
    static void append(std::vector<uint8_t>& out, const TestFrame& f) {
        Fields r;
        r.f64(f.time);
        if (f.error) {
            r.u8(f.channel).u8(f.error_type);
        } else {
            const uint8_t n = static_cast<uint8_t>(f.data.size());
            r.u32(f.id).u8(f.channel).u8(n).u8(n).raw(f.data).zeros(8 - f.data.size());
        }
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }

    uint64_t source() {
        if (!source_) source_ = b.si({.name = b.tx("CAN1"), .source_type = 2, .bus_type = 2});
        return source_;
    }

    uint64_t channels(const std::vector<Channel>& list) {
        uint64_t next = 0;
        for (size_t i = list.size(); i-- > 0;) {
            const Channel& c = list[i];
            next = b.cn({.next = next,
                         .name = b.tx(c.name),
                         .channel_type = uint8_t(i == 0 ? 2 : 0),
                         .sync_type = uint8_t(i == 0 ? 1 : 0),
                         .data_type = c.data_type,
                         .bit_offset = c.bit_offset,
                         .byte_offset = c.byte_offset,
                         .bit_count = c.bit_count});
        }
        return next;
    }

    uint64_t data_group(uint64_t record_id, uint64_t cycle_count) {
        const uint64_t first = channels({{"Timestamp", 4, 0, 64},
                                         {"CAN_DataFrame.ID", 0, 8, 32},
                                         {"CAN_DataFrame.BusChannel", 0, 12, 8},
                                         {"CAN_DataFrame.DLC", 0, 13, 8},
                                         {"CAN_DataFrame.DataLength", 0, 14, 8},
                                         {"CAN_DataFrame.DataBytes", 10, 15, 64}});
        return b.cg({.first_channel = first,
                     .acquisition_source = source(),
                     .record_id = record_id,
                     .cycle_count = cycle_count,
                     .data_bytes = kDataRecord});
    }

    uint64_t error_group(uint64_t record_id, uint64_t cycle_count) {
        const uint64_t first = channels(
            {{"Timestamp", 4, 0, 64}, {"CAN_ErrorFrame.BusChannel", 0, 8, 8}, {"CAN_ErrorFrame.ErrorType", 0, 9, 8}});
        return b.cg({.first_channel = first,
                     .acquisition_source = source(),
                     .record_id = record_id,
                     .cycle_count = cycle_count,
                     .data_bytes = kErrorRecord});
    }

    MdfBuilder b;
    std::vector<uint64_t> groups;
    uint64_t source_ = 0;
};

// A model opened over bytes, with the stream it reads.
struct OpenedLog {
    busrover::StreamPtr stream;
    busrover::MdfModelPtr model;
    explicit OpenedLog(const std::vector<uint8_t>& bytes) {
        stream.reset(busrover::memory_stream_create());
        busrover::stream_write(stream.get(), bytes.data(), bytes.size());
        busrover::stream_seek(stream.get(), 0, busrover::SeekStart);
        model.reset(busrover::mdf_model_open(stream.get()));
    }
};

}  // namespace mdftest
