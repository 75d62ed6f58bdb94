/*
 * Exposes library_version as a module function: it binds the one keyword-only argument, converts a
 * given library_path to a path, asks query_library_version for the version and returns it as an
 * int, or fails with a runtime error carrying the query's message.
 */
#include "module/library_version_function.hpp"

#include "libass/library_version.hpp"
#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/entry_guard.hpp"

#include <array>
#include <optional>

namespace quorvane {

namespace {

constexpr const char* keyword_only[] = {"library_path"};
constexpr Signature signature{"library_version", nullptr, {}, 0, keyword_only};

PyObject* library_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        std::array<Ref, 1> slots{};
        QV_CHECK(bind_vectorcall(signature, args, nargs, kwnames, slots));
        std::optional<std::string> path;
        // An omitted argument leaves the slot null and None is taken the same way, so both query
        // without a path.
        if (slots[0].get() && slots[0].get() != Py_None) path = QV_TRY(argument("library_path", to_path(slots[0].get())));

        auto version = query_library_version(path);
        if (!version) return fail(Error::runtime(std::move(version).error()));
        Ref result = Ref::steal(PyLong_FromUnsignedLong(*version));
        if (!result) return fail(Error::fetch());
        return result;
    });
}

}  // namespace

PyMethodDef library_version_method = {
    "library_version",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(library_version)),
    METH_FASTCALL | METH_KEYWORDS,
    "library_version(*, library_path=None)\n--\n\n",
};

}  // namespace quorvane
