/*
 * Walks a parsed actl tree, turning expressions into json2 objects and statements into appended
 * text. The public functions at the end lead into two recursive dispatchers: evaluate picks a
 * helper by expression kind, and execute picks one by statement kind and gets its values from
 * evaluate. State shared by a rendering, namely the step budget, the scratch text and the spare
 * argument arrays, lives in the context and changes even through its const reference. The scope is
 * passed down unchanged, and a for loop builds its own copy to bind its variable. Failures leave
 * as exceptions, so text appended before one stays in the output.
 */
#include "krel_actl_eval.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "krel_formatter.h"
#include "krel_json2_writer.h"

namespace krel::actl {

namespace {

using json2::object;

// Values are passed around by reference wherever they already exist (the root, a variable, a constant of
// the tree, or a member of one of those), so reading into a large root value costs no copy. A function
// that computes a value stores it in the `storage` its caller provides and returns that; whatever it
// returns lives at least as long as `storage`.

const object& null_value() {
    // One shared null that outlives any caller's storage, so it can be returned by reference. It
    // must not be moved from or written to, since other results may refer to it at the same time.
    static const object value;
    return value;
}

// The evaluator recurses once per nested node and statement; every piece of it stays out of line
// (gnu::noinline) so that a level of that recursion costs only the frames it runs through, and failures
// are raised out of line so that no message is built in those frames.
[[noreturn, gnu::noinline]] void fail(const char* message, const position& where) {
    raise_runtime_error(string(message), where);
}

// The position comes first here and last in the overload above, which keeps the two apart: that
// one takes its message as it stands, this one fills each %{} from the arguments.
template <class... Args>
[[noreturn, gnu::noinline]] void fail(const position& where, const char* format, const Args&... args) {
    raise_runtime_error(string::format(format, args...), where);
}

// Every statement, expression node and loop pass costs one step of the rendering's budget.
void step(const evaluation_context& context, const position& where) {
    // The counter drops before the test, so a budget of 3 lets three steps through (2, 1, 0 left)
    // and fails on the fourth. Printing 1 + 2 costs four: the print statement, the binary node and
    // its two constants.
    if (--context.steps_left < 0)
        fail(where, "Template evaluation exceeds %{} steps", context.limits.max_steps);
}

// The returned reference is either `storage` itself or an object outside it, never a part of it.
// Callers depend on this: comparing the address with their own temporary tells them whether the
// value may be moved from or has to be copied.
const object& evaluate(const evaluation_context& context, const variables& scope, const expression& node,
                       object& storage);

// A value found inside the caller's temporary `own` is moved to `storage`, since `own` is about to go.
const object& settle(const object& found, bool inside_own, object& storage) {
    if (!inside_own)
        return found;
    // Casting const away is sound because `found` lies within the caller's own non-const
    // temporary. Without the move the caller would return a reference into a local that is
    // destroyed on return.
    storage = std::move(const_cast<object&>(found));
    return storage;
}

// Bools and numeric-looking strings are not numbers here; there is no implicit conversion from
// them.
bool is_number(const object& value) noexcept {
    return value.is_int() || value.is_double();
}

// Requires is_number(value). An int beyond 2^53 in magnitude may round, so mixed int and double
// operations can lose its low digits.
double as_double(const object& value) noexcept {
    return value.is_int() ? static_cast<double>(value.get<object::int_tag>())
                          : value.get<object::double_tag>();
}

// Requires is_int(); callers test the type first.
std::int64_t int_of(const object& value) noexcept {
    return value.get<object::int_tag>();
}

// Evaluates the target, then the index, and looks the member or element up by the pair of types.
// The nullable form turns a null target, a missing key, an index out of range and a mismatch of
// types into null, but errors raised while evaluating the target or the index still pass through.
[[gnu::noinline]] const object& evaluate_index_access(const evaluation_context& context,
                                                      const variables& scope, const expression& node,
                                                      object& storage) {
    object own;
    const object& target = evaluate(context, scope, *node.operand, own);
    const bool temporary = &target == &own;
    // This test comes before the index is evaluated, so an index expression that would fail or
    // cost steps is not run on a null target.
    if (node.nullable && target.is_null())
        return null_value();
    object index_own;
    const object& index = evaluate(context, scope, *node.index, index_own);

