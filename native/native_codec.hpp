/*
 * Turns C++ values into bytes and back, with the form chosen at compile time from the type.
 * Writer::put and Reader::get each walk a chain of type branches, and the two chains must stay in
 * step: the bytes carry no type information, so a mismatch shifts everything read after it.
 * Optionals, unions, records and lists of non-numeric items recurse into the same functions until
 * only numbers, bools and text are left. Writer appends to one growing buffer, while Reader moves
 * a position through bytes it does not own. encodeAll and decodeWhole wrap both for a complete
 * message.
 */
#pragma once

// The byte form of one call's arguments and results: integers and floats little-endian of their
// width, text and bytes as a 32-bit length and the bytes (text must be UTF-8), a list as a 32-bit
// count and the items, an optional value as a presence byte and the value, an enumeration as its
// int32 index, a union as its int32 tag and the fields of that case, a record as its fields in
// order. Reading past the end, malformed text or an unknown tag is a decoding failure.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "native/native_record.hpp"

namespace orvel::native {

static_assert(std::endian::native == std::endian::little, "the codec copies little-endian words");

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  template <class T>
  void put(const T& value);

  // Moves the buffer out, so this is the last call on a writer; bytes() only lends it.
  Bytes take() { return std::move(out_); }
  const Bytes& bytes() const { return out_; }

 private:
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  // A count beyond 32 bits throws here. Cast silently, 2^32 + 1 would be written as 1 and the
  // reader would lose its place.
  void length(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("a value too long for the native codec");
    const auto count = static_cast<std::uint32_t>(n);
    raw(&count, 4);
  }

  Bytes out_;
};

class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader. The text and lists that get()
  // returns own their data.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  template <class T>
  T get();

  bool atEnd() const { return at_ == in_.size(); }
  // Every byte read, or a decoding failure.
  void finish() const {
    if (!atEnd()) throw DecodeError("trailing bytes after the value");
  }

 private:
  const std::uint8_t* take(std::size_t size) {
    // The subtraction cannot wrap, since at_ never passes the size, whereas at_ + size could. With
    // 10 bytes and at_ at 8, a request for 4 fails because 2 < 4, and at_ stays put.
    if (in_.size() - at_ < size) throw DecodeError("the value ends early");
    const std::uint8_t* p = in_.data() + at_;
    at_ += size;
    return p;
  }
  std::uint32_t length() {
    std::uint32_t n;
    std::memcpy(&n, take(4), 4);
    return n;
  }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

template <class T>
struct IsOptionalValue : std::false_type {};
template <class T>
struct IsOptionalValue<std::optional<T>> : std::true_type {};

template <class T>
struct IsListValue : std::false_type {};
template <class T>
struct IsListValue<std::vector<T>> : std::true_type {};

template <class T>
void Writer::put(const T& value) {
  // bool also counts as arithmetic, so its branch must come first, here and in get().
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = value ? 1 : 0;
    raw(&b, 1);
  } else if constexpr (std::is_enum_v<T>) {
    const auto index = static_cast<std::int32_t>(value);
    raw(&index, 4);
  } else if constexpr (std::is_arithmetic_v<T>) {
    raw(&value, sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string>) {
    length(value.size());
    raw(value.data(), value.size());
  } else if constexpr (IsOptionalValue<T>::value) {
    put(value.has_value());
    // An int32 of 5 becomes 01 05 00 00 00; an unset one is the single byte 00.
    if (value) put(*value);
  } else if constexpr (IsListValue<T>::value) {
    length(value.size());
    // Numbers are copied as one block, which gives the same bytes as one put() per item.
    // std::vector<bool> has no data() to copy from, so it goes item by item.
    if constexpr (std::is_arithmetic_v<typename T::value_type> &&
                  !std::is_same_v<typename T::value_type, bool>) {
      raw(value.data(), value.size() * sizeof(typename T::value_type));
    } else {
      for (const auto& item : value) put(item);
    }
  } else if constexpr (IsVariant<T>::value) {
    put(static_cast<std::int32_t>(value.index()));
    std::visit([&](const auto& kind) { put(kind); }, value);
  } else if constexpr (NativeRecord<T>) {
    // The comma fold runs left to right, so the order of T::fields() is the byte order. Reordering
    // the fields changes the format for both directions.
    std::apply([&](const auto&... field) {
      (put(value.*(std::remove_cvref_t<decltype(field)>::member)), ...);
    }, T::fields());
  } else if constexpr (std::is_same_v<T, std::monostate>) {
  } else {
    static_assert(sizeof(T) == 0, "no byte form for this type");
  }
}

namespace detail {

template <class V, std::size_t... I>
V readAlternative(Reader& reader, std::size_t tag, std::index_sequence<I...>) {
  V out;
  ((tag == I ? (out.template emplace<I>(reader.template get<std::variant_alternative_t<I, V>>()), 0)
             : 0),
   ...);
  return out;
}

}  // namespace detail

template <class T>
T Reader::get() {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = *take(1);
    // Copying another value, such as 2, straight into a bool would be undefined behaviour.
    if (b > 1) throw DecodeError("a bool that is neither 0 nor 1");
    return b == 1;
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t index;
    std::memcpy(&index, take(4), 4);
    return static_cast<T>(index);
  } else if constexpr (std::is_arithmetic_v<T>) {
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::uint32_t n = length();
    const auto* p = take(n);
    std::string text(reinterpret_cast<const char*>(p), n);
    if (!base::isValidUtf8(text)) throw DecodeError("text that is not UTF-8");
    return text;
  } else if constexpr (IsOptionalValue<T>::value) {
    if (!get<bool>()) return std::nullopt;
    return get<typename T::value_type>();
  } else if constexpr (IsListValue<T>::value) {
    using Item = typename T::value_type;
    const std::uint32_t n = length();
    T list;
    if constexpr (std::is_arithmetic_v<Item> && !std::is_same_v<Item, bool>) {
      // The bytes are claimed before the list is resized, so a false count fails without a large
      // allocation: a million int32 items with 10 bytes left throws here.
      const auto* p = take(static_cast<std::size_t>(n) * sizeof(Item));
      list.resize(n);
      if (n) std::memcpy(list.data(), p, static_cast<std::size_t>(n) * sizeof(Item));
    } else {
      // Each item takes at least one byte, so a count beyond what is left is a lie.
      if (n > in_.size() - at_) throw DecodeError("a list longer than its bytes");
      list.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) list.push_back(get<Item>());
    }
    return list;
  } else if constexpr (IsVariant<T>::value) {
    const auto tag = get<std::int32_t>();
    if (tag < 0 || static_cast<std::size_t>(tag) >= std::variant_size_v<T>)
      throw DecodeError("a union tag outside its cases: " + std::to_string(tag));
    return detail::readAlternative<T>(*this, static_cast<std::size_t>(tag),
                                      std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (NativeRecord<T>) {
    T record{};
    std::apply([&](const auto&... field) {
      ((record.*(std::remove_cvref_t<decltype(field)>::member) =
            get<typename std::remove_cvref_t<decltype(field)>::Type>()),
       ...);
    }, T::fields());
    return record;
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no byte form for this type");
  }
}

// A whole argument list or result.
template <class... T>
Bytes encodeAll(const T&... values) {
  Writer w;
  (w.put(values), ...);
  return w.take();
}

template <class T>
T decodeWhole(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  T value = r.get<T>();
  r.finish();
  return value;
}

}  // namespace orvel::native
