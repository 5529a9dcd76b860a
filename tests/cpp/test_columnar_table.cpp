// Typed columns handed over through the Arrow C Data Interface: formats,
// buffers, and who frees what when (checked here by the batches' and
// tables' lifetimes, and by the sanitized build for everything else).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "busrover/columnar/columnar_table.h"

using namespace busrover;

namespace {

// One row of the format table: the column type, the Arrow format string its child field must
// carry, the per-value byte width that column_value_width reports (0 for the bit-packed Boolean
// and the variable-length Binary and Utf8), and how many buffers the exported child array has.
struct FormatCase {
    ColumnType type;
    const char* format;
    std::size_t width;
    int64_t buffers;
};

class ColumnFormat : public ::testing::TestWithParam<FormatCase> {};

// Exports the one-column schema and a three-row batch, then checks both against the case. The
// schema must be a struct ("+s") with one nullable child. The array's value buffer must be the
// batch's own memory, with every buffer from index 1 on 64-byte aligned.
TEST_P(ColumnFormat, SchemaAndBuffersFollowTheType) {
    const FormatCase c = GetParam();
    const std::vector<ColumnSpec> specs = {{"value", c.type}};
    EXPECT_EQ(column_value_width(c.type), c.width);

    ArrowSchema schema{};
    ASSERT_TRUE(columnar_export_schema(specs, &schema));
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 1);
    EXPECT_STREQ(schema.children[0]->format, c.format);
    EXPECT_STREQ(schema.children[0]->name, "value");
    EXPECT_EQ(schema.children[0]->flags, ARROW_FLAG_NULLABLE);
    schema.release(&schema);
    // In the Arrow C Data Interface a released structure is marked by a null release pointer, so
    // release must clear its own slot.
    EXPECT_EQ(schema.release, nullptr);

    auto batch = columnar_batch_create(specs, 3);
    ASSERT_TRUE(batch);
    // Variable-length columns keep their bytes in a separate data buffer. An empty one is
    // allocated here so that the third buffer exists when the batch is exported.
    if (c.type == ColumnType::Binary || c.type == ColumnType::Utf8) {
        ASSERT_TRUE(columnar_allocate_data(&batch->columns[0], 0));
    }
    ArrowArray array{};
    ASSERT_TRUE(columnar_export_batch(batch, &array));
    ASSERT_EQ(array.n_children, 1);
    EXPECT_EQ(array.children[0]->n_buffers, c.buffers);
    EXPECT_EQ(array.children[0]->length, 3);
    // Pointer equality shows the export hands out the batch's buffer itself, so the array shares
    // the batch's memory rather than holding its own.
    EXPECT_EQ(array.children[0]->buffers[1], batch->columns[0].values.get());
    // Index 0 is the validity slot, which is null when the column has no validity bitmap.
    // Alignment is therefore checked only for the value, offset and data buffers.
    for (int64_t b = 1; b < c.buffers; ++b)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array.children[0]->buffers[b]) % 64, 0u) << "buffer " << b;
    array.release(&array);
}

// Expected formats are the standard Arrow ones. A Dictionary column is exported as its int32 index
// column ("i", 4 bytes wide), with the names carried separately.
INSTANTIATE_TEST_SUITE_P(
    Types, ColumnFormat,
    ::testing::Values(FormatCase{ColumnType::Boolean, "b", 0, 2}, FormatCase{ColumnType::UInt8, "C", 1, 2},
                      FormatCase{ColumnType::UInt16, "S", 2, 2}, FormatCase{ColumnType::UInt32, "I", 4, 2},
                      FormatCase{ColumnType::UInt64, "L", 8, 2}, FormatCase{ColumnType::Int64, "l", 8, 2},
                      FormatCase{ColumnType::Float64, "g", 8, 2},
                      FormatCase{ColumnType::TimestampUsUtc, "tsu:UTC", 8, 2},
                      FormatCase{ColumnType::Binary, "z", 0, 3}, FormatCase{ColumnType::Utf8, "u", 0, 3},
                      FormatCase{ColumnType::Dictionary, "i", 4, 2}));

// The three-column layout shared by make_batch, make_table and the counting sources: a uint32 ID,
// a boolean Flag and a Binary column.
const std::vector<ColumnSpec> kSpecs = {
    {"ID", ColumnType::UInt32}, {"Flag", ColumnType::Boolean}, {"Bytes", ColumnType::Binary}};

