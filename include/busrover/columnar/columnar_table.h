// Tables as typed columns in Arrow's memory layout, handed to other
// libraries through the Arrow C Data Interface without a copy.
//
// A table is a list of columns (name and type) and a list of record
// batches; each batch holds, per column, the buffers Arrow reads: an
// optional validity bitmap, the values (fixed-width values, one bit per
// value for booleans, or int32 offsets for binary values) and, for binary
// values, their bytes back to back. Whoever builds a table fills the
// buffers of a batch in place, once, and never changes them after: a
// finished batch is shared, read-only, by every array exported from it.
//
// A column may carry key/value metadata (a signal's unit, say), which the
// schema hands over as Arrow's field metadata, and a dictionary column holds
// int32 indices into a list of names fixed by its description (value tables), which
// consumers see as a dictionary array of UTF-8 names.
//
// A table too large to hold at once is handed over as a source of batches
// instead: the exported stream asks the source for each batch when the
// consumer asks for it, so memory holds the batch being made and what the
// consumer keeps, not the table.
//
// Ownership: batches are held by shared_ptr. An exported ArrowArray holds
// its batch, and an exported ArrowArrayStream holds its table (or owns its
// source), until the consumer calls their release callbacks; a table
// therefore outlives whatever it was read from and whatever exported it,
// and the last release frees the buffers. Child structs of an export can be
// moved out and released on their own, as the interface allows.
//
// Nothing here throws: allocation failures return null or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "busrover/columnar/arrow_abi.h"
#include "busrover/log/status.h"

namespace busrover {

enum class ColumnType : uint8_t {
    Boolean,  // one bit per value
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Int64,
    Float64,
    TimestampUsUtc,  // int64 microseconds since the Unix epoch, in UTC
    Binary,          // variable-length bytes: int32 offsets and the bytes
    Utf8,            // variable-length text, laid out as Binary
    Dictionary,      // int32 indices into the column's dictionary of UTF-8 names
};

// Bytes per value of a fixed-width type (Dictionary: its indices); 0 for
// Boolean, Binary and Utf8.
std::size_t column_value_width(ColumnType type);

struct ColumnSpec {
    std::string name;
    ColumnType type;
    std::vector<std::pair<std::string, std::string>> metadata = {};  // the field's, in order
    std::vector<std::string> dictionary = {};                        // Dictionary: the names indices point at
};

struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};
// A buffer from aligned_alloc: 64-byte aligned and padded to a multiple of
// 64 bytes, as Arrow recommends for its buffers.
using AlignedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// Null when memory runs out. The contents are uninitialised unless zeroed.
AlignedBytes aligned_bytes(std::size_t size, bool zeroed);

// One column's buffers in one batch.
struct ColumnData {
    ColumnType type = ColumnType::UInt8;
    AlignedBytes validity;  // bit i set: value i present; null: every value present
    AlignedBytes values;    // rows values; Boolean: rows bits; Binary: rows + 1 int32 offsets
    AlignedBytes data;      // Binary: the values back to back
    int64_t null_count = 0;

    template <class T>
    T* values_as() {
        return reinterpret_cast<T*>(values.get());
    }
    template <class T>
    const T* values_as() const {
        return reinterpret_cast<const T*>(values.get());
    }
};

struct ColumnarBatch {
    int64_t rows = 0;
    std::vector<ColumnData> columns;
    // Per column: for a Dictionary column, a one-column Utf8 batch of its
    // names, shared by every batch of the table; null for the others.
    std::vector<std::shared_ptr<const ColumnarBatch>> dictionaries;
};

struct ColumnarTable {
    std::vector<ColumnSpec> columns;
    std::vector<std::shared_ptr<const ColumnarBatch>> batches;

    int64_t rows() const {
        int64_t n = 0;
        for (const auto& b : batches) n += b->rows;
        return n;
    }
};

