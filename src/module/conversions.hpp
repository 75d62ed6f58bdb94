// Python objects to native values, one function per kind of parameter.
// Every failure is the interpreter's exception, captured as an Error of kind
// `raised`, or a refusal of the argument's type (kind `type`) worded like it.
#pragma once

#include "module/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// An owned copy of a byte buffer argument. Not zero-filled on allocation:
// documents and fonts can be large.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t size) : data_(new unsigned char[size]), size_(size) {}
    unsigned char* data() noexcept { return data_.get(); }
    const unsigned char* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    void shrink_to(std::size_t size) noexcept { size_ = size; }

private:
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

Result<bool> to_bool(PyObject* object);
Result<std::int32_t> to_i32(PyObject* object);
Result<std::uint32_t> to_u32(PyObject* object);
Result<std::uint8_t> to_u8(PyObject* object);
Result<std::int64_t> to_i64(PyObject* object);
Result<std::uint64_t> to_u64(PyObject* object);
Result<double> to_double(PyObject* object);
Result<std::string> to_text(PyObject* object);
// The path in the filesystem encoding.
Result<std::string> to_path(PyObject* object);
Result<ByteBuffer> to_bytes(PyObject* object);
// `object` itself, with a new reference, when it is an instance of `type`.
Result<Ref> to_instance(PyObject* object, PyTypeObject* type);

// Iterates a sequence argument (not a str), handing each item to `each`.
// `size_hint` receives the length when it can be read.
Status for_each_item(PyObject* object, void (*size_hint)(void*, std::size_t), void* context,
                     Status (*each)(void*, PyObject*));

template <typename T, typename Convert>
Result<std::vector<T>> to_sequence(PyObject* object, Convert convert) {
    struct Context {
        std::vector<T> items;
        Convert& convert;
    } context{{}, convert};
    QV_CHECK(for_each_item(
        object, [](void* c, std::size_t n) { static_cast<Context*>(c)->items.reserve(n); }, &context,
        [](void* c, PyObject* item) -> Status {
            auto* ctx = static_cast<Context*>(c);
            ctx->items.push_back(QV_TRY(ctx->convert(item)));
            return {};
        }));
    return std::move(context.items);
}

// The items of a tuple of exactly `count` items.
Result<PyObject* const*> tuple_items(PyObject* object, Py_ssize_t count);

// Adds "while processing '<name>'" to a conversion failure.
Error noted(const char* name, Error error);

template <typename T>
Result<T> argument(const char* name, Result<T> converted) {
    if (!converted) return fail(noted(name, std::move(converted).error()));
    return converted;
}

// Type-mismatch TypeError: "'<type>' object is not an instance of '<expected>'".
Error not_an_instance(PyObject* object, const char* expected);

// The same refusal in the interpreter's own argument wording, for code that
// names what it refuses: "<name> must be <expected>, not '<type>'" (not None).
Error must_be(std::string_view name, std::string_view expected, PyObject* object);

}  // namespace quorvane