    if (target.is_dict() && index.is_string()) {
        const stable_array<char>& key = index.get<object::string_tag>();
        if (const object* member = target.get<object::dict_tag>().find(key.view()))
            return settle(*member, temporary, storage);
        if (node.nullable)
            return null_value();
        fail(node.index->where, "Dictionary has no member with key '%{}'", key.view());
    }
    if (target.is_array() && index.is_int()) {
        const array<object>& elements = target.get<object::array_tag>();
        const std::int64_t count = elements.size();
        std::int64_t i = int_of(index);
        // For three elements the accepted range is -3..2: index -1 becomes 2, the last element,
        // while 3 and -4 are out of range. Checking before adding the count means one addition is
        // enough to land in 0..2.
        if (i >= -count && i < count) {
            if (i < 0)
                i += count;
            return settle(elements[static_cast<std::int32_t>(i)], temporary, storage);
        }
        if (node.nullable)
            return null_value();
        fail(node.index->where, "Array index %{} out of bounds 0..[%{}]", int_of(index), count);
    }
    // Reaching this point means the types of target and index do not fit together; the tests below
    // choose the message and blame the index if the target is a container, otherwise the target.
    if (node.nullable)
        return null_value();
    if (target.is_dict())
        fail("Member access requires string key for dictionary", node.index->where);
    if (target.is_array())
        fail("Member access requires integer index for array", node.index->where);
    fail("Member access requires dictionary or array operand", node.operand->where);
}

// An optional slice bound: evaluated when written, and then required to be an int.
const object* evaluate_bound(const evaluation_context& context, const variables& scope,
                             const auto_ptr<expression>& bound, object& own, const char* message) {
    if (!bound)
        return nullptr;
    // The returned pointer may point into `own`, so the caller has to keep that object alive for
    // as long as it uses the bound.
    const object& value = evaluate(context, scope, *bound, own);
    if (!value.is_int())
        fail(message, bound->where);
    return &value;
}

// Builds a new array from the chosen elements, or reads one dictionary member when the only bound
// is a string. The type of the target is checked before stop and step are evaluated, so a wrong
// target is reported ahead of any error in those two.
[[gnu::noinline]] const object& evaluate_slice_access(const evaluation_context& context,
                                                      const variables& scope, const expression& node,
                                                      object& storage) {
    object own;
    const object& target = evaluate(context, scope, *node.operand, own);
    const bool temporary = &target == &own;
    if (node.nullable && target.is_null())
        return null_value();
    object start_own;
    // Start is evaluated without a type check because a string is still allowed here; the
    // requirement for an int follows once the dictionary form is ruled out.
    const object* start = node.start ? &evaluate(context, scope, *node.start, start_own) : nullptr;

    // A lone string bound reads a dictionary member, absent members giving null in either form.
    if (start && !node.stop && !node.step && start->is_string()) {
        if (!target.is_dict()) {
            if (node.nullable)
                return null_value();
            fail("Named index access requires dictionary operand", node.where);
        }
        if (const object* member =
                target.get<object::dict_tag>().find(start->get<object::string_tag>().view()))
            return settle(*member, temporary, storage);
        return null_value();
    }
    if (!target.is_array()) {
        if (node.nullable)
            return null_value();
        fail("Slice access requires array operand", node.where);
    }
    if (start && !start->is_int())
        fail("Slice start index must be an integer", node.start->where);
    object stop_own;
    const object* stop =
        evaluate_bound(context, scope, node.stop, stop_own, "Slice end index must be an integer");
    object step_own;
    const object* step =
        evaluate_bound(context, scope, node.step, step_own, "Slice step index must be an integer");
    // A missing step means 1. Zero is refused because the walks below would not advance.
    const std::int64_t stride = step ? int_of(*step) : 1;
    if (stride == 0)
        fail("Slice step cannot be zero", node.step->where);

