// Sorting unsorted data groups in memory.
//
// A logger that records several channel groups into one data block writes
// each record behind its record id, and variable-length values (CAN FD
// payloads) as records of a variable-length signal channel group of their
// own. mdf_model_sort rewrites such a model so that every data group is
// plain: one channel group per data group, its records back to back without
// record ids, and every variable-length value in a signal data block that
// its channel links to. The new data and signal data blocks hold their bytes
// in memory; nothing is written to the file.
//
// The records are read with the record reader, so the sorted model yields
// exactly the records and values the unsorted one did: a value is taken from
// wherever the reader finds it (before or after the record that uses it),
// and the record's offset field is rewritten to the value's place in the new
// signal data block. Reading a data group stops where the reader stops (an
// unknown record id, the end of the data); what lies beyond cannot be read
// either way.
//
// Plain data groups stay where they are; the new ones follow them, in the
// order of their channel groups. Every record of a data group is held in
// memory until its new blocks exist.
#pragma once

namespace busrover {

struct MdfModel;

// Sorts every data group that is not plain, recomputes stale cycle counts and
// clears the unfinalized flags the sort repairs. True when there was nothing
// to do or everything was sorted; false for a null model or when memory ran
// out (groups that could not be sorted then stay as they were).
bool mdf_model_sort(MdfModel* model);

}  // namespace busrover