// A batch of rows rows: ID = first + i, Flag = i odd, Bytes = i bytes of value i
// (so row 0 is empty); ID of every third row missing.
std::shared_ptr<ColumnarBatch> make_batch(int64_t rows, uint32_t first) {
    auto batch = columnar_batch_create(kSpecs, rows);
    if (!batch) return nullptr;
    ColumnData& ids = batch->columns[0];
    ColumnData& flags = batch->columns[1];
    ColumnData& bytes = batch->columns[2];
    // Only the ID column gets a validity bitmap. Flag and Bytes have none, so their arrays report
    // no nulls.
    if (!columnar_allocate_validity(&ids, rows)) return nullptr;
    std::size_t total = 0;
    // Row i holds i bytes, so the data buffer needs 0 + 1 + … + (rows − 1) = rows·(rows − 1)/2
    // bytes; 10 rows need 45.
    for (int64_t i = 0; i < rows; ++i) total += static_cast<std::size_t>(i);
    if (!columnar_allocate_data(&bytes, total)) return nullptr;
    // The Binary offsets live in the values buffer: rows + 1 int32 entries, where row i spans
    // [offsets[i], offsets[i+1]).
    int32_t* offsets = bytes.values_as<int32_t>();
    offsets[0] = 0;
    for (int64_t i = 0; i < rows; ++i) {
        ids.values_as<uint32_t>()[i] = first + static_cast<uint32_t>(i);
        // Nulling after the write leaves first + i in the value slot. Only the validity bit hides
        // it, so readers must check validity before trusting the value.
        if (i % 3 == 0) columnar_set_null(&ids, i);
        // Flag bits are only set, never cleared; this relies on a new boolean bitmap starting
        // zeroed, which RefusesWhatCannotBeBuilt checks.
        if (i % 2) set_bit(flags.values.get(), i);
        // Row 0 writes zero bytes at offset 0, so it is an empty value, not a missing one.
        std::memset(bytes.data.get() + offsets[i], static_cast<int>(i), static_cast<std::size_t>(i));
        offsets[i + 1] = offsets[i] + static_cast<int32_t>(i);
    }
    return batch;
}

TEST(ColumnarExport, ArrayPointsAtTheBatchBuffersWithNullsCounted) {
    auto batch = make_batch(10, 100);
    ASSERT_TRUE(batch);
    ArrowArray array{};
    ASSERT_TRUE(columnar_export_batch(batch, &array));
    EXPECT_EQ(array.length, 10);
    // The struct array itself has a single buffer, its validity slot. That slot is null because
    // rows of the struct are never missing.
    EXPECT_EQ(array.n_buffers, 1);
    EXPECT_EQ(array.buffers[0], nullptr);
    const ArrowArray& ids = *array.children[0];
    EXPECT_EQ(ids.null_count, 4);  // rows 0, 3, 6, 9
    const auto* validity = static_cast<const uint8_t*>(ids.buffers[0]);
    const auto* values = static_cast<const uint32_t*>(ids.buffers[1]);
    for (int64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(get_bit(validity, i), i % 3 != 0) << i;
        // Values of null rows are not checked, since a consumer must not read them.
        if (i % 3) {
            EXPECT_EQ(values[i], 100u + i);
        }
    }
    const ArrowArray& flags = *array.children[1];
    EXPECT_EQ(flags.null_count, 0);
    // A column exported without a validity bitmap gets a null validity buffer and a zero null
    // count.
    EXPECT_EQ(flags.buffers[0], nullptr);
    for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(get_bit(static_cast<const uint8_t*>(flags.buffers[1]), i), i % 2 == 1);
    const ArrowArray& bytes = *array.children[2];
    const auto* offsets = static_cast<const int32_t*>(bytes.buffers[1]);
    const auto* data = static_cast<const uint8_t*>(bytes.buffers[2]);
    // The final offset equals the total computed in make_batch: 0 + 1 + … + 9 = 45.
    EXPECT_EQ(offsets[10], 45);
    for (int64_t i = 0; i < 10; ++i) {
        ASSERT_EQ(offsets[i + 1] - offsets[i], i);
        for (int32_t k = offsets[i]; k < offsets[i + 1]; ++k) EXPECT_EQ(data[k], i);
    }
    array.release(&array);
    EXPECT_EQ(array.release, nullptr);
}