    // Const is cast away only so that `take` can move elements out of a temporary target. If the
    // target belongs to the root, a variable or a constant, `take` copies, as moving would empty a
    // value that later expressions still read.
    array<object>& elements = const_cast<array<object>&>(target.get<object::array_tag>());
    const std::int64_t count = elements.size();
    // Written negative bounds count from the end once; then every bound is clamped to the walkable range,
    // so no index arithmetic below can leave it (or overflow, whatever the step).
    auto bound = [count](const object* written, std::int64_t fallback, std::int64_t low, std::int64_t high) {
        std::int64_t value = fallback;
        if (written) {
            value = int_of(*written);
            // Only a written bound is shifted, so the fallback -1 of a backward walk keeps meaning
            // "before the first element". With five elements a written stop of -1 becomes 4, and a
            // backward slice from the default start 4 to that stop is empty.
            if (value < 0)
                value += count;
        }
        return std::clamp(value, low, high);
    };
    array<object> taken;
    auto take = [&](std::int64_t i) {
        object& element = elements[static_cast<std::int32_t>(i)];
        if (temporary)
            taken.push_back(std::move(element));
        else
            taken.push_back(element);
    };
    if (stride > 0) {
        // With five elements, start -2 becomes 3 and a missing stop becomes 5, taking indexes 3
        // and 4. A start of -9 becomes -4 and is clamped to 0.
        const std::int64_t first = bound(start, 0, 0, count);
        const std::int64_t last = bound(stop, count, 0, count);
        for (std::int64_t i = first; i < last; i += stride) {
            take(i);
            // Stops before adding a stride that would reach or pass `last`, since a huge stride
            // could overflow i. With five elements and step 2 the walk takes 0, 2 and 4, then ends
            // as 2 >= 5 - 4.
            if (stride >= last - i)
                break;
        }
    } else {
        // Backward bounds range from -1 to count - 1, because `last` is exclusive and index 0 must
        // be reachable. Five elements with step -2 give 4, 2 and 0, and the walk ends as -2 <= -1
        // - 0. For an empty array both bounds are -1 and nothing is taken.
        const std::int64_t first = bound(start, count - 1, -1, count - 1);
        const std::int64_t last = bound(stop, -1, -1, count - 1);
        for (std::int64_t i = first; i > last; i += stride) {
            take(i);
            if (stride <= last - i)
                break;
        }
    }
    storage = object(std::move(taken));
    return storage;
}

// One routine serves both operators: `is_and` is also the left value that leaves the decision to
// the right operand. For "&&" a left true goes on, for "||" a left false does.
[[gnu::noinline]] const object& evaluate_logical(const evaluation_context& context, const variables& scope,
                                                 const expression& node, object& storage, bool is_and) {
    const char* message = is_and ? "Logical AND operator requires boolean operands"
                                 : "Logical OR operator requires boolean operands";
    object own;
    const object& left = evaluate(context, scope, *node.left, own);
    if (!left.is_bool())
        fail(message, node.left->where);
    // "&&" stops at false, "||" at true; either way the left value is the result.
    if (left.get<object::bool_tag>() != is_and) {
        // The result is written as a fresh bool because `left` may refer to `own`, which ends with
        // this function. When the left value differs from `is_and` it equals !is_and.
        storage = object(!is_and);
        return storage;
    }
    // The right operand can go straight into `storage`, as the left value is no longer needed and
    // the right one alone is now the result. A right operand skipped above is not type-checked
    // either.
    const object& right = evaluate(context, scope, *node.right, storage);
    if (!right.is_bool())
        fail(message, node.right->where);
    return right;
}

// Two ints are compared exactly; a pair with a double is compared as doubles, so 9007199254740993
// is not greater than 9007199254740992.0, the int having rounded down. The caller passes only the
// four ordering operators, which makes each default branch the greater_equal case.
[[gnu::noinline]] void compare_values(const expression& node, const object& left, const object& right,
                                      object& storage) {
    bool holds = false;
    if (left.is_int() && right.is_int()) {
        const std::int64_t a = int_of(left);
        const std::int64_t b = int_of(right);
        switch (node.op) {
        case binary_operator::less:
            holds = a < b;
            break;
        case binary_operator::less_equal:
            holds = a <= b;
            break;
        case binary_operator::greater:
            holds = a > b;
            break;
        default:
            holds = a >= b;
            break;
        }
    } else if (is_number(left) && is_number(right)) {
        const double a = as_double(left);
        const double b = as_double(right);
        switch (node.op) {
        case binary_operator::less:
            holds = a < b;
            break;
        case binary_operator::less_equal:
            holds = a <= b;
            break;
        case binary_operator::greater:
            holds = a > b;
            break;
        default:
            holds = a >= b;
            break;
        }
    } else {
        // The position blames the operand that is not a number; if neither is one, it is that of
        // the whole comparison.
        const position& where = is_number(left)    ? node.right->where
                                : is_number(right) ? node.left->where
                                                   : node.where;
        fail("Comparison operator requires numeric operands", where);
    }
    storage = object(holds);
}

// The result type follows the operands: 1 + 2 is the int 3, 1 + 2.5 the double 3.5, two strings or
// two arrays are joined left first. A string and a number do not mix.
[[gnu::noinline]] void add_values(const expression& node, const object& left, const object& right,
                                  object& storage) {
    if (left.is_int() && right.is_int()) {
        std::int64_t sum = 0;
        // The builtin reports overflow through its return value, whereas a plain signed addition
        // that overflows is undefined behaviour in C++. The double branch has no such check.
        if (__builtin_add_overflow(int_of(left), int_of(right), &sum))
            fail("Integer overflow in addition", node.where);
        storage = object(sum);
    } else if (is_number(left) && is_number(right)) {
        storage = object(as_double(left) + as_double(right));
    } else if (left.is_string() && right.is_string()) {
        string joined;
        joined.append(left.get<object::string_tag>().view());
        joined.append(right.get<object::string_tag>().view());
        storage = object(stable_array<char>(std::move(joined)));
    } else if (left.is_array() && right.is_array()) {
        const array<object>& a = left.get<object::array_tag>();
        const array<object>& b = right.get<object::array_tag>();
        array<object> joined;
        // Reserving the full size first keeps the two appends from growing the array step by step.
        // Both operands are copied, since they may belong to the root or a variable.
        joined.reserve(a.size() + b.size());
        joined.append(a.view());
        joined.append(b.view());
        storage = object(std::move(joined));
    } else {
        fail("Addition operator requires numeric or string operands", node.where);
    }
}

[[gnu::noinline]] void subtract_values(const expression& node, const object& left, const object& right,
                                       object& storage) {
    if (left.is_int() && right.is_int()) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(int_of(left), int_of(right), &difference))
            fail("Integer overflow in subtraction", node.where);
        storage = object(difference);
    } else if (is_number(left) && is_number(right)) {
        storage = object(as_double(left) - as_double(right));
    } else {
        fail("Subtraction operator requires numeric operands", node.where);
    }
}

