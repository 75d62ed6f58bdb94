/*
 * Converts Python argument objects to native values and builds the TypeError, OverflowError and
 * ValueError refusals that go with them. The integer converters share to_bounded, which reads a C
 * long and refuses anything outside the target type with one fixed overflow message. Sequence
 * arguments go through for_each_item, which first passes a capped length hint to one callback and
 * then passes each item to another, both through an opaque context pointer. Every failure comes
 * back as an Error value, and noted adds a note naming the parameter.
 */
#include "module/conversions.hpp"

#include "module/critical_section.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvane {

namespace {

const char* const out_of_range = "out of range integral type conversion attempted";

// Raised and fetched at once, so the Error carries a real OverflowError object that noted can
// later annotate.
Error overflow() {
    PyErr_SetString(PyExc_OverflowError, out_of_range);
    return Error::fetch();
}

// Falls back to tp_name when the qualified name cannot be read or encoded, clearing that failure
// so it does not replace the refusal being built.
std::string qualified_type_name(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    const char* text = PyUnicode_AsUTF8(name.get());
    if (!text) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    return text;
}

Error str_is_not_a_sequence() { return Error::type("a 'str' object cannot be taken as a sequence of items"); }

// numpy's boolean scalar, recognised by name so that numpy need not be loaded.
bool is_numpy_bool(PyObject* object) {
    // Any failed lookup counts as not a numpy bool, so to_bool goes on to its ordinary type
    // refusal.
    PyTypeObject* type = Py_TYPE(object);
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8(module.get(), "numpy")) return false;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool");
}

template <typename T>
Result<T> to_bounded(PyObject* object) {
    // PyLong_AsLong also takes objects with __index__; -1 is ambiguous, so only a pending error
    // marks failure. to_u8(-1) reads -1 with no error, then fails the 0 lower bound.
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return fail(Error::fetch());
    if (value < static_cast<long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long>(std::numeric_limits<T>::max())) {
        return fail(overflow());
    }
    return static_cast<T>(value);
}

}  // namespace

// None reads "'None' is not an instance of 'bool'", without the word object; anything else reads,
// say, "'Foo.Bar' object is not an instance of 'str'".
Error not_an_instance(PyObject* object, const char* expected) {
    std::string message = "'";
    if (object == Py_None) {
        message += "None' is not";
    } else {
        message += qualified_type_name(object);
        message += "' object is not";
    }
    message += " an instance of '";
    message += expected;
    message += "'";
    return Error::type(std::move(message));
}

// The clear is unconditional, so a failed name lookup leaves no pending error; a float passed to x
// as int reads "x must be int, not 'float'".
Error must_be(std::string_view name, std::string_view expected, PyObject* object) {
    std::string message = std::string(name) + " must be " + std::string(expected) + ", not ";
    if (object == Py_None) return Error::type(message + "None");
    std::string type_name = Py_TYPE(object)->tp_name;
    if (Ref full = Ref::steal(PyType_GetFullyQualifiedName(Py_TYPE(object)))) {
        if (const char* text = PyUnicode_AsUTF8(full.get())) type_name = text;
    }
    PyErr_Clear();
    return Error::type(message + "'" + type_name + "'");
}

Error noted(const char* name, Error error) {
    // A memory error is passed back untouched, with no new objects made for it.
    if (error.kind() == Error::Kind::memory) return error;
    if (error.kind() != Error::Kind::raised) {
        // A note belongs to an exception object: build it now.
        std::move(error).raise();
        error = Error::fetch();
    }
    // Without an exception object there is nothing to add a note to.
    if (!error.exception()) return error;
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    Ref done = note ? Ref::steal(PyObject_CallMethod(error.exception(), "add_note", "O", note.get())) : Ref();
    // A note that cannot be added is not worth losing the original error for.
    if (!done) PyErr_Clear();
    return error;
}

Result<bool> to_bool(PyObject* object) {
    // Only True, False and numpy's bool are taken: 1 and 0 are refused. None is excluded before
    // the numpy check so that it skips the attribute lookup.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (object != Py_None && is_numpy_bool(object)) {
        int truth = PyObject_IsTrue(object);
        if (truth < 0) return fail(Error::fetch());
        return truth == 1;
    }
    return fail(not_an_instance(object, "bool"));
}

Result<std::int32_t> to_i32(PyObject* object) { return to_bounded<std::int32_t>(object); }
Result<std::uint32_t> to_u32(PyObject* object) { return to_bounded<std::uint32_t>(object); }
Result<std::uint8_t> to_u8(PyObject* object) { return to_bounded<std::uint8_t>(object); }

