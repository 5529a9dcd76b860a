#include "busrover/columnar/columnar_table.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace busrover {

namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

const char* format_of(ColumnType type) {
    switch (type) {
        case ColumnType::Boolean: return "b";
        case ColumnType::UInt8: return "C";
        case ColumnType::UInt16: return "S";
        case ColumnType::UInt32: return "I";
        case ColumnType::UInt64: return "L";
        case ColumnType::Int64: return "l";
        case ColumnType::Float64: return "g";
        case ColumnType::TimestampUsUtc: return "tsu:UTC";
        case ColumnType::Binary: return "z";
        case ColumnType::Utf8: return "u";
        case ColumnType::Dictionary: return "i";
    }
    return "n";
}

std::size_t bitmap_bytes(int64_t rows) { return static_cast<std::size_t>((rows + 7) / 8); }

// ---- schema --------------------------------------------------------------------

// What one exported schema struct owns. A parent owns its children's structs;
// each child's own strings are in a node of its own, so that a consumer may
// move a child out and release it apart from its parent.
struct SchemaNode {
    std::string format;
    std::string name;
    std::string metadata;  // Arrow's encoding of the key/value pairs; empty for none
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    std::unique_ptr<ArrowSchema> dictionary;  // the value type of a dictionary column
};

void release_schema(ArrowSchema* schema) {
    if (!schema || !schema->release) return;
    auto* node = static_cast<SchemaNode*>(schema->private_data);
    for (ArrowSchema& child : node->children)
        if (child.release) child.release(&child);
    if (node->dictionary && node->dictionary->release) node->dictionary->release(node->dictionary.get());
    delete node;
    schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, SchemaNode* node, int64_t flags) {
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<int64_t>(node->children.size());
    out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out->dictionary = node->dictionary.get();
    out->release = &release_schema;
    out->private_data = node;
}

// Arrow's metadata layout: an int32 count, then per pair the key's and the
// value's int32 length and bytes, in native byte order.
void append_int32(std::string* out, std::size_t n) {
    const auto v = static_cast<int32_t>(n);
    out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string encoded_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    if (pairs.empty()) return out;
    append_int32(&out, pairs.size());
    for (const auto& [key, value] : pairs) {
        append_int32(&out, key.size());
        out += key;
        append_int32(&out, value.size());
        out += value;
    }
    return out;
}

// The schema node of one column; a dictionary column's value type hangs
// below it, already owned.
std::unique_ptr<SchemaNode> column_schema(const ColumnSpec& column) {
    auto node = std::make_unique<SchemaNode>();
    node->format = format_of(column.type);
    node->name = column.name;
    node->metadata = encoded_metadata(column.metadata);
    if (column.type == ColumnType::Dictionary) {
        auto values = std::make_unique<SchemaNode>();
        // Built, then moved in: assigning the literal itself makes GCC 12
        // warn of an overlapping copy that cannot happen (-Wrestrict).
        values->format = std::string(format_of(ColumnType::Utf8));
        node->dictionary = std::make_unique<ArrowSchema>();
        fill_schema(node->dictionary.get(), values.release(), ARROW_FLAG_NULLABLE);
    }
    return node;
}

// ---- arrays --------------------------------------------------------------------

// What one exported array struct owns: its buffer list and a share of the
// batch whose buffers it points into; a parent also owns its children's structs.
struct ArrayNode {
    std::shared_ptr<const ColumnarBatch> batch;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    std::unique_ptr<ArrowArray> dictionary;  // the names of a dictionary column
};

void release_array(ArrowArray* array) {
    if (!array || !array->release) return;
    auto* node = static_cast<ArrayNode*>(array->private_data);
    for (ArrowArray& child : node->children)
        if (child.release) child.release(&child);
    if (node->dictionary && node->dictionary->release) node->dictionary->release(node->dictionary.get());
    delete node;
    array->release = nullptr;
}

void fill_array(ArrowArray* out, ArrayNode* node, int64_t length, int64_t null_count, int64_t n_buffers) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = n_buffers;
    out->n_children = static_cast<int64_t>(node->children.size());
    out->buffers = node->buffers;
    out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out->dictionary = node->dictionary.get();
    out->release = &release_array;
    out->private_data = node;
}

