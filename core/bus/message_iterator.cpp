/*
 * Steps a MessageIterator through a cursor's records, decoding each into the cursor's own message,
 * which every advance overwrites.
 */
#include "core/bus/message_iterator.h"

namespace busrover {

MessageIterator* message_iterator_init(MessageIterator* iterator, RecordCursor* cursor) {
    iterator->message = nullptr;
    iterator->kind = static_cast<uint32_t>(MessageKind::Invalid);
    iterator->cursor = cursor;
    if (cursor) {
        cursor_seek(cursor, 0);
        message_iterator_next(iterator);
    }
    return iterator;
}

void message_iterator_next(MessageIterator* iterator) {
    RecordCursor* cursor = iterator->cursor;
    if (!cursor) return;
    const RecordView* view = read_record(cursor->data_group, cursor);
    if (!view) {
        // Clearing the cursor marks the end, so later advances return at once.
        iterator->cursor = nullptr;
        iterator->message = nullptr;
        return;
    }
    // The decoder comes from the record's layout; a null one falls back to the default.
    const FrameDecoder decoder = cursor->decoder ? cursor->decoder : default_frame_decoder;
    iterator->kind = decoder(view, &cursor->message);
    iterator->message = &cursor->message;
}

}  // namespace busrover
