/*
 * Builds a columnar table from the decoded frames of one message. The table has a timestamp column
 * and a bus channel column, then J1939 source and destination address columns where they apply,
 * then one column per signal. All rows go into a single batch: the fixed columns are copied from
 * the frame rows and identifiers, and signal_fill or signal_fill_codes fills the signal columns.
 * Rows those fills report as missing become nulls. Any failure, allocation failure included,
 * returns nullptr instead of a partial table.
 */
#include "busrover/signals/signal_table.h"

#include <algorithm>
#include <new>

#include "busrover/table/message_columns.h"

namespace busrover {

namespace {

// Names take precedence: a signal whose output has names is dictionary-coded whatever its numeric
// type, and Float64 falls through to the final return.
ColumnType column_type_of(const SignalSpec& signal, const SignalOutput& output) {
    if (!output.names.empty()) return ColumnType::Dictionary;
    switch (signal_column_type(signal, output.raw)) {
        case SignalColumnType::Int64: return ColumnType::Int64;
        case SignalColumnType::UInt64: return ColumnType::UInt64;
        case SignalColumnType::Float64: break;
    }
    return ColumnType::Float64;
}

// Marks the rows flagged in missing as nulls; no bitmap when none is.
bool set_nulls(ColumnData* column, const uint8_t* missing, int64_t rows, int64_t absent) {
    if (absent == 0) return true;
    if (!columnar_allocate_validity(column, rows)) return false;
    for (int64_t r = 0; r < rows; ++r)
        if (missing[r]) columnar_set_null(column, r);
    return true;
}

}  // namespace

bool signal_j1939_pdu1(const MessageSpec& message) {
    // The PF byte (identifier bits 16 to 23) below 240 marks PDU1, whose PS byte carries a
    // destination address; for example, 0x18EAFF00 has PF 0xEA = 234, so it is PDU1.
    return message.j1939 && ((message.identifier >> 16) & 0xFF) < 240;
}

std::shared_ptr<ColumnarTable> signal_message_table(const SignalFrames& frames, std::size_t message,
                                                    const std::vector<SignalOutput>& outputs, uint64_t start_ns,
                                                    std::vector<uint64_t>* unknown) {
    if (message >= frames.messages.size() || message >= frames.frames.size()) return nullptr;
    const MessageSpec& m = frames.messages[message];
    const MessageFrames& f = frames.frames[message];
    const std::size_t n = f.size();
    // Each output pairs with the signal at the same index, and rows need times to fill the
    // timestamp column.
    if (outputs.size() != m.signals.size() || !frames.timed) return nullptr;
    try {
        auto table = std::make_shared<ColumnarTable>();
        table->columns = {{"TimeStamp", ColumnType::TimestampUsUtc}, {"BusChannel", ColumnType::UInt8}};
        if (m.j1939) table->columns.push_back({"SourceAddress", ColumnType::UInt8});
        if (signal_j1939_pdu1(m)) table->columns.push_back({"DestinationAddress", ColumnType::UInt8});
        // Signal columns begin at index 2, 3 or 4; a PDU1 message is always J1939, so columns 2
        // and 3 below are always the source and destination.
        const std::size_t first_signal = table->columns.size();
        for (std::size_t s = 0; s < outputs.size(); ++s) {
            ColumnSpec column{m.signals[s].name, column_type_of(m.signals[s], outputs[s])};
            if (!outputs[s].unit.empty()) column.metadata = {{"unit", outputs[s].unit}};
            column.dictionary = outputs[s].names;
            table->columns.push_back(std::move(column));
        }
        const auto rows = static_cast<int64_t>(n);
        std::shared_ptr<ColumnarBatch> batch = columnar_batch_create(table->columns, rows);
        if (!batch) return nullptr;

        ColumnData& stamps = batch->columns[0];
        auto* stamp = stamps.values_as<int64_t>();
        for (std::size_t r = 0; r < n; ++r) {
            // A row whose time cannot be converted gets 0 and a null; the validity bitmap is
            // allocated only at the first such row.
            if (absolute_microseconds(start_ns, f.rows[r].time, &stamp[r])) continue;
            stamp[r] = 0;
            if (!stamps.validity && !columnar_allocate_validity(&stamps, rows)) return nullptr;
            columnar_set_null(&stamps, static_cast<int64_t>(r));
        }
        auto* channels = batch->columns[1].values_as<uint8_t>();
        for (std::size_t r = 0; r < n; ++r) channels[r] = f.rows[r].channel;
        if (m.j1939) {
            auto* source = batch->columns[2].values_as<uint8_t>();
            // The source address is the low byte of the identifier, and the destination is the
            // next byte up.
            for (std::size_t r = 0; r < n; ++r) source[r] = static_cast<uint8_t>(f.identifiers[r]);
        }
        if (signal_j1939_pdu1(m)) {
            auto* destination = batch->columns[3].values_as<uint8_t>();
            for (std::size_t r = 0; r < n; ++r) destination[r] = static_cast<uint8_t>(f.identifiers[r] >> 8);
        }

        // One counter per signal starts at zero; signal_fill_codes adds the values it could not
        // map to a code.
        unknown->assign(outputs.size(), 0);
        std::vector<uint8_t> missing(n);
        for (std::size_t s = 0; s < outputs.size(); ++s) {
            ColumnData& column = batch->columns[first_signal + s];
            if (column.type == ColumnType::Dictionary) {
                auto* codes = column.values_as<int32_t>();
                const int64_t absent = signal_fill_codes(frames, message, s, outputs[s].choices, codes, &(*unknown)[s]);
                if (absent < 0) return nullptr;
                // A negative code marks a null row, so unmapped values count as nulls as well, and
                // the bitmap is allocated when either count is nonzero.
                for (std::size_t r = 0; r < n; ++r) missing[r] = codes[r] < 0;
                if (!set_nulls(&column, missing.data(), rows, absent + static_cast<int64_t>((*unknown)[s])))
                    return nullptr;
                continue;
            }
            const int64_t absent = signal_fill(frames, message, s, outputs[s].raw, column.values.get(), missing.data());
            if (absent < 0 || !set_nulls(&column, missing.data(), rows, absent)) return nullptr;
        }
        table->batches.push_back(std::move(batch));
        return table;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace busrover