// ---- stream --------------------------------------------------------------------

struct StreamState {
    std::vector<ColumnSpec> columns;
    BatchSourcePtr source;
    Status failure;  // the source's failure, which ends the stream
    bool ended = false;
};

int errno_of(Cause cause) {
    switch (cause) {
        case Cause::OutOfMemory: return ENOMEM;
        case Cause::Interrupted: return EINTR;
        case Cause::Invalid: return EINVAL;
        default: return EIO;
    }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    return columnar_export_schema(state->columns, out) ? 0 : ENOMEM;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    if (!state->failure.ok()) return errno_of(state->failure.cause);
    std::shared_ptr<const ColumnarBatch> batch;
    if (!state->ended && !state->source->ops->next(state->source.get(), &batch, &state->failure)) {
        if (state->failure.ok()) status_fail(&state->failure, Cause::Io, "The table's source failed");
        return errno_of(state->failure.cause);
    }
    if (!batch) {
        state->ended = true;
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    if (columnar_export_batch(std::move(batch), out)) return 0;
    // The batch is made and gone: the stream cannot go on without it.
    status_fail(&state->failure, Cause::OutOfMemory, "Out of memory while exporting a record batch");
    return ENOMEM;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    return state->failure.ok() ? nullptr : state->failure.message;
}

void stream_release(ArrowArrayStream* stream) {
    if (!stream || !stream->release) return;
    delete static_cast<StreamState*>(stream->private_data);
    stream->release = nullptr;
}

// The batches of a finished table, in order.
struct TableSource : BatchSource {
    std::shared_ptr<const ColumnarTable> table;
    std::size_t next = 0;
};

bool table_source_next(BatchSource* source, std::shared_ptr<const ColumnarBatch>* out, Status*) {
    auto* s = static_cast<TableSource*>(source);
    if (s->next < s->table->batches.size()) *out = s->table->batches[s->next++];
    return true;
}

void table_source_free(BatchSource* source) { delete static_cast<TableSource*>(source); }

const BatchSourceOps kTableSourceOps = {
    .next = &table_source_next,
    .free = &table_source_free,
};

}  // namespace

std::size_t column_value_width(ColumnType type) {
    switch (type) {
        case ColumnType::UInt8: return 1;
        case ColumnType::UInt16: return 2;
        case ColumnType::UInt32: return 4;
        case ColumnType::UInt64:
        case ColumnType::Int64:
        case ColumnType::Float64:
        case ColumnType::TimestampUsUtc: return 8;
        case ColumnType::Dictionary: return 4;
        case ColumnType::Boolean:
        case ColumnType::Binary:
        case ColumnType::Utf8: return 0;
    }
    return 0;
}

AlignedBytes aligned_bytes(std::size_t size, bool zeroed) {
    // aligned_alloc wants a multiple of the alignment; an empty buffer still
    // gets an address, which some consumers expect of every buffer.
    if (size > std::numeric_limits<std::size_t>::max() - kAlignment) return nullptr;
    const std::size_t padded = (size / kAlignment + 1) * kAlignment;
    if (padded >= 2 * kHugePage && padded <= std::numeric_limits<std::size_t>::max() - kHugePage) {
        // A column of a large batch: whole huge pages, which the kernel may
        // back with one page each where it allows it (transparent huge
        // pages on request), so that filling a batch takes a fault per 2 MB
        // instead of one per 4 kB: they were a fifth of the time of an
        // Arrow table of classic CAN. Memory in use grows by at most the
        // last huge page's untouched part.
        const std::size_t whole = (padded + kHugePage - 1) / kHugePage * kHugePage;
        AlignedBytes bytes(static_cast<uint8_t*>(std::aligned_alloc(kHugePage, whole)));
#ifdef MADV_HUGEPAGE
        if (bytes) madvise(bytes.get(), whole, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
#endif
        if (bytes && zeroed) std::memset(bytes.get(), 0, padded);
        return bytes;
    }
    AlignedBytes bytes(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, padded)));
    if (bytes && zeroed) std::memset(bytes.get(), 0, padded);
    return bytes;
}

