// get_metadata: the header comment's properties as a dict.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover {
struct MdfModel;
}

namespace busrover::python {

// {path: {"name", "description", "read_only", "unit", "value_raw",
// "value_type"}}, paths in document order; empty when the file has no
// metadata or its XML does not parse.
Py::Object metadata_dict(const MdfModel* model);

}  // namespace busrover::python