[[gnu::noinline]] void multiply_values(const expression& node, const object& left, const object& right,
                                       object& storage) {
    if (left.is_int() && right.is_int()) {
        std::int64_t product = 0;
        if (__builtin_mul_overflow(int_of(left), int_of(right), &product))
            fail("Integer overflow in multiplication", node.where);
        storage = object(product);
    } else if (is_number(left) && is_number(right)) {
        storage = object(as_double(left) * as_double(right));
    } else {
        fail("Multiplication operator requires numeric operands", node.where);
    }
}

// Int division truncates toward zero, so 7 / 2 gives 3 and -7 / 2 gives -3; a single double
// operand makes it 7 / 2.0 = 3.5.
[[gnu::noinline]] void divide_values(const expression& node, const object& left, const object& right,
                                     object& storage) {
    if (left.is_int() && right.is_int()) {
        const std::int64_t a = int_of(left);
        const std::int64_t b = int_of(right);
        if (b == 0)
            fail("Division by zero", node.where);
        // The one quotient of two 64-bit ints that does not fit in one.
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
            fail("Integer overflow in division", node.where);
        storage = object(a / b);
    } else if (is_number(left) && is_number(right)) {
        const double divisor = as_double(right);
        // Negative zero compares equal to 0.0 and is refused too, so the infinities and NaN that
        // IEEE division by zero gives do not arise here.
        if (divisor == 0.0)
            fail("Division by zero", node.where);
        storage = object(as_double(left) / divisor);
    } else {
        fail("Division operator requires numeric operands", node.where);
    }
}

[[gnu::noinline]] void modulo_values(const expression& node, const object& left, const object& right,
                                     object& storage) {
    if (!left.is_int() || !right.is_int())
        fail("Modulo operator requires integer operands", node.where);
    const std::int64_t a = int_of(left);
    const std::int64_t b = int_of(right);
    if (b == 0)
        fail("Modulo by zero", node.where);
    // The hardware traps on this remainder as it does on the quotient it comes with.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
        fail("Integer overflow in modulo", node.where);
    // The remainder takes the sign of the left operand: -7 % 3 is -1 and 7 % -3 is 1.
    storage = object(a % b);
}

