// The values that flow on streams, and their types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kvo/core/Exception.hpp"
#include "kvo/core/Rational.hpp"
#include "kvo/image/Mat.hpp"
#include "kvo/image/Rect.hpp"

namespace kvo {

// The kinds of value a stream carries; the order matches Variant's alternatives.
enum class VariantType : int {
    Text = 0,
    IntList,
    FloatList,
    TextList,
    BoolList,
    RectList,
    Image,
    ImageList,
    Timestamp,
    // One float list per item, such as the feature vectors of several faces.
    FloatListList,
};

const char* toString(VariantType type);

// One value on a stream. Streams share values between readers, so the engine
// hands them out as shared pointers to const.
class Variant {
public:
    using Storage = std::variant<std::string, std::vector<std::int32_t>, std::vector<float>, std::vector<std::string>,
                                 std::vector<bool>, std::vector<Rect<float>>, Mat, std::vector<Mat>, Rational,
                                 std::vector<std::vector<float>>>;

    template <class T>
    requires std::is_constructible_v<Storage, T&&>
    explicit Variant(T&& value) : value_(std::forward<T>(value)) {}
    virtual ~Variant() = default;

    VariantType type() const { return static_cast<VariantType>(value_.index()); }

    // The value as T; throws kvo::Exception when it holds another type.
    template <class T>
    const T& get() const {
        if (const T* value = std::get_if<T>(&value_)) return *value;
        throwWrongType(typeOf<T>());
    }

    // The VariantType that holds a T.
    template <class T>
    static constexpr VariantType typeOf() {
        return static_cast<VariantType>(indexOf<T>(std::make_index_sequence<std::variant_size_v<Storage>>{}));
    }

private:
    template <class T, std::size_t... I>
    static constexpr std::size_t indexOf(std::index_sequence<I...>) {
        std::size_t index = 0;
        // Evaluated for the assignment it makes; the fold's value is not needed.
        static_cast<void>(
            ((std::is_same_v<T, std::variant_alternative_t<I, Storage>> ? (index = I, true) : false) || ...));
        static_assert((std::is_same_v<T, std::variant_alternative_t<I, Storage>> || ...), "not a stream value type");
        return index;
    }

    [[noreturn]] void throwWrongType(VariantType wanted) const;

    Storage value_;
};

using VariantPtr = std::shared_ptr<const Variant>;

template <class T>
VariantPtr makeVariant(T&& value) {
    return std::make_shared<const Variant>(std::forward<T>(value));
}

}  // namespace kvo
