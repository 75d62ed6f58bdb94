// AssStyle: an immutable ASS style record for libass's selective override.
#pragma once

#include "libass/libass_api.hpp"
#include "libass/fault.hpp"
#include "module/shared_type.hpp"
#include "module/value_fields.hpp"
#include "style/ass_style_fields.hpp"

#include <Python.h>

namespace quorvane {

// Field values exactly as the caller gave them. All-zero (an instance no
// constructor filled) is a valid, empty style.
struct AssStyleFields {
    QUORVANE_ASS_STYLE_FIELDS(QUORVANE_FIELD_MEMBER)
};

extern SharedType ass_style_type;

// The fields of an AssStyle instance; they live as long as it does.
const AssStyleFields& ass_style_fields(PyObject* style) noexcept;

// Passes `style` to ass_set_selective_style_override. Runs under the renderer
// lock and detached: it reads only the immutable fields.
Outcome<void> set_override_style(const LibassApi& api, ASS_Renderer* renderer, const AssStyleFields& style) noexcept;

}  // namespace quorvane
