// Binding Python call arguments to a callable's parameters, with the
// interpreter's own wording for every refusal.
#pragma once

#include "module/conversions.hpp"
#include "module/error.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane {

struct Signature {
    const char* function;    // "__new__", "render", ...
    const char* class_name;  // nullptr for the module function
    std::span<const char* const> positional;
    std::size_t required;    // leading positional parameters that must be given
    std::span<const char* const> keyword_only;

    constexpr std::size_t size() const noexcept { return positional.size() + keyword_only.size(); }
};

// Fill `slots` (positional parameters first, then keyword-only); an empty
// slot stays null. `slots.size()` must equal `signature.size()`.
//
// A vectorcall's arguments are the caller's, alive until the call returns,
// so its slots borrow them. A keyword dict is not: converting one argument
// can run Python code that empties it, so bind_tuple holds each argument.
Status bind_vectorcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames, std::span<PyObject*> slots);
Status bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<Ref> slots);

// How a parameter that is not given reads: absent, or absent also when it is
// None (parameters documented with the default None).
enum class Absent { when_omitted, when_omitted_or_none };

// Whether `doc` begins with the text signature of `s`, in the form CPython
// reads into __text_signature__: "Class(" for a constructor, "name($self"
// for a method, then every parameter in order, "*" before the keyword-only
// ones, a default on each optional parameter and on no other, "None" exactly
// where `absent` says None is taken as absent (when given), then "\n--\n\n".
// For static_assert: the signature is written once, next to its table.
consteval bool documents(const Signature& s, std::span<const Absent> absent, std::string_view doc) {
    auto take = [&](std::string_view piece) {
        if (!doc.starts_with(piece)) return false;
        doc.remove_prefix(piece.size());
        return true;
    };
    const bool constructor = std::string_view(s.function) == "__new__";
    if (!take(constructor ? s.class_name : s.function) || !take("(")) return false;
    bool first = true;
    if (s.class_name && !constructor) {
        if (!take("$self")) return false;
        first = false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool positional = i < s.positional.size();
        if (!positional && i == s.positional.size()) {
            if (!take(first ? "*" : ", *")) return false;
            first = false;
        }
        if (!first && !take(", ")) return false;
        first = false;
        if (!take(positional ? s.positional[i] : s.keyword_only[i - s.positional.size()])) return false;
        if (i < s.required) {
            if (!doc.starts_with(",") && !doc.starts_with(")")) return false;
            continue;
        }
        if (!take("=")) return false;
        const std::string_view shown = doc.substr(0, doc.find_first_of(",)"));
        if (!absent.empty() && (absent[i] == Absent::when_omitted_or_none) != (shown == "None")) return false;
        doc.remove_prefix(shown.size());
    }
    return take(")\n--\n\n");
}

template <typename Slot>
struct ParameterOf {
    Slot slot;
    const char* name;
    Absent absent = Absent::when_omitted;
};

// A callable's parameters in signature order, positional ones first, each
// named by an enumerator of `Slot`. Checked at compile time: each enumerator
// is its parameter's position. Made by parameters_of, which counts the list.
template <typename Slot, std::size_t N>
struct Parameters {
    using Parameter = ParameterOf<Slot>;

    consteval Parameters(const char* function, const char* class_name, std::size_t positional,
                         std::size_t required, const Parameter (&list)[N])
        : function(function), class_name(class_name), positional(positional), required(required) {
        if (required > positional || positional > N) throw "more required or positional parameters than there are";
        for (std::size_t i = 0; i < N; ++i) {
            if (static_cast<std::size_t>(list[i].slot) != i) throw "a slot is not its parameter's position";
            names[i] = list[i].name;
            absent[i] = list[i].absent;
        }
    }

    const char* function;
    const char* class_name;
    std::size_t positional;
    std::size_t required;
    std::array<const char*, N> names{};
    std::array<Absent, N> absent{};

    constexpr Signature signature() const noexcept {
        std::span<const char* const> all(names);
        return {function, class_name, all.first(positional), required, all.subspan(positional)};
    }

    // See `documents` above: static_assert(parameters.documented_by(doc)).
    consteval bool documented_by(std::string_view doc) const { return documents(signature(), absent, doc); }
};

// The docstring `doc` of a callable with `parameters` begins with their text signature.
#define QUORVANE_ASSERT_DOCUMENTED(parameters, doc)                                                      \
    static_assert((parameters).documented_by(doc),                                                    \
                  "the docstring's text signature must name every parameter in order, with `*` before " \
                  "the keyword-only ones, a default on each optional one and None exactly where None "  \
                  "means omitted: inspect.signature reads it")

// The table of `list`, as many parameters as it holds:
//     constexpr auto parameters = parameters_of<Arg>("render", "AssRenderer", 3, 3, {{Arg::x, "x"}, ...});
template <typename Slot, std::size_t N>
consteval Parameters<Slot, N> parameters_of(const char* function, const char* class_name, std::size_t positional,
                                            std::size_t required, const ParameterOf<Slot> (&list)[N]) {
    return {function, class_name, positional, required, list};
}

// The arguments of one call, read by slot; alive until the call returns:
//     Arguments a(parameters);
//     QV_CHECK(a.bind(args, nargs, kwnames));
template <typename Slot, std::size_t N>
class Arguments {
public:
    explicit Arguments(const Parameters<Slot, N>& parameters) noexcept : parameters_(&parameters) {}

    // Given, and for a parameter whose default is None, not None either.
    bool given(Slot slot) const noexcept {
        PyObject* value = values_[index(slot)];
        return value && !(value == Py_None && parameters_->absent[index(slot)] == Absent::when_omitted_or_none);
    }
    PyObject* operator[](Slot slot) const noexcept { return values_[index(slot)]; }

    // Converts the argument in `slot`; a failure gets the note that names it.
    template <typename Convert>
    auto convert(Slot slot, Convert&& convert) const {
        return argument(parameters_->names[index(slot)], convert(values_[index(slot)]));
    }

    Status bind(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        return bind_vectorcall(parameters_->signature(), args, nargsf, kwnames, values_);
    }
    Status bind(PyObject* args, PyObject* kwargs) {
        QV_CHECK(bind_tuple(parameters_->signature(), args, kwargs, held_));
        for (std::size_t i = 0; i < N; ++i) values_[i] = held_[i].get();
        return {};
    }

private:
    static constexpr std::size_t index(Slot slot) noexcept { return static_cast<std::size_t>(slot); }
    const Parameters<Slot, N>* parameters_;
    std::array<PyObject*, N> values_{};
    std::array<Ref, N> held_{};  // for arguments from a keyword dict
};

}  // namespace quorvane
