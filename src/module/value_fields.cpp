/*
 * Builds value-class instances from their field rows: arguments are bound to slots, each is
 * converted to a FieldValue or taken from the row's default, all values are checked stage by
 * stage, and only then is the instance allocated and every field stored at its Property's offset.
 * release_fields frees what an instance owns. Rows, absent markers, values and properties are
 * parallel spans indexed alike, so properties must list the fields in row order.
 */
#include "module/value_fields.hpp"

#include "module/conversions.hpp"
#include "module/entry_guard.hpp"
#include "module/shared_type.hpp"
#include "module/validators.hpp"

#include <string>
#include <vector>

namespace quorvane {

namespace {

// A converted argument, before it is stored in the instance.
struct FieldValue {
    std::string text;
    double real = 0.0;
    long long integer = 0;
    Ref object;
};

Result<FieldValue> convert(const FieldRow& row, PyObject* given) {
    FieldValue value;
    // With no argument the row's default fills every member; text falls back to "" when the
    // default is no string, and the object stays null, meaning None.
    if (!given) {
        value.text = row.value.text ? row.value.text : "";
        value.real = row.value.real;
        value.integer = row.value.integer;
        return value;
    }
    switch (row.kind) {
    case FieldKind::text: value.text = QV_TRY(to_text(given)); break;
    case FieldKind::real: value.real = QV_TRY(to_double(given)); break;
    case FieldKind::u32: value.integer = QV_TRY(to_u32(given)); break;
    case FieldKind::i32: value.integer = QV_TRY(to_i32(given)); break;
    case FieldKind::object:
        // The type pointer is there for each object row, since checks_fit_kinds demands
        // instance_of with a type for every one.
        value.object = QV_TRY(to_instance(given, static_cast<const SharedType*>(row.check.type)->get()));
        break;
    case FieldKind::list: break;  // no value class has one
    }
    return value;
}

enum class Stage { none, finite_positive, integer_range, real_range, needs, text };

Stage stage_of(const FieldRow& row) {
    // Text rows land in the last stage whatever their check, so a NUL-byte refusal comes only
    // after every numeric one.
    if (row.kind == FieldKind::text) return Stage::text;
    switch (row.check.kind) {
    case CheckKind::finite_positive: return Stage::finite_positive;
    case CheckKind::between: return row.kind == FieldKind::real ? Stage::real_range : Stage::integer_range;
    case CheckKind::needs: return Stage::needs;
    case CheckKind::any:
    case CheckKind::instance_of: break;
    }
    return Stage::none;
}

Status check(std::span<const FieldRow> rows, std::span<const FieldValue> values, std::size_t i) {
    const FieldRow& row = rows[i];
    const FieldValue& value = values[i];
    const std::string name = row.name;
    switch (stage_of(row)) {
    case Stage::none: break;
    case Stage::finite_positive:
        if (!is_finite_positive(value.real)) return fail(Error::value(name + " must be finite and positive"));
        break;
    case Stage::integer_range:
    case Stage::real_range: {
        const double number = row.kind == FieldKind::real ? value.real : static_cast<double>(value.integer);
        // Written so that NaN fails both comparisons.
        if (!(number >= static_cast<double>(row.check.low) && number <= static_cast<double>(row.check.high))) {
            return fail(Error::value(name + " must be between " + std::to_string(row.check.low) + " and " +
                                     std::to_string(row.check.high)));
        }
        break;
    }
    case Stage::needs: {
        const std::string_view other = row.check.other;
        // index_of finds the field here, as checks_fit_kinds refused any `needs` naming no field.
        // The refusal applies only when the integer is non-zero and the named object field was
        // omitted or None.
        if (value.integer != 0 && !values[static_cast<std::size_t>(field_rows::index_of(rows, other))].object) {
            // The article follows the first letter of the named field, e.g. a field named "image"
            // gives "requires an image".
            const bool vowel = std::string_view("aeiou").find(other.front()) != std::string_view::npos;
            return fail(Error::value(name + (vowel ? " requires an " : " requires a ") + std::string(other)));
        }
        break;
    }
    case Stage::text: QV_CHECK(to_c_text(name, value.text)); break;
    }
    return {};
}

Status check_all(std::span<const FieldRow> rows, std::span<const FieldValue> values) {
    // Stage first, then field order: of two failing fields the one in the earlier stage is
    // reported, and within one stage the earlier field.
    for (Stage stage : {Stage::finite_positive, Stage::integer_range, Stage::real_range, Stage::needs, Stage::text}) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (stage_of(rows[i]) == stage) QV_CHECK(check(rows, values, i));
        }
    }
    return {};
}

Status store(PyObject* self, const Property& property, FieldValue& value) {
    char* at = reinterpret_cast<char*>(self) + property.offset;
    switch (property.kind) {
    case FieldKind::text:
        if (!assign_text(*reinterpret_cast<OwnedText*>(at), value.text.data(), value.text.size())) {
            return fail(Error::memory());
        }
        break;
    case FieldKind::real: *reinterpret_cast<double*>(at) = value.real; break;
    case FieldKind::u32: *reinterpret_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(value.integer); break;
    case FieldKind::i32: *reinterpret_cast<std::int32_t*>(at) = static_cast<std::int32_t>(value.integer); break;
    case FieldKind::object: *reinterpret_cast<PyObject**>(at) = value.object.release(); break;
    case FieldKind::list: break;  // no value class has one
    }
    return {};
}

}  // namespace

PyObject* construct_fields(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& signature,
                           std::span<const Absent> absent, std::span<const FieldRow> rows,
                           std::span<const Property> properties) {
    return guarded([&]() -> Result<Ref> {
        std::vector<Ref> slots(rows.size());
        QV_CHECK(bind_tuple(signature, args, kwargs, slots));
        std::vector<FieldValue> values(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            PyObject* given = slots[i].get();
            // For fields marked when_omitted_or_none, passing None counts as omitting the
            // argument, so the default applies.
            if (given == Py_None && absent[i] == Absent::when_omitted_or_none) given = nullptr;
            // Conversion stops at the first argument that fails, in field order, before any check
            // runs.
            values[i] = QV_TRY(argument(rows[i].name, convert(rows[i], given)));
        }
        QV_CHECK(check_all(rows, values));

        // Allocation follows every check, so a refused call never creates an instance.
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return fail(Error::fetch());
        // A store fails only for text, when out of memory; the partly filled instance is then
        // released through its Ref.
        for (std::size_t i = 0; i < rows.size(); ++i) QV_CHECK(store(self.get(), properties[i], values[i]));
        return self;
    });
}

void release_fields(PyObject* self, std::span<const Property> properties) noexcept {
    for (const Property& property : properties) {
        char* at = reinterpret_cast<char*>(self) + property.offset;
        // Only text and object fields own anything; both are left empty afterwards, Py_CLEAR
        // nulling the pointer and release_text resetting the text.
        if (property.kind == FieldKind::text) release_text(*reinterpret_cast<OwnedText*>(at));
        if (property.kind == FieldKind::object) Py_CLEAR(*reinterpret_cast<PyObject**>(at));
    }
}

}  // namespace quorvane
