/*
 * Walks the fields of a record at compile time. Each Field holds a member pointer in its type and
 * the member's name as its value, and fields() returns them as a tuple. printed hands a string
 * stream to printInto, which chooses a branch by type and calls itself for fields, alternatives,
 * optional contents and elements, so nested records need no printing code of their own.
 */
#pragma once

// The one mechanism for the records that cross the native library's boundary: a record lists its
// fields once (ORVEL_NATIVE_RECORD) and gets equality, a printable form and the byte codec
// (native_codec.hpp) from that list. A union is a std::variant of records; its tag is the
// alternative's index.

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::native {

using Bytes = std::vector<std::uint8_t>;

// Left undefined on purpose of matching: only the member pointer specialisation below has Owner
// and Type, so anything else fails to compile.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};

template <auto Member>
struct Field {
  using Type = typename MemberOf<decltype(Member)>::Type;
  // Static, so value.*member is resolved from the type alone and an instance stores just the name.
  static constexpr auto member = Member;
  std::string_view name;
};

#define ORVEL_NATIVE_FIELD(member) \
  ::orvel::native::Field<&Self::member> { #member }

// Declares the record's name and its fields in wire order:
//   ORVEL_NATIVE_RECORD(ProbeMic, ORVEL_NATIVE_FIELD(id), ORVEL_NATIVE_FIELD(name))
#define ORVEL_NATIVE_RECORD(Type, ...)                                                \
  using Self = Type;                                                                  \
  static constexpr std::string_view kName = #Type;                                    \
  static constexpr auto fields() { return std::tuple{__VA_ARGS__}; }                  \
  friend bool operator==(const Type&, const Type&) = default;                         \
  friend std::ostream& operator<<(std::ostream& out, const Type& record) {            \
    return out << ::orvel::native::printed(record);                                   \
  }

// A type counts as a record by having kName and fields(), both of which the macro supplies; there
// is no base class.
template <class R>
concept NativeRecord = requires {
  { R::kName } -> std::convertible_to<std::string_view>;
  R::fields();
};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
void printInto(std::ostream& out, const T& value);

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  printInto(out, value);
  return out.str();
}

template <class T>
void printInto(std::ostream& out, const T& value) {
  // The order of the tests matters: bool and the one-byte integers are arithmetic too, and strings
  // and Bytes can be iterated, so each must be caught before the general branch.
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    // A stream would write a one-byte integer as a character, so 65 would show as A.
    out << static_cast<int>(value);
  } else if constexpr (std::is_enum_v<T>) {
    out << static_cast<std::int64_t>(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out << value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out << '"' << value << '"';
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out << "<" << value.size() << " bytes>";
  } else if constexpr (NativeRecord<T>) {
    // Gives, for example, ProbeMic(id: "a", name: "b", bluetooth: false). A record without fields
    // prints as PttMiddle().
    out << T::kName << '(';
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          ((out << (std::exchange(first, false) ? "" : ", ") << field.name << ": ",
            printInto(out, value.*(std::remove_cvref_t<decltype(field)>::member))),
           ...);
        },
        T::fields());
    out << ')';
  } else if constexpr (IsVariant<T>::value) {
    // Prints only the active alternative; its record name shows which one it is.
    std::visit([&](const auto& kind) { printInto(out, kind); }, value);
  } else if constexpr (requires { value.has_value(); }) {
    if (value) {
      printInto(out, *value);
    } else {
      out << "none";
    }
  } else {
    out << '[';
    bool first = true;
    for (const auto& item : value) {
      if (!std::exchange(first, false)) out << ", ";
      printInto(out, item);
    }
    out << ']';
  }
}

}  // namespace orvel::native