// A batch of rows rows with the values buffer of every column allocated:
// uninitialised for fixed-width values and binary offsets, zeroed for
// boolean bits (so that a builder only sets the true ones). No validity
// bitmaps and no binary data yet; a Dictionary column's names are laid out
// from its description. Null when memory runs out or rows is negative.
std::shared_ptr<ColumnarBatch> columnar_batch_create(const std::vector<ColumnSpec>& columns, int64_t rows);

// For a builder that does not know its rows in advance: makes the values
// buffers (and validity bitmaps) of every column hold capacity rows, keeping
// the values of the first kept rows (binary: kept + 1 offsets); bits past
// them come zeroed, validity bits set. Binary data buffers stay. The batch's
// rows are left to the builder. False when memory runs out (the batch is then
// unchanged) or kept exceeds capacity.
bool columnar_batch_resize(ColumnarBatch* batch, int64_t kept, int64_t capacity);

// The data buffer of a binary column, of bytes bytes (uninitialised).
// False when memory runs out, or when bytes is beyond what int32 offsets
// reach (a builder ends its batch before that).
bool columnar_allocate_data(ColumnData* column, std::size_t bytes);

// A validity bitmap for rows values, every one present; a builder then
// marks the missing ones with columnar_set_null. False when memory runs out.
bool columnar_allocate_validity(ColumnData* column, int64_t rows);

// Marks value i missing (the validity bitmap must exist) and counts it.
inline void columnar_set_null(ColumnData* column, int64_t i) {
    column->validity[static_cast<std::size_t>(i >> 3)] &= static_cast<uint8_t>(~(1u << (i & 7)));
    ++column->null_count;
}

// Bit i of a bitmap.
inline void set_bit(uint8_t* bits, int64_t i) {
    bits[static_cast<std::size_t>(i >> 3)] |= static_cast<uint8_t>(1u << (i & 7));
}
inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[static_cast<std::size_t>(i >> 3)] >> (i & 7)) & 1u; }

// The schema of a record batch of these columns (a struct whose fields are
// the columns, every field nullable), into out. False when memory runs out
// (out is then untouched).
bool columnar_export_schema(const std::vector<ColumnSpec>& columns, ArrowSchema* out);

// One batch as a struct array (a record batch), into out; the array keeps
// the batch alive until released. False when memory runs out or a
// dictionary column has no names (out untouched).
bool columnar_export_batch(std::shared_ptr<const ColumnarBatch> batch, ArrowArray* out);

// A stream of the table's batches in order, into out; the stream keeps the
// table alive until released, and each array it hands out keeps its batch.
// False when memory runs out (out untouched).
bool columnar_export_stream(std::shared_ptr<const ColumnarTable> table, ArrowArrayStream* out);

// ---- batches made as the consumer asks ------------------------------------------

struct BatchSource;

struct BatchSourceOps {
    // Makes the next batch into *out; *out null after the last. False on
    // failure, the cause in status (never Ok).
    bool (*next)(BatchSource* source, std::shared_ptr<const ColumnarBatch>* out, Status* status);
    // Frees the source. Called once, by whichever thread releases the
    // stream, whether or not any batch was asked for.
    void (*free)(BatchSource* source);
};

// A plain record whose first member is its operations; each kind of source
// appends its own members.
struct BatchSource {
    const BatchSourceOps* ops;
};

struct BatchSourceDeleter {
    void operator()(BatchSource* source) const noexcept {
        if (source) source->ops->free(source);
    }
};
using BatchSourcePtr = std::unique_ptr<BatchSource, BatchSourceDeleter>;

// A stream of the batches source makes, whose schema is columns, into out.
// The stream owns the source: it is freed when the stream is released (or
// at once when this fails). get_next asks the source once per call; a
// failure ends the stream: that call and every later one answer the
// cause's errno (ENOMEM for memory, EINTR for an interrupt, EINVAL for a
// misuse, EIO for anything else about the file), and get_last_error gives
// the message. False when memory runs out (out untouched).
bool columnar_export_source(std::vector<ColumnSpec> columns, BatchSourcePtr source, ArrowArrayStream* out);

}  // namespace busrover