// Operators that may skip their right operand are handled in the first switch; the rest evaluate
// both sides and let a helper write the result into `storage`.
[[gnu::noinline]] const object& evaluate_binary(const evaluation_context& context, const variables& scope,
                                                const expression& node, object& storage) {
    switch (node.op) {
    case binary_operator::coalesce: {
        // Both sides may use the same `storage`: the right one is evaluated only after the left
        // turned out null and is no longer needed. Only null triggers the fallback, so false, 0
        // and an empty string are kept.
        const object& left = evaluate(context, scope, *node.left, storage);
        if (!left.is_null())
            return left;
        return evaluate(context, scope, *node.right, storage);
    }
    case binary_operator::logical_and:
        return evaluate_logical(context, scope, node, storage, true);
    case binary_operator::logical_or:
        return evaluate_logical(context, scope, node, storage, false);
    default:
        break;
    }
    // Each operand gets its own temporary. Using `storage` for one of them would let the second
    // evaluation or the result overwrite a value still being read.
    object left_own;
    const object& left = evaluate(context, scope, *node.left, left_own);
    object right_own;
    const object& right = evaluate(context, scope, *node.right, right_own);
    switch (node.op) {
    case binary_operator::equal:
        storage = object(left == right);
        break;
    case binary_operator::not_equal:
        storage = object(!(left == right));
        break;
    case binary_operator::less:
    case binary_operator::less_equal:
    case binary_operator::greater:
    case binary_operator::greater_equal:
        compare_values(node, left, right, storage);
        break;
    case binary_operator::add:
        add_values(node, left, right, storage);
        break;
    case binary_operator::subtract:
        subtract_values(node, left, right, storage);
        break;
    case binary_operator::multiply:
        multiply_values(node, left, right, storage);
        break;
    case binary_operator::divide:
        divide_values(node, left, right, storage);
        break;
    case binary_operator::modulo:
        modulo_values(node, left, right, storage);
        break;
    default:
        storage.reset();
        break;
    }
    return storage;
}

// A filter call's argument array, lent from the context's spares and given back, emptied, when the call
// ends: a rendering then allocates one array per depth of nested calls instead of one per call.
class lent_arguments {
public:
    explicit lent_arguments(const evaluation_context& context) : _context(context) {
        if (!context.spare_arguments.empty()) {
            // Swapping puts this object's empty array into the list's last slot, so the pop that
            // follows destroys that one and the allocated buffer is kept.
            _values.swap(context.spare_arguments.back());
            context.spare_arguments.pop_back();
        }
    }
    lent_arguments(const lent_arguments&) = delete;
    lent_arguments& operator=(const lent_arguments&) = delete;
    ~lent_arguments() {
        // Clearing releases the argument values now and keeps the capacity; the next borrower also
        // relies on getting an empty array, as it appends.
        _values.clear();
        if (_values.capacity() == 0)
            return;
        // A destructor is noexcept by default, so an exception leaving it would end the program,
        // also when it runs while a failed filter call is unwinding.
        try {
            _context.spare_arguments.push_back(std::move(_values));
        } catch (...) {
            // Out of memory for the spare list: the array is simply freed.
        }
    }

    array<object>& values() noexcept { return _values; }

private:
    const evaluation_context& _context;
    array<object> _values;
};

const array<object>& no_arguments() noexcept {
    static const array<object> none;
    return none;
}

// Appends the values left to right. A nested call in an argument borrows another array, because
// this one has already left the spare list.
void evaluate_arguments(const evaluation_context& context, const variables& scope, const expression& node,
                        array<object>& arguments) {
    arguments.reserve(node.arguments.size());
    for (const expression* argument : node.arguments) {
        object own;
        const object& value = evaluate(context, scope, *argument, own);
        // A computed value sits in `own` and is moved; anything else belongs to the root, the
        // scope or the tree and is copied.
        if (&value == &own)
            arguments.push_back(std::move(own));
        else
            arguments.push_back(value);
    }
}

[[gnu::noinline]] void invoke_filter(const filter_function& filter, const expression& node,
                                     const object& input, const array<object>& arguments, object& result) {
    try {
        // The result is assigned only after the filter has returned, so a throwing filter leaves
        // it as it was. Other exception types are not caught here.
        result = filter(input, arguments);
    } catch (const filter_exception& e) {
        fail(node.where, "Evaluation failed for filter: '%{}', because: '%{}'", node.name.view(),
             e.to_string());
    }
}

