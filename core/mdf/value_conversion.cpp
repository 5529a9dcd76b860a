/*
 * Implements ValueConversion as an ops table plus an opaque data pointer, with three kinds: linear
 * (factor and offset), a privately owned value table, and a value table shared through a counted
 * reference. Copying asks the source's ops to copy its data, moving takes both pointers, and
 * destruction calls the ops' destroy. conversion_evaluate returns the input unchanged whenever ops
 * or data is missing, so a failed allocation degrades to the identity. The same file maps fixed
 * bus signal names to SignalRole values.
 */
#include <new>
#include <utility>

#include "core/mdf/channel_description.h"

namespace busrover {

namespace {

// Evaluates as x * factor + offset; for example, factor 0.5 and offset 10 turn x = 4 into 12.
struct LinearData {
    double factor;
    double offset;
};

using ValueTable = std::map<double, double>;

double linear_evaluate(const ValueConversion* c, double x) {
    const auto* d = static_cast<const LinearData*>(c->data);
    return x * d->factor + d->offset;
}

void linear_destroy(ValueConversion* c) {
    // The unique_ptr deletes the data at scope end. Clearing data keeps the destructor or a
    // move-assign from destroying it a second time.
    std::unique_ptr<LinearData> owned(static_cast<LinearData*>(c->data));
    c->data = nullptr;
}

bool linear_copy(const ValueConversion* source, ValueConversion* target) {
    // With nothrow new, a failed allocation leaves target->data null and returns false, and
    // operator= then falls back to the identity.
    target->data = new (std::nothrow) LinearData(*static_cast<const LinearData*>(source->data));
    return target->data != nullptr;
}

// Exact key match only: a value missing from the table passes through. With table {1: 10}, x = 1
// gives 10 and x = 2 gives 2.
double table_evaluate(const ValueConversion* c, double x) {
    const auto* table = static_cast<const ValueTable*>(c->data);
    const auto it = table->find(x);
    return it == table->end() ? x : it->second;
}

void table_destroy(ValueConversion* c) {
    std::unique_ptr<ValueTable> owned(static_cast<ValueTable*>(c->data));
    c->data = nullptr;
}

bool table_copy(const ValueConversion* source, ValueConversion* target) {
    try {
        // Copying the map's nodes can throw bad_alloc. Catching it turns that into a false return
        // instead of an exception.
        target->data = std::make_unique<ValueTable>(*static_cast<const ValueTable*>(source->data)).release();
    } catch (const std::bad_alloc&) {
        target->data = nullptr;
    }
    return target->data != nullptr;
}

// A value table shared by every copy: the data is a counted reference to the
// map, so copying a description costs no copy of the table.
using SharedTable = std::shared_ptr<const ValueTable>;

double shared_table_evaluate(const ValueConversion* c, double x) {
    // data points to a heap-held shared_ptr, so it takes two dereferences to reach the map.
    const ValueTable& table = **static_cast<const SharedTable*>(c->data);
    const auto it = table.find(x);
    return it == table.end() ? x : it->second;
}

void shared_table_destroy(ValueConversion* c) {
    std::unique_ptr<SharedTable> owned(static_cast<SharedTable*>(c->data));
    c->data = nullptr;
}

bool shared_table_copy(const ValueConversion* source, ValueConversion* target) {
    // The copy allocates a new holder, which adds one reference to the same map; the map itself is
    // not copied.
    target->data = new (std::nothrow) SharedTable(*static_cast<const SharedTable*>(source->data));
    return target->data != nullptr;
}

// These ops tables live for the whole program, so every copy can hold the same ops pointer.
constexpr ValueConversionOps kLinearOps{linear_evaluate, linear_destroy, linear_copy};
constexpr ValueConversionOps kTableOps{table_evaluate, table_destroy, table_copy};
constexpr ValueConversionOps kSharedTableOps{shared_table_evaluate, shared_table_destroy, shared_table_copy};

}  // namespace

// Delegates to copy assignment, which builds the copy in a separate object first.
ValueConversion::ValueConversion(const ValueConversion& other) { *this = other; }

ValueConversion& ValueConversion::operator=(const ValueConversion& other) {
    if (this == &other) return *this;
    // Building into fresh and then move-assigning it destroys this object's old data exactly once.
    // It also leaves the identity when the copy fails.
    ValueConversion fresh;
    // ops is set only after copy succeeds, so fresh never calls destroy on data it does not own.
    if (other.ops && other.data && other.ops->copy && other.ops->copy(&other, &fresh)) {
        fresh.ops = other.ops;
    }
    // A copy that cannot be made leaves the identity rather than sharing data.
    *this = std::move(fresh);
    return *this;
}

ValueConversion::ValueConversion(ValueConversion&& other) noexcept
    : ops(std::exchange(other.ops, nullptr)), data(std::exchange(other.data, nullptr)) {}

ValueConversion& ValueConversion::operator=(ValueConversion&& other) noexcept {
    if (this != &other) {
        // The old data is released before taking the other's pointers. The source is left null, so
        // its destructor does nothing.
        if (ops && ops->destroy && data) ops->destroy(this);
        ops = std::exchange(other.ops, nullptr);
        data = std::exchange(other.data, nullptr);
    }
    return *this;
}

ValueConversion::~ValueConversion() {
    if (ops && ops->destroy && data) ops->destroy(this);
}

ValueConversion make_identity_conversion() { return ValueConversion{}; }

ValueConversion make_linear_conversion(double factor, double offset) {
    ValueConversion c;
    // If allocation fails, ops stays null and the result evaluates as the identity.
    c.data = new (std::nothrow) LinearData{factor, offset};
    if (c.data) c.ops = &kLinearOps;
    return c;
}

ValueConversion make_value_table_conversion(std::map<double, double> table) {
    ValueConversion c;
    c.data = new (std::nothrow) ValueTable(std::move(table));
    if (c.data) c.ops = &kTableOps;
    return c;
}

ValueConversion make_shared_value_table_conversion(std::shared_ptr<const std::map<double, double>> table) {
    ValueConversion c;
    // A null table yields the identity.
    if (!table) return c;
    c.data = new (std::nothrow) SharedTable(std::move(table));
    if (c.data) c.ops = &kSharedTableOps;
    return c;
}

double conversion_evaluate(const ValueConversion* c, double value) {
    // When any piece is missing, the value is returned unchanged.
    if (!c || !c->ops || !c->ops->evaluate || !c->data) return value;
    return c->ops->evaluate(c, value);
}

SignalRole signal_role_for_name(std::string_view name) {
    struct Entry {
        std::string_view name;
        SignalRole role;
    };
    // Names match exactly and are case sensitive. The first matching entry wins.
    static constexpr Entry kTable[] = {
        {"CAN_DataFrame.BRS", SignalRole::CanBrs},
        {"CAN_DataFrame.BusChannel", SignalRole::BusChannel},
        {"CAN_RemoteFrame.BusChannel", SignalRole::BusChannel},
        {"CAN_ErrorFrame.BusChannel", SignalRole::BusChannel},
        {"CAN_DataFrame.DataBytes", SignalRole::CanDataBytes},
        {"CAN_DataFrame.DataLength", SignalRole::CanDataLength},
        {"CAN_RemoteFrame.DataLength", SignalRole::CanDataLength},
        {"CAN_DataFrame.Dir", SignalRole::CanDir},
        {"CAN_RemoteFrame.Dir", SignalRole::CanDir},
        {"CAN_DataFrame.DLC", SignalRole::CanDlc},
        {"CAN_RemoteFrame.DLC", SignalRole::CanDlc},
        {"CAN_DataFrame.EDL", SignalRole::CanEdl},
        {"CAN_ErrorFrame.ErrorType", SignalRole::CanErrorType},
        // Loggers also give an error frame the fields of the frame it hit.
        {"CAN_ErrorFrame.BRS", SignalRole::CanBrs},
        {"CAN_ErrorFrame.DataBytes", SignalRole::CanDataBytes},
        {"CAN_ErrorFrame.DataLength", SignalRole::CanDataLength},
        {"CAN_ErrorFrame.Dir", SignalRole::CanDir},
        {"CAN_ErrorFrame.DLC", SignalRole::CanDlc},
        {"CAN_ErrorFrame.EDL", SignalRole::CanEdl},
        {"CAN_ErrorFrame.ESI", SignalRole::CanEsi},
        {"CAN_ErrorFrame.ID", SignalRole::CanId},
        {"CAN_ErrorFrame.IDE", SignalRole::CanIde},
        {"CAN_DataFrame.ESI", SignalRole::CanEsi},
        {"CAN_DataFrame.ID", SignalRole::CanId},
        {"CAN_RemoteFrame.ID", SignalRole::CanId},
        {"CAN_DataFrame.IDE", SignalRole::CanIde},
        {"CAN_RemoteFrame.IDE", SignalRole::CanIde},
        {"LIN_Frame.BusChannel", SignalRole::LinBusChannel},
        {"LIN_Frame.DataBytes", SignalRole::LinDataBytes},
        {"LIN_Frame.DataLength", SignalRole::LinDataLength},
        {"LIN_Frame.Dir", SignalRole::LinDir},
        {"LIN_Frame.ID", SignalRole::LinId},
        {"LIN_Frame.ReceivedDataByteCount", SignalRole::LinReceivedDataByteCount},
        {"Timestamp", SignalRole::Timestamp},
    };
    for (const Entry& e : kTable)
        if (e.name == name) return e.role;
    // Any name not in the table, including the empty one, has no role.
    return SignalRole::None;
}

}  // namespace busrover