// Each export takes its own hold on the batch. After the local shared_ptr goes out of scope, the
// batch must survive the first release and die only on the second.
TEST(ColumnarExport, BatchLivesUntilTheLastArrayIsReleased) {
    std::weak_ptr<ColumnarBatch> watch;
    ArrowArray first{}, second{};
    {
        auto batch = make_batch(5, 0);
        ASSERT_TRUE(batch);
        watch = batch;
        ASSERT_TRUE(columnar_export_batch(batch, &first));
        ASSERT_TRUE(columnar_export_batch(batch, &second));
    }
    EXPECT_FALSE(watch.expired());
    first.release(&first);
    EXPECT_FALSE(watch.expired());
    second.release(&second);
    EXPECT_TRUE(watch.expired());
}

// Arrow's move of a child: the consumer copies the child struct and clears the original's release
// pointer, so the parent's release skips that child. The moved child must then keep the batch
// alive on its own.
TEST(ColumnarExport, ChildMovedOutOutlivesItsParent) {
    std::weak_ptr<ColumnarBatch> watch;
    ArrowArray array{};
    {
        auto batch = make_batch(7, 5);
        ASSERT_TRUE(batch);
        watch = batch;
        ASSERT_TRUE(columnar_export_batch(batch, &array));
    }
    // A consumer takes the ID column and marks the original released.
    ArrowArray moved = *array.children[0];
    array.children[0]->release = nullptr;
    array.release(&array);
    EXPECT_FALSE(watch.expired());
    // Row 1 of a batch whose IDs start at 5 holds 5 + 1 = 6.
    EXPECT_EQ(static_cast<const uint32_t*>(moved.buffers[1])[1], 6u);
    moved.release(&moved);
    EXPECT_TRUE(watch.expired());

    // The same move on the schema: the child's name and format strings must stay readable after
    // the parent schema is released.
    ArrowSchema schema{};
    ASSERT_TRUE(columnar_export_schema(kSpecs, &schema));
    ArrowSchema child = *schema.children[2];
    schema.children[2]->release = nullptr;
    schema.release(&schema);
    EXPECT_STREQ(child.name, "Bytes");
    EXPECT_STREQ(child.format, "z");
    child.release(&child);
}

// Arrow's metadata bytes as pairs, read back the way a consumer parses them.
std::vector<std::pair<std::string, std::string>> decoded_metadata(const char* bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!bytes) return out;
    auto int32_at = [&](std::size_t at) {
        int32_t v;
        std::memcpy(&v, bytes + at, sizeof v);
        return static_cast<std::size_t>(v);
    };
    const std::size_t count = int32_at(0);
    std::size_t at = 4;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t key = int32_at(at);
        std::string k(bytes + at + 4, key);
        at += 4 + key;
        const std::size_t value = int32_at(at);
        out.emplace_back(std::move(k), std::string(bytes + at + 4, value));
        at += 4 + value;
    }
    return out;
}

// Speed carries two metadata pairs, one of them with an empty key. Gear is a dictionary column
// whose three names include an empty string and a non-ASCII UTF-8 name.
const std::vector<ColumnSpec> kNamedSpecs = {
    {"Speed", ColumnType::Float64, {{"unit", "km/h"}, {"", "empty key"}}},
    {"Gear", ColumnType::Dictionary, {}, {"Off", "", "Reverse \xc3\xa9"}},
};

