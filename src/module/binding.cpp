/*
 * Matches a call's positional and keyword arguments to a Signature's parameters and fills one slot
 * per parameter, positional ones first and keyword-only ones after. Extra, unknown, repeated or
 * missing arguments raise TypeError in CPython-style wording. bind_vectorcall takes fast-call
 * arrays into borrowed pointers, and bind_tuple takes a tuple and a dict into Refs. Slots must
 * start empty, because a filled slot counts as an argument already given.
 */
#include "module/binding.hpp"

#include "module/critical_section.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace quorvane {

namespace {

std::string display_name(const Signature& s) {
    std::string name = s.class_name ? std::string(s.class_name) + "." + s.function : s.function;
    return name + "()";
}

Error too_many_positional(const Signature& s, std::size_t given) {
    std::string message = display_name(s) + " takes ";
    // With required 2 and 3 positional parameters, 4 arguments give "f() takes from 2 to 3
    // positional arguments but 4 were given".
    if (s.required == s.positional.size()) {
        message += std::to_string(s.positional.size());
    } else {
        message += "from " + std::to_string(s.required) + " to " + std::to_string(s.positional.size());
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return Error::type(message);
}

// Index of the parameter called `name`: keyword-only names first, then
// positional ones; -1 when there is none.
Py_ssize_t find_parameter(const Signature& s, PyObject* name) {
    // A name that is not a str never matches, and ends as an unexpected keyword argument.
    for (std::size_t i = 0; i < s.keyword_only.size(); ++i) {
        if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, s.keyword_only[i])) {
            // Keyword-only slots follow the positional ones, so in a signature with 3 positional
            // parameters the first keyword-only one has index 3.
            return static_cast<Py_ssize_t>(s.positional.size() + i);
        }
    }
    for (std::size_t i = 0; i < s.positional.size(); ++i) {
        if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, s.positional[i])) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// A slot is a borrowed PyObject* or a Ref that holds its argument.
template <typename Slot>
void fill(Slot& slot, PyObject* value) noexcept {
    if constexpr (std::is_same_v<Slot, Ref>) {
        slot = Ref::borrow(value);
    } else {
        slot = value;
    }
}

template <typename Slot>
Status place_keyword(const Signature& s, PyObject* name, PyObject* value, std::span<Slot> slots) {
    Py_ssize_t index = find_parameter(s, name);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     display_name(s).c_str(), name);
        return fail(Error::fetch());
    }
    // A filled slot means the parameter already came by position or by an earlier keyword.
    if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'",
                     display_name(s).c_str(), name);
        return fail(Error::fetch());
    }
    fill(slots[index], value);
    return {};
}

template <typename Slot>
Status check_required(const Signature& s, std::span<Slot> slots) {
    std::vector<const char*> missing;
    // Only slots 0 to required - 1 are checked; keyword-only parameters are never required here.
    for (std::size_t i = 0; i < s.required; ++i) {
        if (!slots[i]) missing.push_back(s.positional[i]);
    }
    if (missing.empty()) return {};
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            // Joins the names as 'a' alone, 'a' and 'b', or 'a', 'b', and 'c' for three or more.
            if (missing.size() == 2) {
                list += " and ";
            } else {
                list += i + 1 == missing.size() ? ", and " : ", ";
            }
        }
        list += std::string("'") + missing[i] + "'";
    }
    return fail(Error::type(display_name(s) + " missing " + std::to_string(missing.size()) +
                           (missing.size() == 1 ? " required positional argument: "
                                                : " required positional arguments: ") +
                           list));
}

template <typename Slot>
Status place_positional(const Signature& s, PyObject* const* args, std::size_t nargs, std::span<Slot> slots) {
    // Extra positional arguments fail before any slot is filled.
    if (nargs > s.positional.size()) return fail(too_many_positional(s, nargs));
    for (std::size_t i = 0; i < nargs; ++i) fill(slots[i], args[i]);
    return {};
}

}  // namespace

Status bind_vectorcall(const Signature& s, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                       std::span<PyObject*> slots) {
    // PyVectorcall_NARGS drops the offset flag that vectorcall callers may set in nargsf.
    std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    QV_CHECK(place_positional(s, args, nargs, slots));
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        // Keyword values follow the positional ones in args, in kwnames' order.
        QV_CHECK(place_keyword(s, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots));
    }
    return check_required(s, slots);
}

Status bind_tuple(const Signature& s, PyObject* args, PyObject* kwargs, std::span<Ref> slots) {
    std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    // The tuple's item array serves as the positional array.
    QV_CHECK(place_positional(s, &PyTuple_GET_ITEM(args, 0), nargs, slots));
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* name;
        PyObject* value;
        // Iterating a dict that another thread might change needs its lock.
        CriticalSection locked(kwargs);
        while (PyDict_Next(kwargs, &pos, &name, &value)) QV_CHECK(place_keyword(s, name, value, slots));
    }
    return check_required(s, slots);
}

}  // namespace quorvane