// An overlay entry hides a filter of the same name in the general table. The returned reference
// points at the table's entry, which has to stay in place during the call.
const filter_function& lookup_filter(const evaluation_context& context, const expression& node) {
    const filter_function* filter = context.overlay ? find_filter(*context.overlay, node.name.view()) : nullptr;
    if (!filter)
        filter = find_filter(context.filters, node.name.view());
    if (!filter)
        fail(node.where, "Unknown filter '%{}'", node.name.view());
    return *filter;
}

[[gnu::noinline]] void filter_call_into(const evaluation_context& context, const variables& scope,
                                        const expression& node, object& result) {
    object own;
    // The target goes into `own` rather than `result`, so the filter's input is not the object its
    // result is assigned to.
    const object& target = evaluate(context, scope, *node.operand, own);
    if (node.nullable && target.is_null()) {
        // Clears whatever the caller's object held before. As this precedes the lookup, a nullable
        // call on null does not report an unknown filter name.
        result.reset();
        return;
    }
    // The name is resolved before the arguments are evaluated, so an unknown filter fails without
    // spending steps on them.
    const filter_function& filter = lookup_filter(context, node);
    if (node.arguments.empty()) {
        invoke_filter(filter, node, target, no_arguments(), result);
        return;
    }
    lent_arguments arguments(context);
    evaluate_arguments(context, scope, node, arguments.values());
    invoke_filter(filter, node, target, arguments.values(), result);
}

// Shares the filter tables with the target form, and passes null as the input because there is no
// target.
[[gnu::noinline]] void function_call_into(const evaluation_context& context, const variables& scope,
                                          const expression& node, object& result) {
    const filter_function& filter = lookup_filter(context, node);
    if (node.arguments.empty()) {
        invoke_filter(filter, node, null_value(), no_arguments(), result);
        return;
    }
    lent_arguments arguments(context);
    evaluate_arguments(context, scope, node, arguments.values());
    invoke_filter(filter, node, null_value(), arguments.values(), result);
}

// Charges one step, then dispatches. Constants, the root and variables are returned by reference
// and leave `storage` untouched; the other kinds may fill it.
const object& evaluate(const evaluation_context& context, const variables& scope, const expression& node,
                       object& storage) {
    step(context, node.where);
    switch (node.kind) {
    case expression_kind::constant:
        return node.value;
    case expression_kind::root:
        return context.root;
    case expression_kind::variable:
        if (const object* value = scope.find(node.name.view()))
            return *value;
        fail(node.where, "Undefined variable '%{}'", node.name.view());
    case expression_kind::filter_call:
        filter_call_into(context, scope, node, storage);
        return storage;
    case expression_kind::function_call:
        function_call_into(context, scope, node, storage);
        return storage;
    case expression_kind::index_access:
        return evaluate_index_access(context, scope, node, storage);
    case expression_kind::slice_access:
        return evaluate_slice_access(context, scope, node, storage);
    case expression_kind::binary:
        return evaluate_binary(context, scope, node, storage);
    }
    return null_value();
}

const json2::format_options& print_options() {
    static const json2::format_options options;
    return options;
}

void execute(const evaluation_context& context, string& output, const variables& scope,
             const statement& node);

// Evaluates the expression, views its text and appends that text in one go, so a failure in either
// the evaluation or the size check adds nothing to the output.
[[gnu::noinline]] void execute_print(const evaluation_context& context, string& output,
                                     const variables& scope, const statement& node) {
    object own;
    const object& value = evaluate(context, scope, *node.expr, own);
    if (value.is_null())
        return;
    // The bound is checked before the text joins the output, so a runaway loop stops at the bound rather
    // than at the first allocation the output's growth cannot get.
    array_const_ref<char> text;
    if (value.is_string()) {
        text = value.get<object::string_tag>().view();
    } else {
        // The scratch buffer is shared by the whole rendering. It is filled after the evaluation
        // has ended and appended before the next statement runs, so no other print can overwrite
        // it in between.
        context.scratch.clear();
        json2::format(context.scratch, value, print_options());
        text = context.scratch.view();
    }
    // With a limit of 10 and 8 bytes held, a 2-byte text fits and a 3-byte text fails, leaving the
    // output at 8. Subtracting from the limit avoids a sum of the two sizes that could overflow.
    if (text.size() > context.limits.max_output_bytes - output.size())
        fail(node.where, "Output limit exceeded: more than %{} bytes", context.limits.max_output_bytes);
    output.append(text);
}

