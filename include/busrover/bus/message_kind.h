// What a bus record decodes to.
//
// The kinds 1 to 4 are the messages a reader hands out (data, remote and
// error frames of CAN and CAN FD, LIN frames); 5 to 8 are the LIN error
// groups, recognised but not decoded; 9 is a record that does not decode.
#pragma once

#include <cstdint>

namespace busrover {

enum class MessageKind : uint32_t {
    None = 0,
    CanDataFrame = 1,
    CanRemoteFrame = 2,
    CanErrorFrame = 3,
    LinFrame = 4,
    LinChecksumError = 5,
    LinReceiveError = 6,
    LinSyncError = 7,
    LinTransmissionError = 8,
    Invalid = 9,
};

}  // namespace busrover
