// Walking the bus messages of one data group.
//
// A MessageIterator sits on a RecordCursor and runs the cursor's decoder on
// every record it reads. The current message is the cursor's output message:
// the next advance overwrites it, so a caller that keeps a message copies it.
// A record that does not decode is still a current message, with kind 9
// (MessageKind::Invalid); callers skip what they do not want by kind.
//
// Reading loop:
//     CursorPtr cursor(cursor_create(group));
//     MessageIterator it;
//     for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it))
//         if (it.kind == wanted) use(*it.message);
//
// The iterator never owns the cursor.
#pragma once

#include <cstdint>

#include "core/bus/bus_message.h"
#include "core/bus/record_reader.h"

namespace busrover {

struct MessageIterator {
    BusMessage* message = nullptr;                                // current message, null once the data has ended
    uint32_t kind = static_cast<uint32_t>(MessageKind::Invalid);  // the decoder's result
    RecordCursor* cursor = nullptr;                               // null once the data has ended
};

// Starts an iteration: the cursor goes back to position 0 and the first
// record is read, so the iterator holds the first message or has ended.
// A null cursor gives an ended iterator. Returns iterator.
MessageIterator* message_iterator_init(MessageIterator* iterator, RecordCursor* cursor);

// Advances to the next record; nothing once the iteration has ended.
void message_iterator_next(MessageIterator* iterator);

// The reading loop over one data group with a cursor of its own: calls
// visit(kind, message) for every record in data order (kind is the
// decoder's result, 9 for a record that does not decode) until visit
// returns false or the data ends. False when memory ran out; a null group
// has no records.
template <class Visit>
bool for_each_message(DataGroupBlock* group, Visit&& visit) {
    if (!group) return true;
    CursorPtr cursor(cursor_create(group));
    if (!cursor) return false;
    cursor_advise_through(cursor.get());
    MessageIterator it;
    for (message_iterator_init(&it, cursor.get()); it.message; message_iterator_next(&it))
        if (!visit(it.kind, static_cast<const BusMessage&>(*it.message))) return true;
    return !cursor_out_of_memory(cursor.get());
}

}  // namespace busrover