namespace {

// A one-column Utf8 batch of names.
std::shared_ptr<const ColumnarBatch> names_batch(const std::vector<std::string>& names) {
    const std::vector<ColumnSpec> layout = {{"", ColumnType::Utf8}};
    auto batch = columnar_batch_create(layout, static_cast<int64_t>(names.size()));
    if (!batch) return nullptr;
    ColumnData& column = batch->columns[0];
    std::size_t bytes = 0;
    for (const std::string& name : names) bytes += name.size();
    if (!columnar_allocate_data(&column, bytes)) return nullptr;
    auto* offsets = column.values_as<int32_t>();
    std::size_t at = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        offsets[i] = static_cast<int32_t>(at);
        std::memcpy(column.data.get() + at, names[i].data(), names[i].size());
        at += names[i].size();
    }
    offsets[names.size()] = static_cast<int32_t>(at);
    return batch;
}

}  // namespace

std::shared_ptr<ColumnarBatch> columnar_batch_create(const std::vector<ColumnSpec>& columns, int64_t rows) {
    if (rows < 0) return nullptr;
    try {
        auto batch = std::make_shared<ColumnarBatch>();
        batch->rows = rows;
        batch->columns.resize(columns.size());
        batch->dictionaries.resize(columns.size());
        const auto n = static_cast<std::size_t>(rows);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            ColumnData& column = batch->columns[c];
            column.type = columns[c].type;
            switch (column.type) {
                case ColumnType::Boolean: column.values = aligned_bytes(bitmap_bytes(rows), true); break;
                case ColumnType::Binary:
                case ColumnType::Utf8: column.values = aligned_bytes((n + 1) * sizeof(int32_t), false); break;
                default: {
                    const std::size_t width = column_value_width(column.type);
                    if (n > std::numeric_limits<std::size_t>::max() / width) return nullptr;
                    column.values = aligned_bytes(n * width, false);
                }
            }
            if (!column.values) return nullptr;
            if (column.type == ColumnType::Dictionary && !(batch->dictionaries[c] = names_batch(columns[c].dictionary)))
                return nullptr;
        }
        return batch;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool columnar_batch_resize(ColumnarBatch* batch, int64_t kept, int64_t capacity) {
    if (kept < 0 || kept > capacity) return false;
    const auto rows = static_cast<std::size_t>(capacity);
    const auto keep = static_cast<std::size_t>(kept);
    // Every buffer is made before any is swapped in, so that a failure leaves the batch as it was.
    std::vector<AlignedBytes> values(batch->columns.size()), validity(batch->columns.size());
    try {
        for (std::size_t c = 0; c < batch->columns.size(); ++c) {
            const ColumnData& column = batch->columns[c];
            std::size_t size, kept_bytes;
            switch (column.type) {
                case ColumnType::Boolean:
                    size = bitmap_bytes(capacity);
                    kept_bytes = bitmap_bytes(kept);
                    break;
                case ColumnType::Binary:
                    size = (rows + 1) * sizeof(int32_t);
                    kept_bytes = (keep + 1) * sizeof(int32_t);
                    break;
                default: {
                    const std::size_t width = column_value_width(column.type);
                    if (rows > std::numeric_limits<std::size_t>::max() / width) return false;
                    size = rows * width;
                    kept_bytes = keep * width;
                }
            }
            values[c] = aligned_bytes(size, column.type == ColumnType::Boolean);
            if (!values[c]) return false;
            std::memcpy(values[c].get(), column.values.get(), kept_bytes);
            if (column.validity) {
                validity[c] = aligned_bytes(bitmap_bytes(capacity), false);
                if (!validity[c]) return false;
                std::memset(validity[c].get(), 0xFF, bitmap_bytes(capacity));
                std::memcpy(validity[c].get(), column.validity.get(), bitmap_bytes(kept));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t c = 0; c < batch->columns.size(); ++c) {
        batch->columns[c].values = std::move(values[c]);
        if (validity[c]) batch->columns[c].validity = std::move(validity[c]);
    }
    return true;
}

bool columnar_allocate_data(ColumnData* column, std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    column->data = aligned_bytes(bytes, false);
    return static_cast<bool>(column->data);
}

bool columnar_allocate_validity(ColumnData* column, int64_t rows) {
    if (rows < 0) return false;
    column->validity = aligned_bytes(bitmap_bytes(rows), false);
    if (!column->validity) return false;
    std::memset(column->validity.get(), 0xFF, bitmap_bytes(rows));
    column->null_count = 0;
    return true;
}

bool columnar_export_schema(const std::vector<ColumnSpec>& columns, ArrowSchema* out) {
    try {
        auto parent = std::make_unique<SchemaNode>();
        parent->format = "+s";
        // Every child node is made before any is handed to a struct, so that
        // a failure leaves nothing half-owned.
        std::vector<std::unique_ptr<SchemaNode>> nodes;
        for (const ColumnSpec& column : columns) nodes.push_back(column_schema(column));
        parent->children.resize(columns.size());
        parent->child_pointers.resize(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            fill_schema(&parent->children[c], nodes[c].release(), ARROW_FLAG_NULLABLE);
            parent->child_pointers[c] = &parent->children[c];
        }
        fill_schema(out, parent.release(), 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// The array node of column c of a batch, holding the batch; a dictionary
// column's names hang below it, already owned; null for a dictionary
// column without its names. Throws std::bad_alloc.
std::unique_ptr<ArrayNode> column_array(const std::shared_ptr<const ColumnarBatch>& batch, std::size_t c) {
    const ColumnData& column = batch->columns[c];
    auto node = std::make_unique<ArrayNode>();
    node->batch = batch;
    node->buffers[0] = column.validity.get();
    node->buffers[1] = column.values.get();
    // An empty binary column may have no data buffer; consumers want an address.
    static const uint8_t no_bytes[1] = {0};
    node->buffers[2] = column.data ? column.data.get() : no_bytes;
    if (column.type == ColumnType::Dictionary) {
        if (c >= batch->dictionaries.size() || !batch->dictionaries[c]) return nullptr;
        const std::shared_ptr<const ColumnarBatch>& names = batch->dictionaries[c];
        auto values = column_array(names, 0);
        node->dictionary = std::make_unique<ArrowArray>();
        fill_array(node->dictionary.get(), values.release(), names->rows, 0, 3);
    }
    return node;
}

}  // namespace

bool columnar_export_batch(std::shared_ptr<const ColumnarBatch> batch, ArrowArray* out) {
    try {
        const std::size_t n = batch->columns.size();
        auto parent = std::make_unique<ArrayNode>();
        std::vector<std::unique_ptr<ArrayNode>> nodes;
        for (std::size_t c = 0; c < n; ++c) {
            nodes.push_back(column_array(batch, c));
            if (!nodes.back()) return false;
        }
        parent->children.resize(n);
        parent->child_pointers.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
            const ColumnData& column = batch->columns[c];
            const bool variable = column.type == ColumnType::Binary || column.type == ColumnType::Utf8;
            fill_array(&parent->children[c], nodes[c].release(), batch->rows, column.validity ? column.null_count : 0,
                       variable ? 3 : 2);
            parent->child_pointers[c] = &parent->children[c];
        }
        parent->batch = std::move(batch);
        const int64_t rows = parent->batch->rows;
        fill_array(out, parent.release(), rows, 0, 1);  // a struct's one buffer: no validity
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool columnar_export_stream(std::shared_ptr<const ColumnarTable> table, ArrowArrayStream* out) {
    try {
        auto source = std::make_unique<TableSource>();
        source->ops = &kTableSourceOps;
        source->table = std::move(table);
        std::vector<ColumnSpec> columns = source->table->columns;
        return columnar_export_source(std::move(columns), BatchSourcePtr(source.release()), out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool columnar_export_source(std::vector<ColumnSpec> columns, BatchSourcePtr source, ArrowArrayStream* out) {
    try {
        auto state = std::make_unique<StreamState>();
        state->columns = std::move(columns);
        state->source = std::move(source);
        out->get_schema = &stream_get_schema;
        out->get_next = &stream_get_next;
        out->get_last_error = &stream_get_last_error;
        out->release = &stream_release;
        out->private_data = state.release();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace busrover
