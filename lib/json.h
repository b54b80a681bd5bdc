// JSON (RFC 8259) reading into plain records, and compact writing.
//
// Binding a record: a record type opts in with a free function `fields`,
// found by argument-dependent lookup, that returns a constexpr table of
// member name -> field:
//
//   struct endpoint { std::string ID; std::string Host; std::int64_t Port = 0; };
//   constexpr auto fields(const endpoint*) {
//     return std::array{zjson::member<&endpoint::ID>("id"),
//                       zjson::member<&endpoint::Host>("host"),
//                       zjson::member<&endpoint::Port>("port")};
//   }
//   struct request { std::int64_t Index = 0; std::vector<endpoint> Targets; };
//   constexpr auto fields(const request*) {
//     return std::array{zjson::member<&request::Index>("index"),
//                       zjson::member<&request::Targets>("targets")};
//   }
//
//   request req;
//   if (!zjson::decode(text, req)) { /* unreadable or does not fit */ }
//
// Field types: std::string, std::int64_t, std::vector<X> of a field type,
// and bound records. There is no boolean or floating-point field.
//
// Reading rules:
// - The document is exactly one JSON value, optionally surrounded by JSON
//   whitespace; anything after it, or nothing at all, makes it unreadable.
//   Nesting deeper than maxDepth arrays/objects makes it unreadable.
// - Member names match the table's names (which are ASCII) under Unicode
//   simple case folding, after escapes are resolved: ASCII letters without
//   regard to case, and besides them only U+017F LATIN SMALL LETTER LONG S
//   for s and U+212A KELVIN SIGN for k, written raw or as \u escapes. No
//   other character outside ASCII matches anything (a dotless i is not i,
//   and an invalid byte, read as U+FFFD, matches nothing). Members that
//   match nothing are checked for syntax and skipped, at any depth.
// - A member given more than once is applied each time, in order. For a
//   record field an object value changes only the fields that it names; a
//   list field is replaced by the new elements.
// - null empties a list and leaves a text, integer or record unchanged; a
//   null element of a list is a value-initialised element.
// - A value of the wrong JSON type for its field fails the whole document,
//   as does an integer field given with a fraction or exponent, or outside
//   the signed 64-bit range. "-0" is 0.
// - Inside strings, each byte that does not begin a complete, valid UTF-8
//   sequence becomes U+FFFD, as does a \u escape of a lone surrogate. Decoded
//   text is therefore always valid UTF-8.
// decode() reads into `out` as it is (so a top-level null leaves a record
// untouched and empties a list); pass a value-initialised target. On failure
// `out` may hold partial data.
//
// Nothing here throws except std::bad_alloc. Reading is linear in the input;
// skipped values are walked iteratively, without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zjson {

// The deepest nesting of arrays and objects that a document may have.
inline constexpr int maxDepth = 10000;

