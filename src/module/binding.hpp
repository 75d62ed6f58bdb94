// Binding Python call arguments to a callable's parameters, with the
// interpreter's own wording for every refusal.
#pragma once

#include "module/error.hpp"

#include <span>

namespace quorvane {

struct Signature {
    const char* function;    // "__new__", "render", ...
    const char* class_name;  // nullptr for the module function
    std::span<const char* const> positional;
    std::size_t required;    // leading positional parameters that must be given
    std::span<const char* const> keyword_only;

    constexpr std::size_t size() const noexcept { return positional.size() + keyword_only.size(); }
};

// Fills `slots` (positional parameters first, then keyword-only) with strong
// references, held for the whole call: converting one argument can run Python
// code that empties the keyword dict; an empty slot stays null.
// `slots.size()` must equal `signature.size()`.
Status bind_vectorcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames, std::span<Ref> slots);
Status bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<Ref> slots);

}  // namespace quorvane
