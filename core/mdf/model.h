// The inside of an MdfModel (busrover/mdf/model.h): the block graph, for the
// core's readers, the sort and the writer.
#pragma once

#include <string_view>

#include "busrover/mdf/model.h"
#include "core/mdf/block.h"
#include "core/mdf/blocks.h"

namespace busrover {

struct MdfModel {
    Stream* stream = nullptr;  // not owned
    BlockRef root;             // the IdBlock, which holds the HeaderBlock
};

IdBlock* mdf_model_id(const MdfModel* model);
HeaderBlock* mdf_model_header(const MdfModel* model);

// The header's data groups in file order (elements are DataGroupBlocks; use
// block_as<DataGroupBlock>). Borrowed; null for a null model.
BlockList* mdf_model_data_groups(const MdfModel* model);

// The text of the header comment when it is a metadata block (the XML that
// metadata parsing reads), else empty. The text is the block's data section
// without its last byte, so zero padding may end it. Valid while the model is.
std::string_view mdf_model_header_comment(const MdfModel* model);

}  // namespace busrover