// Metadata must be attached to the field, not to the top-level schema, and kept in its given
// order, empty key included. A field without metadata gets a null pointer, not an encoded count of
// zero.
TEST(ColumnarExport, FieldMetadataInArrowsLayout) {
    ArrowSchema schema{};
    ASSERT_TRUE(columnar_export_schema(kNamedSpecs, &schema));
    EXPECT_EQ(schema.metadata, nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {{"unit", "km/h"}, {"", "empty key"}};
    EXPECT_EQ(decoded_metadata(schema.children[0]->metadata), expected);
    EXPECT_EQ(schema.children[1]->metadata, nullptr);
    schema.release(&schema);
}

// Gear codes 2, 0, −1, 1 index the names. Row 2 is marked null, so its −1 is never looked up. The
// batch and schema are exported inside the block so that only the exported structures keep the
// batch alive.
TEST(ColumnarExport, DictionaryColumnCarriesItsNames) {
    std::weak_ptr<ColumnarBatch> watch;
    ArrowArray array{};
    ArrowSchema schema{};
    {
        auto batch = columnar_batch_create(kNamedSpecs, 4);
        ASSERT_TRUE(batch);
        watch = batch;
        ColumnData& gear = batch->columns[1];
        ASSERT_TRUE(columnar_allocate_validity(&gear, 4));
        const int32_t codes[4] = {2, 0, -1, 1};
        std::memcpy(gear.values.get(), codes, sizeof codes);
        columnar_set_null(&gear, 2);
        ASSERT_TRUE(columnar_export_batch(batch, &array));
        ASSERT_TRUE(columnar_export_schema(kNamedSpecs, &schema));
    }
    const ArrowSchema& field = *schema.children[1];
    ASSERT_NE(field.dictionary, nullptr);
    EXPECT_STREQ(field.format, "i");
    EXPECT_STREQ(field.dictionary->format, "u");

    // The consumer takes the column with its names and lets the rest go.
    ArrowArray gear = *array.children[1];
    array.children[1]->release = nullptr;
    array.release(&array);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(gear.length, 4);
    EXPECT_EQ(gear.null_count, 1);
    EXPECT_EQ(static_cast<const int32_t*>(gear.buffers[1])[0], 2);
    ASSERT_NE(gear.dictionary, nullptr);
    const ArrowArray& names = *gear.dictionary;
    ASSERT_EQ(names.length, 3);
    // The names come back as an ordinary Utf8 array: validity, offsets and text buffers.
    ASSERT_EQ(names.n_buffers, 3);
    const auto* offsets = static_cast<const int32_t*>(names.buffers[1]);
    const auto* text = static_cast<const char*>(names.buffers[2]);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i)
        got.emplace_back(text + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    // The names must come back in spec order, because each code is a position in that list.
    EXPECT_EQ(got, kNamedSpecs[1].dictionary);
    gear.release(&gear);
    EXPECT_TRUE(watch.expired());

    // A moved schema child must own its dictionary schema too, so the dictionary's format survives
    // the parent's release.
    ArrowSchema moved = *schema.children[1];
    schema.children[1]->release = nullptr;
    schema.release(&schema);
    EXPECT_STREQ(moved.dictionary->format, "u");
    moved.release(&moved);
}

// A Dictionary column built by hand, bypassing columnar_batch_create, has no names to export. The
// export must fail and leave release null, so the caller has nothing to free.
TEST(ColumnarExport, DictionaryColumnWithoutNamesIsRefused) {
    auto batch = std::make_shared<ColumnarBatch>();
    batch->rows = 0;
    batch->columns.resize(1);
    batch->columns[0].type = ColumnType::Dictionary;
    batch->columns[0].values = aligned_bytes(0, false);
    ArrowArray array{};
    EXPECT_FALSE(columnar_export_batch(batch, &array));
    EXPECT_EQ(array.release, nullptr);
}

// Builds a table of batches whose batch b has 4 + b rows and IDs from 1000·b. watch observes the
// table so that tests can see when it is freed.
std::shared_ptr<const ColumnarTable> make_table(int batches, std::weak_ptr<const ColumnarTable>* watch) {
    auto table = std::make_shared<ColumnarTable>();
    table->columns = kSpecs;
    for (int b = 0; b < batches; ++b) table->batches.push_back(make_batch(4 + b, static_cast<uint32_t>(1000 * b)));
    *watch = table;
    return table;
}

TEST(ColumnarStream, YieldsEveryBatchInOrderThenEnds) {
    std::weak_ptr<const ColumnarTable> watch;
    ArrowArrayStream stream{};
    std::weak_ptr<const ColumnarBatch> last_batch;
    {
        auto table = make_table(3, &watch);
        last_batch = table->batches.back();
        // The table's only owner from here on is the stream.
        ASSERT_TRUE(columnar_export_stream(table, &stream));
    }
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    ASSERT_EQ(schema.n_children, 3);
    EXPECT_STREQ(schema.children[1]->name, "Flag");
    schema.release(&schema);
    std::vector<ArrowArray> arrays;
    for (;;) {
        ArrowArray array{};
        ASSERT_EQ(stream.get_next(&stream, &array), 0);
        // A zero return with a null release pointer is the stream's end marker.
        if (!array.release) break;
        arrays.push_back(array);
        // Stops the loop if the stream never ends, instead of collecting forever.
        ASSERT_LE(arrays.size(), 3u);
    }
    ASSERT_EQ(arrays.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(arrays[b].length, static_cast<int64_t>(4 + b));
        // Row 1 of batch b holds 1000·b + 1, which proves the batches arrive in order.
        EXPECT_EQ(static_cast<const uint32_t*>(arrays[b].children[0]->buffers[1])[1], 1000 * b + 1);
    }
    // Asked again after the end, it stays ended.
    ArrowArray after{};
    // A non-null sentinel proves that get_next writes the end marker itself rather than leaving
    // the caller's struct untouched.
    after.release = reinterpret_cast<void (*)(ArrowArray*)>(1);
    ASSERT_EQ(stream.get_next(&stream, &after), 0);
    EXPECT_EQ(after.release, nullptr);

    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
    // The arrays hold their batches, not the table.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(last_batch.expired());
    for (ArrowArray& a : arrays) a.release(&a);
    EXPECT_TRUE(last_batch.expired());
}

// Whether no batch or one batch was taken, releasing the stream must drop the last hold on the
// table.
TEST(ColumnarStream, DroppedHalfWayOrSchemaOnlyFreesTheTable) {
    for (int taken : {0, 1}) {
        std::weak_ptr<const ColumnarTable> watch;
        ArrowArrayStream stream{};
        ASSERT_TRUE(columnar_export_stream(make_table(3, &watch), &stream));
        ArrowSchema schema{};
        ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
        schema.release(&schema);
        for (int i = 0; i < taken; ++i) {
            ArrowArray array{};
            ASSERT_EQ(stream.get_next(&stream, &array), 0);
            array.release(&array);
        }
        EXPECT_FALSE(watch.expired());
        stream.release(&stream);
        EXPECT_TRUE(watch.expired()) << taken << " batches taken";
    }
}

// A table with no batches still exports its three-column schema, and the first get_next already
// returns the end marker.
TEST(ColumnarStream, EmptyTableHasSchemaAndNoBatch) {
    std::weak_ptr<const ColumnarTable> watch;
    ArrowArrayStream stream{};
    ASSERT_TRUE(columnar_export_stream(make_table(0, &watch), &stream));
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_EQ(schema.n_children, 3);
    schema.release(&schema);
    ArrowArray array{};
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    EXPECT_EQ(array.release, nullptr);
    stream.release(&stream);
    EXPECT_TRUE(watch.expired());
}

// A source of batches made as they are asked for: batch k has 4 + k rows,
// and the source fails instead of making batch fail_at.
struct CountingSource : BatchSource {
    int batches = 0;
    int fail_at = -1;
    Cause cause = Cause::Ok;
    int made = 0;
    bool* freed = nullptr;
};

// Fails before making anything when made reaches fail_at, returning the result of status_fail.
// Once all batches are made it returns true and leaves *out untouched, and the tests expect the
// stream to report its end at that point.
bool counting_next(BatchSource* source, std::shared_ptr<const ColumnarBatch>* out, Status* status) {
    auto* s = static_cast<CountingSource*>(source);
    // The message text is what ColumnarSourceFailure expects back from get_last_error, here "batch
    // 1 could not be made".
    if (s->made == s->fail_at) return status_fail(status, s->cause, "batch %d could not be made", s->made);
    if (s->made < s->batches) {
        *out = make_batch(4 + s->made, static_cast<uint32_t>(1000 * s->made));
        ++s->made;
    }
    return true;
}

// The free callback is called by the stream, which owns the source. It raises the caller's flag
// before deleting the source, so freed must point at a bool that is still alive.
void counting_free(BatchSource* source) {
    auto* s = static_cast<CountingSource*>(source);
    *s->freed = true;
    delete s;
}

const BatchSourceOps kCountingOps = {.next = &counting_next, .free = &counting_free};

// The stream of a new counting source, which it owns; made counts what the source has made.
ArrowArrayStream counting_stream(int batches, bool* freed, int** made, int fail_at = -1, Cause cause = Cause::Ok) {
    auto source = std::make_unique<CountingSource>();
    source->ops = &kCountingOps;
    source->batches = batches;
    source->fail_at = fail_at;
    source->cause = cause;
    source->freed = freed;
    *made = &source->made;
    ArrowArrayStream stream{};
    EXPECT_TRUE(columnar_export_source(kSpecs, BatchSourcePtr(source.release()), &stream));
    return stream;
}

TEST(ColumnarSource, MakesEachBatchWhenTheConsumerAsks) {
    bool freed = false;
    int* made = nullptr;
    ArrowArrayStream stream = counting_stream(3, &freed, &made);
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_EQ(schema.n_children, 3);
    schema.release(&schema);
    // Fetching the schema must make no batch, since batches are made only on request.
    EXPECT_EQ(*made, 0) << "the schema makes no batch";
    for (int b = 0; b < 3; ++b) {
        ArrowArray array{};
        ASSERT_EQ(stream.get_next(&stream, &array), 0);
        ASSERT_TRUE(array.release);
        // Exactly one batch is made per get_next; none is made ahead of the consumer.
        EXPECT_EQ(*made, b + 1) << "one batch per get_next, none ahead";
        EXPECT_EQ(array.length, 4 + b);
        EXPECT_EQ(static_cast<const uint32_t*>(array.children[0]->buffers[1])[1], 1000u * b + 1);
        array.release(&array);
    }
    for (int again = 0; again < 2; ++again) {
        ArrowArray end{};
        end.release = reinterpret_cast<void (*)(ArrowArray*)>(1);
        ASSERT_EQ(stream.get_next(&stream, &end), 0);
        EXPECT_EQ(end.release, nullptr);
    }
    // A stream that ended without failing has no error message.
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    EXPECT_FALSE(freed);
    stream.release(&stream);
    EXPECT_TRUE(freed);
}

TEST(ColumnarSource, IsFreedHoweverLittleWasTaken) {
    for (int taken : {0, 1}) {
        bool freed = false;
        int* made = nullptr;
        ArrowArrayStream stream = counting_stream(3, &freed, &made);
        for (int i = 0; i < taken; ++i) {
            ArrowArray array{};
            ASSERT_EQ(stream.get_next(&stream, &array), 0);
            array.release(&array);
        }
        stream.release(&stream);
        EXPECT_TRUE(freed) << taken << " batches taken";
        // Besides freeing the source, the stream's release clears its own release pointer.
        EXPECT_EQ(stream.release, nullptr);
    }
}

// Maps a failure cause to the errno value that get_next must return for it.
struct FailureCase {
    Cause cause;
    int error;
};

class ColumnarSourceFailure : public ::testing::TestWithParam<FailureCase> {};

// With fail_at = 1 the first batch arrives and the second request fails. Every later request
// repeats the same errno and message without asking the source again, so made stays 1.
TEST_P(ColumnarSourceFailure, EndsTheStreamWithTheCausesErrnoAndMessage) {
    bool freed = false;
    int* made = nullptr;
    ArrowArrayStream stream = counting_stream(3, &freed, &made, 1, GetParam().cause);
    ArrowArray first{};
    ASSERT_EQ(stream.get_next(&stream, &first), 0);
    first.release(&first);
    for (int again = 0; again < 2; ++again) {
        ArrowArray array{};
        EXPECT_EQ(stream.get_next(&stream, &array), GetParam().error);
        EXPECT_EQ(array.release, nullptr);
        ASSERT_NE(stream.get_last_error(&stream), nullptr);
        EXPECT_STREQ(stream.get_last_error(&stream), "batch 1 could not be made");
    }
    EXPECT_EQ(*made, 1) << "a failed stream asks its source for nothing more";
    stream.release(&stream);
    EXPECT_TRUE(freed);
}

// OutOfMemory, Interrupted and Invalid have their own errno values. Damaged, Io and CallerFailed
// all map to EIO.
INSTANTIATE_TEST_SUITE_P(Causes, ColumnarSourceFailure,
                         ::testing::Values(FailureCase{Cause::OutOfMemory, ENOMEM},
                                           FailureCase{Cause::Interrupted, EINTR}, FailureCase{Cause::Invalid, EINVAL},
                                           FailureCase{Cause::Damaged, EIO}, FailureCase{Cause::Io, EIO},
                                           FailureCase{Cause::CallerFailed, EIO}));

// Every buffer is 64-byte aligned and, asked zeroed, zero through its
// size: small ones, and large ones made of whole huge pages.
class AlignedBuffer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AlignedBuffer, IsAlignedAndZeroedThroughItsSize) {
    const std::size_t size = GetParam();
    for (const bool zeroed : {false, true}) {
        AlignedBytes bytes = aligned_bytes(size, zeroed);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.get()) % 64, 0u) << size;
        if (zeroed) {
            // Zeroed means every byte through size is zero: the count of zero bytes must equal
            // size.
            EXPECT_EQ(std::count(bytes.get(), bytes.get() + size, 0), static_cast<std::ptrdiff_t>(size)) << size;
        }
        if (size) {
            // Writing the first and last byte lets the sanitized build catch a buffer shorter than
            // asked.
            bytes[0] = 1;  // writable to its last byte
            bytes[size - 1] = 2;
        }
    }
}

