// An opened MDF4 file and the flat interface the Python layer uses.
//
// mdf_model_open loads the identification block at offset 0, the header
// block at offset 64 and everything reachable from the header: data groups,
// channel groups, channels and their conversions, texts and sources, the
// headers of data blocks, the file history and the header comment. No record
// is read; data blocks read their data through the model's stream on demand.
//
// The model borrows its stream: the caller keeps it open while the model is
// used and closes it itself (before or after mdf_model_close). A failed open
// leaves nothing behind.
//
// None of these functions throws on its own; exceptions from stream
// operations pass through with nothing leaked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/mdf/block.h"
#include "core/log/status.h"
#include "core/mdf/blocks.h"
#include "core/stream/stream.h"

namespace busrover {

struct MdfModel {
    Stream* stream = nullptr;  // not owned
    BlockRef root;             // the IdBlock, which holds the HeaderBlock
};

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

IdBlock* mdf_model_id(const MdfModel* model);
HeaderBlock* mdf_model_header(const MdfModel* model);

// The header's data groups in file order (elements are DataGroupBlocks; use
// block_as<DataGroupBlock>). Borrowed; null for a null model.
BlockList* mdf_model_data_groups(const MdfModel* model);

// Measurement start in seconds since the epoch (UTC when utc is true, else
// local time). 0 for a null model.
double mdf_model_start_time(const MdfModel* model, bool utc);

// The text of the header comment when it is a metadata block (the XML that
// metadata parsing reads), else empty. The text is the block's data section
// without its last byte, so zero padding may end it. Valid while the model is.
std::string_view mdf_model_header_comment(const MdfModel* model);

}  // namespace busrover
