/*
 * Serves the module function library_version: it binds one keyword-only argument, converts
 * library_path with to_path when given, asks query_library_version for a version number and
 * returns it as a Python int, and every failure leaves guarded with a Python exception.
 */
#include "quorvane_module/library_version_function.hpp"

#include "libass/library_version.hpp"
#include "module/binding.hpp"
#include "module/conversions.hpp"
#include "module/entry_guard.hpp"

#include <optional>

namespace quorvane {

namespace {

enum class Arg { library_path };

constexpr auto parameters = parameters_of<Arg>("library_version", nullptr, 0, 0, {
    {Arg::library_path, "library_path", Absent::when_omitted_or_none},
});

PyObject* library_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> Result<Ref> {
        Arguments a(parameters);
        QV_CHECK(a.bind(args, nargs, kwnames));
        // Stays empty when library_path is omitted or None, and the query then gets no path.
        std::optional<std::string> path;
        if (a.given(Arg::library_path)) path = QV_TRY(a.convert(Arg::library_path, to_path));

        auto version = query_library_version(path);
        // A failed query is raised as a runtime error that carries the query's message.
        if (!version) return fail(Error::runtime(std::move(version).error()));
        Ref result = Ref::steal(PyLong_FromUnsignedLong(*version));
        // PyLong_FromUnsignedLong left a Python exception set, and fetch takes it over.
        if (!result) return fail(Error::fetch());
        return result;
    });
}

constexpr char library_version_doc[] = "library_version(*, library_path=None)\n--\n\n";
QUORVANE_ASSERT_DOCUMENTED(parameters, library_version_doc);

}  // namespace

PyMethodDef library_version_method = {
    "library_version",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(library_version)),
    METH_FASTCALL | METH_KEYWORDS,
    library_version_doc,
};

}  // namespace quorvane
