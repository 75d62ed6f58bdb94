/*
 * Maps each FaultCode to the Error the caller sees. document_rejected becomes a value error and
 * out_of_memory a memory error; every other code becomes a runtime error. Only
 * bitmap_budget_exceeded reads the fault's numbers: total 5000 with budget 4096 gives "libass
 * bitmap budget exceeded: 5000 > 4096".
 */
#include "renderer/fault_error.hpp"

#include <string>

namespace quorvane {

Error to_error(const Fault& fault) {
    switch (fault.code) {
    case FaultCode::renderer_poisoned: return Error::runtime("renderer lock poisoned");
    case FaultCode::renderer_closed: return Error::runtime("renderer is closed");
    case FaultCode::document_rejected: return Error::value("libass rejected the ASS document");
    case FaultCode::renderer_init_failed: return Error::runtime("ass_renderer_init failed");
    case FaultCode::invalid_change_state: return Error::runtime("libass returned an invalid change state");
    case FaultCode::invalid_image_dimensions: return Error::runtime("libass returned invalid image dimensions");
    case FaultCode::unknown_image_type: return Error::runtime("libass returned an unknown image type");
    case FaultCode::bitmap_size_overflow: return Error::runtime("libass bitmap size overflow");
    case FaultCode::bitmap_budget_exceeded:
        return Error::runtime("libass bitmap budget exceeded: " + std::to_string(fault.total) + " > " +
                              std::to_string(fault.budget));
    case FaultCode::null_bitmap: return Error::runtime("libass returned a null bitmap");
    case FaultCode::out_of_memory: return Error::memory();
    }
    // Reached only by a code that none of the cases above names.
    throw InternalFailure("unknown fault code");
}

}  // namespace quorvane
