// The fields of a value class as rows, made from the class's X-macro list
// (src/style/*_fields.hpp), with the compile-time checks every list passes.
// Plain C++: the reference host and the build tests include it without Python.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane {

enum class FieldKind {
    text,    // OwnedText, as str
    real,    // double, as float
    u32,     // std::uint32_t, as int
    i32,     // std::int32_t, as int
    object,  // an owned reference, or null for None
    list,    // an owned tuple, or null for none, as a new list (the record stays unchanged)
};

// What a value must be beyond its kind. A constructor runs the checks stage by
// stage (finite_positive, integer ranges, real ranges, needs, then the texts'
// NUL bytes), each stage in field order: that order decides which refusal a
// caller sees when several apply.
enum class CheckKind {
    any,
    finite_positive,  // a real: sign bit clear, normal or subnormal
    between,          // a number from `low` to `high`; NaN is outside
    needs,            // non-zero only when the object field `other` is given
    instance_of,      // an object field: an instance of the SharedType `type`
};

struct Check {
    constexpr Check() = default;
    constexpr Check(CheckKind kind) : kind(kind) {}
    constexpr Check(CheckKind kind, long long low, long long high) : kind(kind), low(low), high(high) {}
    constexpr Check(CheckKind kind, const char* other) : kind(kind), other(other) {}
    template <typename Type>
    constexpr Check(CheckKind kind, const Type* type) : kind(kind), type(type), has_type(true) {}

    CheckKind kind = CheckKind::any;
    long long low = 0, high = 0;
    const char* other = "";
    const void* type = nullptr;
    // Whether an address is null is no constant expression in every build
    // (sanitizers): the check records that it was given one, and `other` is
    // never null.
    bool has_type = false;
};

// A default as its row writes it; the literal's own type says which kind it fits.
struct FieldDefault {
    constexpr FieldDefault(double real) : written(FieldKind::real), real(real) {}
    constexpr FieldDefault(int integer) : written(FieldKind::i32), integer(integer) {}
    constexpr FieldDefault(unsigned integer) : written(FieldKind::u32), integer(integer) {}  // 0xFFFFFFFF
    constexpr FieldDefault(const char* text) : written(FieldKind::text), text(text) {}
    constexpr FieldDefault(std::nullptr_t) : written(FieldKind::object) {}

    FieldKind written;
    double real = 0.0;
    long long integer = 0;
    const char* text = nullptr;
};

struct FieldRow {
    const char* name;
    FieldKind kind;
    FieldDefault value;
    const char* written;  // the default as the row spells it
    Check check;

    // The default as the text signature shows it.
    constexpr std::string_view shown() const {
        if (kind == FieldKind::text) return "...";
        if (kind == FieldKind::object) return "None";
        return written;
    }
};

// X(name, kind, default, libass, check...) -> one FieldRow. The default is a
// literal of the field's kind (1.0, 0, "text", nullptr); the check, when
// there is one, names a CheckKind and its arguments.
#define QUORVANE_FIELD_ROW(name, kind, value, libass, ...)                                          \
    ::quorvane::FieldRow{#name, ::quorvane::FieldKind::kind, value, #value,                          \
                         ::quorvane::Check{__VA_OPT__(::quorvane::CheckKind::__VA_ARGS__)}},

namespace field_rows {

constexpr bool is_integer(FieldKind kind) { return kind == FieldKind::i32 || kind == FieldKind::u32; }

constexpr std::ptrdiff_t index_of(std::span<const FieldRow> rows, std::string_view name) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

constexpr bool defaults_fit_kinds(std::span<const FieldRow> rows) {
    for (const FieldRow& row : rows) {
        const FieldKind written = row.value.written;
        const bool fits = written == row.kind || (written == FieldKind::i32 && row.kind == FieldKind::u32);
        if (!fits) return false;
    }
    return true;
}

constexpr bool checks_fit_kinds(std::span<const FieldRow> rows) {
    for (const FieldRow& row : rows) {
        const Check& c = row.check;
        switch (c.kind) {
        case CheckKind::any: break;
        case CheckKind::finite_positive:
            if (row.kind != FieldKind::real) return false;
            break;
        case CheckKind::between:
            if (row.kind != FieldKind::real && !is_integer(row.kind)) return false;
            if (c.low > c.high) return false;
            break;
        case CheckKind::needs: {
            const std::ptrdiff_t other = index_of(rows, c.other);
            if (!is_integer(row.kind) || other < 0 || rows[static_cast<std::size_t>(other)].kind != FieldKind::object) {
                return false;
            }
            break;
        }
        case CheckKind::instance_of:
            if (row.kind != FieldKind::object || !c.has_type) return false;
            break;
        }
        // An object is converted to its class, never left unchecked.
        if (row.kind == FieldKind::object && c.kind != CheckKind::instance_of) return false;
    }
    return true;
}

constexpr bool defaults_pass_checks(std::span<const FieldRow> rows) {
    for (const FieldRow& row : rows) {
        const Check& c = row.check;
        const double value = row.kind == FieldKind::real ? row.value.real : static_cast<double>(row.value.integer);
        if (c.kind == CheckKind::finite_positive && !(value > 0.0)) return false;
        if (c.kind == CheckKind::between && !(value >= static_cast<double>(c.low) && value <= static_cast<double>(c.high))) {
            return false;
        }
        if (c.kind == CheckKind::needs && value != 0.0) return false;
    }
    return true;
}

constexpr bool names_unique(std::span<const FieldRow> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (index_of(rows, rows[i].name) != static_cast<std::ptrdiff_t>(i)) return false;
    }
    return true;
}

}  // namespace field_rows

// Refuses, at compile time, a field list no constructor could serve.
#define QUORVANE_ASSERT_FIELD_ROWS(rows)                                                                    \
    static_assert(::quorvane::field_rows::names_unique(rows),                                               \
                  "two fields share a name: a keyword argument can fill only one of them");                 \
    static_assert(::quorvane::field_rows::defaults_fit_kinds(rows),                                         \
                  "a default is not written as its field's kind (1.0 for real, 0 for an integer, a string " \
                  "for text, nullptr for an object): the text signature shows the literal as it is written"); \
    static_assert(::quorvane::field_rows::checks_fit_kinds(rows),                                           \
                  "a check does not fit its field: finite_positive takes a real, between a number "        \
                  "(low <= high), needs an integer and the name of an object field, and every object "     \
                  "field names its class with instance_of");                                               \
    static_assert(::quorvane::field_rows::defaults_pass_checks(rows),                                       \
                  "a default fails its own check: omitting the argument would build a refused value")

}  // namespace quorvane