// Sizes cover zero, one byte, 64 bytes, exactly 4 MiB, and sizes on either side of it that are not
// multiples of 64.
INSTANTIATE_TEST_SUITE_P(Sizes, AlignedBuffer,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{4194239},
                                           std::size_t{4194304}, std::size_t{5242883}));

TEST(ColumnarBatch, RefusesWhatCannotBeBuilt) {
    // A negative row count is refused outright.
    EXPECT_EQ(columnar_batch_create(kSpecs, -1), nullptr);
    auto batch = columnar_batch_create(kSpecs, 1);
    ASSERT_TRUE(batch);
    // Binary offsets are int32: more bytes than they reach belong in another batch.
    EXPECT_FALSE(columnar_allocate_data(&batch->columns[2], std::size_t{1} << 31));
    EXPECT_TRUE(columnar_allocate_data(&batch->columns[2], 16));
    // A bitmap starts zeroed, so a builder sets only the true bits.
    auto wide = columnar_batch_create({{"b", ColumnType::Boolean}}, 1000);
    ASSERT_TRUE(wide);
    for (int64_t i = 0; i < 1000; ++i) ASSERT_FALSE(get_bit(wide->columns[0].values.get(), i)) << i;
}

TEST(ColumnarBatch, ResizeKeepsTheRowsWrittenAndAddsBlankOnes) {
    auto batch = make_batch(11, 100);
    ASSERT_TRUE(batch);
    const uint8_t* data = batch->columns[2].data.get();
    // Resizing takes the rows to keep and the new capacity. Keeping 12 rows in room for 11 must
    // fail.
    EXPECT_FALSE(columnar_batch_resize(batch.get(), 12, 11)) << "more rows kept than it would hold";
    // The batch is resized in place, one step after another: growing to 70, keeping 11, then
    // shrinking to 9, which keeps only 9 rows.
    for (const int64_t capacity : {int64_t{70}, int64_t{11}, int64_t{9}}) {
        const int64_t kept = std::min<int64_t>(capacity, 11);
        ASSERT_TRUE(columnar_batch_resize(batch.get(), kept, capacity));
        const ColumnData& ids = batch->columns[0];
        const ColumnData& flags = batch->columns[1];
        for (int64_t i = 0; i < kept; ++i) {
            EXPECT_EQ(get_bit(ids.validity.get(), i), i % 3 != 0) << i;
            if (i % 3) {
                EXPECT_EQ(reinterpret_cast<const uint32_t*>(ids.values.get())[i], 100 + i);
            }
            EXPECT_EQ(get_bit(flags.values.get(), i), i % 2 == 1) << i;
        }
        for (int64_t i = kept; i < capacity; ++i) {
            // Rows beyond those kept start valid and with clear flag bits, so a builder only marks
            // nulls and sets true bits.
            EXPECT_TRUE(get_bit(ids.validity.get(), i)) << "a new row is present until marked";
            EXPECT_FALSE(get_bit(flags.values.get(), i)) << "a new row's bit starts clear";
        }
        const auto* offsets = reinterpret_cast<const int32_t*>(batch->columns[2].values.get());
        // Kept offsets still follow the triangular sums from make_batch, for example offsets[4] =
        // 0 + 1 + 2 + 3 = 6.
        for (int64_t i = 0; i <= kept; ++i) EXPECT_EQ(offsets[i], i * (i - 1) / 2);
        // Resizing touches the per-row buffers only; the Binary data buffer stays at the same
        // address.
        EXPECT_EQ(batch->columns[2].data.get(), data) << "the bytes stay where they are";
    }
}

}  // namespace
