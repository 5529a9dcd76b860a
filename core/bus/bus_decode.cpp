// Placeholder decoders: every record is left undecoded until the real
// decoders land.
#include "core/bus/bus_message.h"

namespace busrover {

bool bus_classify(const std::vector<ChannelDescription>&, FrameDecoder*, MessageKind*) { return false; }

uint32_t default_frame_decoder(const RecordView*, BusMessage* message) {
    message->kind = 0;
    return static_cast<uint32_t>(MessageKind::Invalid);
}

uint32_t decode_can_data_frame(const RecordView* v, BusMessage* m) { return default_frame_decoder(v, m); }
uint32_t decode_can_remote_frame(const RecordView* v, BusMessage* m) { return default_frame_decoder(v, m); }
uint32_t decode_can_error_frame(const RecordView* v, BusMessage* m) { return default_frame_decoder(v, m); }
uint32_t decode_lin_frame(const RecordView* v, BusMessage* m) { return default_frame_decoder(v, m); }

}  // namespace busrover