namespace detail {

// Reading position over a document. Kinds remembers, per open level of a
// skipped value, whether it is an object (bit set) or an array.
struct reader {
  const char* P = nullptr;
  const char* End = nullptr;
  int Depth = 0;
  std::string Scratch;  // decoded member names that needed unescaping
  std::uint64_t Kinds[maxDepth / 64 + 2];
  bool BadNumber = false;  // an integer field failed: a fraction, an exponent, out of range
};

enum class kind { string, number, object, array, boolean, null, bad };

// Skips whitespace and tells what kind of value starts there.
kind peek(reader& r);
// Each of these expects the reader at the first byte of a value of its kind.
bool readNull(reader& r);
bool readString(reader& r, std::string& out);
bool readInt(reader& r, std::int64_t& out);
// Consumes the opening bracket or brace; false when nesting gets too deep.
bool enter(reader& r);

enum class step { fail, done, item };
// Array elements: `first` starts true; on `item` a value follows.
step nextElement(reader& r, bool& first);
// Object members: on `item`, `name` holds the decoded member name (valid
// until the next string is read) and the reader is past the colon.
step nextMember(reader& r, bool& first, std::string_view& name);
bool skipValue(reader& r);
// Whitespace up to the end of the document, and nothing else.
bool atEnd(reader& r);
// Whether the decoded member name `name` is the ASCII table name `field`
// under the folding of the reading rules.
bool sameName(std::string_view field, std::string_view name);

template <class P>
struct memberTraits;
template <class R, class F>
struct memberTraits<F R::*> {
  using record = R;
  using type = F;
};

template <class T>
inline constexpr bool isList = false;
template <class X, class A>
inline constexpr bool isList<std::vector<X, A>> = true;

template <class T>
concept bound = requires(const T* p) { fields(p); };

template <class>
inline constexpr bool unsupported = false;

// Table names are ASCII: the folding of member names is defined for them.
template <class Table>
constexpr bool asciiNames(const Table& table) {
  for (const auto& f : table) {
    for (char c : f.Name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

template <class T>
bool readValue(reader& r, T& out);
template <class T>
void writeValue(std::string& out, const T& v);

template <auto M>
bool readMember(reader& r, typename memberTraits<decltype(M)>::record& rec) {
  return readValue(r, rec.*M);
}
template <auto M>
void writeMember(std::string& out, const typename memberTraits<decltype(M)>::record& rec) {
  writeValue(out, rec.*M);
}

}  // namespace detail

// One row of a record's binding table.
template <class R>
struct field {
  std::string_view Name;
  bool (*Read)(detail::reader&, R&);
  void (*Write)(std::string&, const R&);
};

template <auto M>
constexpr field<typename detail::memberTraits<decltype(M)>::record> member(std::string_view name) {
  return {name, &detail::readMember<M>, &detail::writeMember<M>};
}

// Only the RFC 8259 check: one value, whitespace around it, nesting within
// maxDepth.
bool wellFormed(std::string_view doc);

template <class T>
bool decode(std::string_view doc, T& out) {
  detail::reader r;
  r.P = doc.data();
  r.End = doc.data() + doc.size();
  return detail::readValue(r, out) && detail::atEnd(r);
}

// Why a document does not decode: it is no JSON document at all (syntax,
// nesting), a value has the wrong type for its field, or an integer field
// holds a number with a fraction or an exponent or outside the signed
// 64-bit range. `none` when it decodes, as decode() would.
enum class failure { none, syntax, type, number };
template <class T>
failure decodeFailure(std::string_view doc, T& out) {
  detail::reader r;
  r.P = doc.data();
  r.End = doc.data() + doc.size();
  if (detail::readValue(r, out) && detail::atEnd(r)) return failure::none;
  // In a well-formed document only a field can fail: its type, or an
  // integer that is not one.
  if (!wellFormed(doc)) return failure::syntax;
  return r.BadNumber ? failure::number : failure::type;
}

// A JSON string in quotation marks. Quotation mark, backslash and control
// characters are escaped (\b \f \n \r \t where they exist, \u00XX
// otherwise), and so are "<", ">", "&", U+2028 and U+2029 (\u003c, \u003e,
// \u0026, \u2028, \u2029); each byte that does not begin a valid UTF-8
// sequence is written as U+FFFD; everything else is raw UTF-8.
void writeString(std::string& out, std::string_view text);
void writeInt(std::string& out, std::int64_t v);

// Compact form of a value: records as objects with their bound names in
// table order, lists as arrays. decode(encode(x)) gives x back for any x
// that decode produced.
template <class T>
std::string encode(const T& value) {
  std::string out;
  detail::writeValue(out, value);
  return out;
}

namespace detail {

template <class T>
bool readValue(reader& r, T& out) {
  kind k = peek(r);
  if constexpr (std::is_same_v<T, std::string>) {
    if (k == kind::string) return readString(r, out);
    return k == kind::null && readNull(r);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (k == kind::number) {
      if (readInt(r, out)) return true;
      r.BadNumber = true;
      return false;
    }
    return k == kind::null && readNull(r);
  } else if constexpr (isList<T>) {
    if (k == kind::null) {
      out.clear();
      return readNull(r);
    }
    if (k != kind::array || !enter(r)) return false;
    out.clear();
    bool first = true;
    for (;;) {
      step s = nextElement(r, first);
      if (s != step::item) return s == step::done;
      out.emplace_back();
      if (!readValue(r, out.back())) return false;
    }
  } else if constexpr (bound<T>) {
    if (k == kind::null) return readNull(r);
    if (k != kind::object || !enter(r)) return false;
    static constexpr auto table = fields(static_cast<const T*>(nullptr));
    static_assert(asciiNames(table), "member names of a bound record are ASCII");
    bool first = true;
    std::string_view name;
    for (;;) {
      step s = nextMember(r, first, name);
      if (s != step::item) return s == step::done;
      const field<T>* hit = nullptr;
      for (const auto& f : table) {
        if (sameName(f.Name, name)) {
          hit = &f;
          break;
        }
      }
      if (!(hit ? hit->Read(r, out) : skipValue(r))) return false;
    }
  } else {
    static_assert(unsupported<T>, "not a JSON field type: std::string, std::int64_t, std::vector or a bound record");
    return false;
  }
}

template <class T>
void writeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    writeInt(out, v);
  } else if constexpr (isList<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      writeValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (bound<T>) {
    static constexpr auto table = fields(static_cast<const T*>(nullptr));
    out.push_back('{');
    bool first = true;
    for (const auto& f : table) {
      if (!first) out.push_back(',');
      first = false;
      writeString(out, f.Name);
      out.push_back(':');
      f.Write(out, v);
    }
    out.push_back('}');
  } else {
    static_assert(unsupported<T>, "not a JSON field type: std::string, std::int64_t, std::vector or a bound record");
  }
}

}  // namespace detail

}  // namespace zjson
