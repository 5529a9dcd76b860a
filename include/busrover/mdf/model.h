// An opened MDF4 file, as the code above the core holds it.
//
// mdf_model_open loads the identification block at offset 0, the header
// block at offset 64 and everything reachable from the header: data groups,
// channel groups, channels and their conversions, texts and sources, the
// headers of data blocks, the file history and the header comment. No record
// is read; data blocks read their data through the model's stream on demand.
//
// An MdfModel is a handle: what it holds (the block graph) is the core's, and
// the readers (busrover/table), the sort and the writer take it whole.
//
// The model borrows its stream: the caller keeps it open while the model is
// used and closes it itself (before or after mdf_model_close). A failed open
// leaves nothing behind.
//
// None of these functions throws on its own; exceptions from stream
// operations pass through with nothing leaked.
#pragma once

#include <cstdint>
#include <memory>

#include "busrover/log/status.h"
#include "busrover/stream/stream.h"

namespace busrover {

struct MdfModel;

// What the data of a file may decode to. Compressed data blocks hold their
// decoded length in their header: the lengths of every compressed block of
// the file, held directly or in lists, may add up to at most max_expansion
// bytes per byte of source_size (the file as stored, before any container
// around it is peeled). A file that claims more is refused at the open
// (Limit, naming max_expansion), so that no reader (nor a save) ever
// inflates it. The default bounds nothing.
struct MdfDecodeLimit {
    uint64_t max_expansion = UINT64_MAX;
    uint64_t source_size = 0;
};

// Null for a null stream or a file that cannot be loaded; the failing block
// logs why, and status, when given, says it for the user: Damaged ("Could
// not open stream as MDF", followed by what was refused when a block of data
// is read by two data groups), Unsupported (something this reader does not
// read), OutOfMemory, Limit (compressed data beyond limit), or Io (a stream
// whose size cannot be found). Repairs the length of the last data block of
// an unfinalized file whose flags ask for it.
MdfModel* mdf_model_open(Stream* stream, Status* status = nullptr, const MdfDecodeLimit& limit = {});
// Releases the block graph; the stream is not touched. Ignores null.
void mdf_model_close(MdfModel* model);

struct MdfModelCloser {
    void operator()(MdfModel* model) const { mdf_model_close(model); }
};
using MdfModelPtr = std::unique_ptr<MdfModel, MdfModelCloser>;

// Measurement start in seconds since the epoch (UTC when utc is true, else
// local time). 0 for a null model.
double mdf_model_start_time(const MdfModel* model, bool utc);

// Measurement start in ns since the Unix epoch, as the header holds it. 0 for
// a null model.
uint64_t mdf_model_start_ns(const MdfModel* model);

// Writes the model's graph to output as an MDF4 file starting at position 0
// of the stream. False for a null model or stream (Cause::Invalid), or when
// anything could not be written (the output then holds an incomplete file);
// status, when given, then says why: OutOfMemory when memory ran out, else Io
// unless a block's save named a cause.
bool mdf_model_save(MdfModel* model, Stream* output, Status* status = nullptr);

}  // namespace busrover