Result<std::int64_t> to_i64(PyObject* object) {
    long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return fail(Error::fetch());
    return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> to_u64(PyObject* object) {
    Ref index;
    // PyLong_AsUnsignedLongLong takes only int, so other objects go through __index__ first; a
    // negative int fails there with OverflowError.
    if (!PyLong_Check(object)) {
        index = Ref::steal(PyNumber_Index(object));
        if (!index) return fail(Error::fetch());
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(Error::fetch());
    return static_cast<std::uint64_t>(value);
}

Result<double> to_double(PyObject* object) {
    // An exact float needs no call; anything else goes through PyFloat_AsDouble, where -1.0 plus a
    // pending error marks failure.
    if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return fail(Error::fetch());
    return value;
}

Result<std::string> to_text(PyObject* object) {
    if (!PyUnicode_Check(object)) return fail(not_an_instance(object, "str"));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (!utf8) return fail(Error::fetch());
    // The size from the encoder keeps embedded NUL characters.
    return std::string(utf8, static_cast<std::size_t>(size));
}

Result<std::string> to_path(PyObject* object) {
    // The os.fspath protocol takes str, bytes or a path-like object; a bytes result is refused in
    // the same wording as a non-str.
    Ref path = Ref::steal(PyOS_FSPath(object));
    if (!path) return fail(Error::fetch());
    if (PyBytes_Check(path.get())) return fail(Error::type("'bytes' object is not an instance of 'str'"));
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return fail(Error::fetch());
    return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

Result<ByteBuffer> to_bytes(PyObject* object) {
    // bytes and bytearray are copied whole; any other sequence is read item by item, each item an
    // int from 0 to 255.
    if (PyBytes_Check(object)) {
        ByteBuffer copy(static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        std::memcpy(copy.data(), PyBytes_AS_STRING(object), copy.size());
        return copy;
    }
    if (PyByteArray_Check(object)) {
        // Another thread could resize the bytearray while it is copied.
        CriticalSection locked(object);
        ByteBuffer copy(static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
        std::memcpy(copy.data(), PyByteArray_AS_STRING(object), copy.size());
        return copy;
    }
    struct Context {
        ByteBuffer buffer;
        std::size_t used = 0;
    } context;
    QV_CHECK(for_each_item(
        object, [](void* c, std::size_t n) { static_cast<Context*>(c)->buffer = ByteBuffer(n); }, &context,
        [](void* c, PyObject* item) -> Status {
            auto* ctx = static_cast<Context*>(c);
            std::uint8_t byte = QV_TRY(to_u8(item));
            if (ctx->used == ctx->buffer.size()) {
                // The length was unknown or understated: grow geometrically.
                ByteBuffer grown(ctx->used * 2 + 16);
                if (ctx->used) std::memcpy(grown.data(), ctx->buffer.data(), ctx->used);
                ctx->buffer = std::move(grown);
            }
            ctx->buffer.data()[ctx->used++] = byte;
            return {};
        }));
    // shrink_to lowers only the recorded size; spare capacity from growth or an overstated hint
    // stays allocated.
    context.buffer.shrink_to(context.used);
    return std::move(context.buffer);
}

Result<Ref> to_instance(PyObject* object, PyTypeObject* type) {
    if (!PyObject_TypeCheck(object, type)) {
        Ref name = Ref::steal(PyType_GetName(type));
        const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        // A type whose name cannot be read reports that failure instead of the refusal.
        if (!text) return fail(Error::fetch());
        return fail(not_an_instance(object, text));
    }
    return Ref::borrow(object);
}

Status for_each_item(PyObject* object, void (*size_hint)(void*, std::size_t), void* context,
                     Status (*each)(void*, PyObject*)) {
    // A str passes PySequence_Check and would iterate its characters, so it is refused first.
    if (PyUnicode_Check(object)) return fail(str_is_not_a_sequence());
    if (!PySequence_Check(object)) return fail(not_an_instance(object, "Sequence"));
    Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        // The length is optional; if it cannot be read, the error is cleared and no hint is given.
        PyErr_Clear();
    } else {
        // Only a hint: an overstated __len__ must not become an absurd
        // allocation, so pre-sizing stops at a bound and growth does the rest.
        constexpr std::size_t max_hint = std::size_t{1} << 16;
        // A __len__ claiming a billion items gives a hint of 65536.
        size_hint(context, std::min(static_cast<std::size_t>(length), max_hint));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) return fail(Error::fetch());
    // Iteration stops at the first item that fails; a null from PyIter_Next with an error pending
    // is a failure, not exhaustion.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        QV_CHECK(each(context, item.get()));
    }
    if (PyErr_Occurred()) return fail(Error::fetch());
    return {};
}

Result<PyObject* const*> tuple_items(PyObject* object, Py_ssize_t count) {
    if (!PyTuple_Check(object)) return fail(not_an_instance(object, "tuple"));
    Py_ssize_t actual = PyTuple_GET_SIZE(object);
    if (actual != count) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", count, actual);
        return fail(Error::fetch());
    }
    // The pointer is into the tuple's own item array and stays valid only while the tuple is
    // alive.
    return &PyTuple_GET_ITEM(object, 0);
}

}  // namespace quorvane