[[gnu::noinline]] void execute_if(const evaluation_context& context, string& output, const variables& scope,
                                  const statement& node) {
    // An elif chain is walked here rather than by recursion, so its length costs no stack.
    for (const statement* branch = &node;;) {
        // Declared inside the loop, so each condition's temporary is released before the next
        // branch is tested.
        object own;
        const object& condition = evaluate(context, scope, *branch->expr, own);
        if (!condition.is_bool())
            fail("If condition must evaluate to a boolean value", branch->expr->where);
        if (condition.get<object::bool_tag>()) {
            execute(context, output, scope, *branch->then_block);
            return;
        }
        const statement* otherwise = branch->else_branch.get();
        if (!otherwise)
            return;
        // Anything but another if is the final else and is run as it is. An elif handled by this
        // loop does not pass through execute, so it costs the steps of its condition but none for
        // itself.
        if (otherwise->kind != statement_kind::if_) {
            execute(context, output, scope, *otherwise);
            return;
        }
        branch = otherwise;
    }
}

// `own` holds a computed sequence until the loop ends, and the elements are read from it by
// reference. An existing variable of the same name is overwritten in the copied scope only, so the
// outer binding is intact afterwards.
[[gnu::noinline]] void execute_for(const evaluation_context& context, string& output, const variables& scope,
                                   const statement& node) {
    object own;
    const object& sequence = evaluate(context, scope, *node.expr, own);
    if (!sequence.is_array())
        fail("For loop iterable must evaluate to an array", node.expr->where);
    const array<object>& elements = sequence.get<object::array_tag>();
    // Leaves before the scope is copied, which would be wasted work for an empty array.
    if (elements.empty())
        return;
    // One copy of the scope serves every pass: the body cannot change it, so rebinding the loop variable
    // is all a pass needs.
    variables inner = scope;
    // Looked up once and reused by every pass. The reference stays valid because nothing is
    // inserted into `inner` afterwards: the body gets it as const, and a nested loop extends its
    // own copy.
    object& bound = inner[node.variable.view()];
    for (const object& element : elements) {
        // Charged per pass on top of the body's own steps, so even a loop over an empty block uses
        // up the budget.
        step(context, node.where);
        bound = element;
        execute(context, output, inner, *node.body);
    }
}

// Charges a step for each statement, blocks included, and then runs it. Nested blocks, branches
// and loop bodies come back here, so the stack depth follows the nesting of the template.
void execute(const evaluation_context& context, string& output, const variables& scope,
             const statement& node) {
    step(context, node.where);
    switch (node.kind) {
    case statement_kind::block:
        for (const statement* child : node.statements)
            execute(context, output, scope, *child);
        break;
    case statement_kind::print:
        execute_print(context, output, scope, node);
        break;
    case statement_kind::if_:
        execute_if(context, output, scope, node);
        break;
    case statement_kind::for_:
        execute_for(context, output, scope, node);
        break;
    }
}

} // namespace

void evaluate_expression(const evaluation_context& context, object& result, const variables& scope,
                         const expression& node) {
    // `result` doubles as the storage, so a computed value is already in place. A value found
    // elsewhere, such as a variable or a part of the root, is copied and its owner keeps it.
    const object& value = evaluate(context, scope, node, result);
    if (&value != &result)
        result = value;
}

void execute_statement(const evaluation_context& context, string& output, const variables& scope,
                       const statement& node) {
    execute(context, output, scope, node);
}

// Goes straight to the call without passing through evaluate, so the call node itself is not
// charged a step, while its operand and arguments are. The node's kind is not checked here; it
// must be a filter_call, as the operand is dereferenced.
void call_filter(const evaluation_context& context, object& result, const variables& scope,
                 const expression& node) {
    filter_call_into(context, scope, node, result);
}

// Like call_filter, this charges no step for the node itself; it reads only the name and the
// arguments, not an operand.
void call_function(const evaluation_context& context, object& result, const variables& scope,
                   const expression& node) {
    function_call_into(context, scope, node, result);
}

} // namespace krel::actl
