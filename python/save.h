// MdfFile.save: the open file's content as a plain, finalized MDF4 file.
//
// The content is loaded a second time from the stream the MdfFile reads,
// sorted in memory and written out; the MdfFile's own model is never
// touched, so it reads exactly as before. A path target is written to a
// temporary file beside it, which replaces the target only when everything
// was written; a stream target gets the bytes from its current position on.
#pragma once

#include "CXX/Extensions.hxx"
#include "busrover/mdf/model.h"
#include "busrover/stream/stream.h"

namespace busrover::python {

// What save must not write to: (st_dev, st_ino) of the file behind a path or
// a stream with a file number; a stream without a file is itself; None for
// anything else.
Py::Object file_identity(const Py::Object& source);

// Writes the file read through stream to target (a str or pathlib.Path, or
// a writable binary stream). Refuses a target with the identity
// source_identity: the file that is open. native: reading stream calls no
// Python, so loading, sorting and writing to a path run without the
// interpreter lock. The caller holds the file's lock.
void save_mdf(Stream* stream, bool native, const Py::Object& source_identity, const Py::Object& target);

}  // namespace busrover::python
