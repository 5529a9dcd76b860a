// The busrover extension module: one BusroverModule per process.
#pragma once

#include "CXX/Extensions.hxx"

namespace busrover::python {

class BusroverModule : public Py::ExtensionModule<BusroverModule> {
public:
    BusroverModule();

    // Imports logging, keeps logging.getLogger("busrover") and installs the
    // bridge as the logging core's sink. False when there is no logger.
    bool setup_logging();

    // The logger the bridge forwards to; None before setup_logging.
    Py::Object logger;
};

}  // namespace busrover::python
