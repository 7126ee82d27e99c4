/*
 * Turns a record into the JSON text of one line, choosing at compile time, from the field list in
 * R::fields() and each member's type, what is written and how. writeUnion wraps a message kind in
 * its tag envelope and writeBare writes a record alone; both rely on writeLineRecord for the
 * members. From there writeMembers settles the order, writeMember decides between value, null and
 * nothing, and writeLineValue writes the value, recursing into lists and nested records.
 */
#include "helper/lines/line_writer.hpp"

#include <array>

#include "helper/lines/json_line.hpp"

namespace orvel::helper::lines {
namespace {

using proto::Presence;

// Declared ahead because the calls form a cycle: writeMember, writeLineValue, writeLineRecord,
// writeMembers and writeMember again.
template <class T>
void writeLineValue(JsonLine& out, const T& value);

// The place of each field among a line's members: its own, or the one the record names.
template <class Fields, std::size_t... I>
constexpr auto lineSlots(const Fields& fields, std::index_sequence<I...>) {
  // A negative lineSlot keeps the field at its own index: lineSlots of -1, 2, 1 give {0, 2, 1}.
  return std::array<int, sizeof...(I)>{
      (std::get<I>(fields).lineSlot < 0 ? static_cast<int>(I) : std::get<I>(fields).lineSlot)...};
}

template <std::size_t N>
constexpr bool isPermutation(const std::array<int, N>& slots) {
  std::array<bool, N> taken{};
  for (int slot : slots) {
    // N slots in range without a repeat must fill all N places, so gaps need no check of their
    // own: {0, 2, 2} fails at the second 2.
    if (slot < 0 || static_cast<std::size_t>(slot) >= N || taken[slot]) return false;
    taken[slot] = true;
  }
  return true;
}

template <class R, class F>
void writeMember(JsonLine& out, const R& record, const F& field) {
  using T = typename F::Type;
  const T& value = record.*(F::member);
  if constexpr (proto::IsOptional<T>::value) {
    if (!value) {
      if (field.lineNull) out.key(field.key).null();
      return;
    }
    out.key(field.key);
    writeLineValue(out, *value);
  } else {
    // A plain member has no empty state, so its default value stands for absence when the field is
    // declared optional.
    if constexpr (F::presence == Presence::optional) {
      if (proto::detail::holdsDefault(value)) return;
    }
    out.key(field.key);
    writeLineValue(out, value);
  }
}

template <proto::WireRecord R, std::size_t... I>
void writeMembers(JsonLine& out, const R& record, std::index_sequence<I...> order) {
  static constexpr auto fields = R::fields();
  static constexpr auto slots = lineSlots(fields, order);
  // Moving one field means giving a new place to the one it displaces. Otherwise a slot outside
  // the range would match no turn of the loop below and its field would vanish from the line.
  static_assert(isPermutation(slots), "each member of a line has a place of its own");
  // Each turn writes the one field whose slot matches: with slots {0, 2, 1} the fields go out as
  // 0, 2, 1.
  for (int slot = 0; slot < static_cast<int>(sizeof...(I)); ++slot) {
    ((slots[I] == slot ? writeMember(out, record, std::get<I>(fields)) : void()), ...);
  }
}

template <proto::WireRecord R>
void writeLineRecord(JsonLine& out, const R& record) {
  constexpr std::size_t count = std::tuple_size_v<decltype(R::fields())>;
  out.openObject();
  writeMembers(out, record, std::make_index_sequence<count>{});
  out.closeObject();
}

template <class T>
void writeLineValue(JsonLine& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integers, because bool also counts as an unsigned integral type and would
    // be written as a number.
    out.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out.unsignedInteger(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    out.real(value);
  } else if constexpr (proto::WireEnumType<T>) {
    out.string(proto::wireText(value));  // `unknown` fails: it is never sent
  } else if constexpr (proto::IsList<T>::value) {
    out.openArray();
    for (const auto& element : value) writeLineValue(out, element);
    out.closeArray();
  } else if constexpr (proto::WireRecord<T>) {
    writeLineRecord(out, value);
  } else {
    // The condition depends on T, so it fails only when a record really has such a member, a
    // double for instance.
    static_assert(sizeof(T) == 0, "a value the helper's lines do not carry");
  }
}

// {"t":tag,"d":{...}}, or {"t":tag} for a kind without fields.
template <class Union>
std::string writeUnion(const Union& message) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (proto::UnionKind<K>) {
          // Local to the call: if a nested value throws, the half-built text is dropped with it.
          JsonLine out;
          out.openObject().key("t").string(K::kTag);
          if constexpr (std::tuple_size_v < decltype(K::fields()) >> 0) {
            out.key("d");
            writeLineRecord(out, kind);
          }
          out.closeObject();
          return out.take();
        } else {
          throw proto::StateError(std::string(K::kName) + " is never sent");
        }
      },
      message);
}

template <proto::WireRecord R>
std::string writeBare(const R& record) {
  JsonLine out;
  writeLineRecord(out, record);
  return out.take();
}

}  // namespace

std::string writeFromLive(const proto::FromLive& message) {
  return writeUnion(message);
}

std::string writeFromWatch(const proto::FromWatch& message) {
  return writeUnion(message);
}

std::string writeProbe(const proto::Probe& probe) {
  return writeBare(probe);
}

std::string writeSourceList(const proto::SourceList& list) {
  return writeBare(list);
}

}  // namespace orvel::helper::lines
