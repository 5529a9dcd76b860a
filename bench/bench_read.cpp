// Reading speed of the record reader and the message iterator.
//
//     bench_read FILE.mf4 [repeat]
//
// Opens the file the way the Python module does (file stream, 256 KiB cache,
// model) and walks every data group (a) with a cursor only, counting records
// and payload bytes, (b) with a cursor and a message iterator, counting
// messages by kind, and (c) builds the Arrow table of the CAN data frames
// through the merge, as MdfFile.to_arrow does without Python. Each pass runs
// `repeat` times (default 3); the best run is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/bus/message_iterator.h"
#include "core/bus/record_reader.h"
#include "core/mdf/model.h"
#include "busrover/stream/stream.h"
#include "busrover/table/message_columns.h"

using namespace busrover;

namespace {

using Clock = std::chrono::steady_clock;

// Wall time on the steady clock, so a change of the system clock during a pass cannot skew the
// figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct RecordCount {
    uint64_t records = 0;
    uint64_t bytes = 0;
};

// Pass (a): each call creates a fresh cursor per data group, so every repeat reads from the first
// record again; a reference that is not a data group, or a group whose cursor cannot be created,
// is skipped and adds nothing.
RecordCount read_records(MdfModel* model) {
    RecordCount count;
    for (const BlockRef& ref : *mdf_model_data_groups(model)) {
        auto* group = block_as<DataGroupBlock>(ref);
        if (!group) continue;
        CursorPtr cursor(cursor_create(group));
        if (!cursor) continue;
        while (const RecordView* view = read_record(group, cursor.get())) {
            ++count.records;
            // Payload counts the fixed record bytes plus the variable-length bytes carried with
            // the record.
            count.bytes += view->record_length + view->variable_length;
        }
    }
    return count;
}

struct MessageCount {
    uint64_t messages = 0;
    // One slot per kind the names table knows; kinds of 10 and above share slot 0 with kind 0.
    uint64_t by_kind[10] = {};
    double timestamp_sum = 0;  // keeps the decoded fields alive
};

// Pass (b): the callback returns true, so the iteration runs through every message of every group.
MessageCount read_messages(MdfModel* model) {
    MessageCount count;
    for (const BlockRef& ref : *mdf_model_data_groups(model)) {
        for_each_message(block_as<DataGroupBlock>(ref), [&count](uint32_t kind, const BusMessage& m) {
            ++count.messages;
            // Folds unknown kinds into slot 0, e.g. kind 12 raises by_kind[0].
            ++count.by_kind[kind < 10 ? kind : 0];
            // Only kinds 1 to 4, which kNames labels as the CAN and LIN frames, add their time
            // stamps.
            if (kind >= 1 && kind <= 4) count.timestamp_sum += m.timestamp;
            return true;
        });
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.mf4 [repeat]\n", argv[0]);
        return 2;
    }
    // At least one run: a count of 0 or a non-number makes atoi give 0, raised to 1, so best is
    // always replaced by a measured time.
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    // The open time covers opening the file, creating the cache and loading the model, in that
    // order.
    Clock::time_point start = Clock::now();
    StreamPtr file(file_stream_open(argv[1], FileAccess::Read));
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // Size comes from the raw file stream, before the cache is put over it.
    const int64_t size = stream_size(file.get());
    // The model reads through a 262144-byte cache over the file, as the Python module does.
    StreamPtr cached(cached_stream_create(file.get(), false, 262144));
    MdfModelPtr model(mdf_model_open(cached.get()));
    if (!model) {
        std::fprintf(stderr, "cannot load %s as MDF4\n", argv[1]);
        return 1;
    }
    const double open_s = seconds_since(start);
    const BlockList* groups = mdf_model_data_groups(model.get());
    uint64_t channel_groups = 0, unsorted = 0;
    // A data group holding more than one channel group counts as unsorted: e.g. 3 channel groups
    // add 3 to the total and 1 to unsorted.
    for (const BlockRef& ref : *groups) {
        if (auto* g = block_as<DataGroupBlock>(ref)) {
            channel_groups += g->channel_groups.size();
            unsorted += g->channel_groups.size() > 1;
        }
    }
    std::printf("file            %s (%.1f MB)\n", argv[1], static_cast<double>(size) / 1e6);
    std::printf("structure       %zu data groups (%llu unsorted), %llu channel groups\n", groups->size(),
                static_cast<unsigned long long>(unsorted), static_cast<unsigned long long>(channel_groups));
    std::printf("open            %.3f ms\n", open_s * 1e3);

    // Each pass keeps the fastest of its runs; the huge start makes the first run's time replace
    // it.
    double best = 1e300;
    RecordCount records;
    for (int i = 0; i < repeat; ++i) {
        start = Clock::now();
        // Counts are overwritten per run; every run walks the same file, so the last run's counts
        // are the ones printed.
        records = read_records(model.get());
        best = std::min(best, seconds_since(start));
    }
    std::printf("cursor          %llu records, %.1f MB payload in %.3f s: %.2f M records/s, %.0f MB/s\n",
                static_cast<unsigned long long>(records.records), static_cast<double>(records.bytes) / 1e6, best,
                static_cast<double>(records.records) / best / 1e6, static_cast<double>(records.bytes) / best / 1e6);

    best = 1e300;
    MessageCount messages;
    for (int i = 0; i < repeat; ++i) {
        start = Clock::now();
        messages = read_messages(model.get());
        best = std::min(best, seconds_since(start));
    }
    std::printf("iterator        %llu messages in %.3f s: %.2f M messages/s\n",
                static_cast<unsigned long long>(messages.messages), best,
                static_cast<double>(messages.messages) / best / 1e6);
    // Indexed like by_kind, so slot 0's name also stands for the folded kinds.
    static const char* const kNames[10] = {"none",
                                           "CAN data",
                                           "CAN remote",
                                           "CAN error",
                                           "LIN",
                                           "LIN checksum error",
                                           "LIN receive error",
                                           "LIN sync error",
                                           "LIN transmission error",
                                           "not decoded"};
    for (int k = 0; k < 10; ++k)
        if (messages.by_kind[k])
            std::printf("  kind %d %-22s %llu\n", k, kNames[k], static_cast<unsigned long long>(messages.by_kind[k]));
    // Reads the sum so its accumulation has an observable use; it prints only when the sum is
    // negative.
    if (messages.timestamp_sum < 0) std::printf("%g\n", messages.timestamp_sum);

    best = 1e300;
    int64_t rows = 0;
    for (int i = 0; i < repeat; ++i) {
        start = Clock::now();
        const auto table = read_message_table(model.get(), MessageKind::CanDataFrame, 0);
        best = std::min(best, seconds_since(start));
        // Rows are reset each run and summed over the table's batches; a null table leaves 0.
        rows = 0;
        if (table)
            for (const auto& batch : table->batches) rows += batch->rows;
    }
    // The per-row figure divides by at least 1, so an empty table prints the whole time instead of
    // dividing by zero.
    std::printf("Arrow table     %lld CAN data frames in %.3f s: %.2f M rows/s, %.1f ns/row\n",
                static_cast<long long>(rows), best, static_cast<double>(rows) / best / 1e6,
                best * 1e9 / static_cast<double>(std::max<int64_t>(rows, 1)));
    return 0;
}
