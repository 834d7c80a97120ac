#pragma once
// kestrella_core::json: the one strict JSON reader and writer that every
// decoder and encoder in the system uses.
//
//   value.hpp   Value / Generic documents, Error (+ the fixed error texts),
//               float formatting
//   reader.hpp  Reader (syntax, positions, tags), parse(), the error catalogue
//   decode.hpp  Decoder<T>, Fields, describe() records, enum words, tagged
//               messages (read_tagged / read_tagged_text)
//   write.hpp   to_value(), write() / write_pretty() / write_generic(),
//               write_tagged()
//   debug.hpp   debug() renderings for log lines
//
// A new tagged message, e.g. a request tagged by "command":
//
//   struct Ping {
//     static constexpr std::string_view json_name = "Ping", json_tag = "ping";
//     bool operator==(const Ping&) const = default;
//   };
//   struct Get {
//     static constexpr std::string_view json_name = "Get", json_tag = "get";
//     std::uint32_t pid = 0;
//     template <class S, class F> static void describe(S& s, F& f) { f("pid", s.pid); }
//     bool operator==(const Get&) const = default;
//   };
//   using RequestVariant = std::variant<Ping, Get>;
//   constexpr json::TagSpec kRequestTag{"command", "Request"};
//
//   json::read_tagged_text<RequestVariant>(line, kRequestTag);   // one line of text
//   json::read_tagged<RequestVariant>(value, kRequestTag);       // a value
//   json::write(json::write_tagged(message, "command"));         // {"command":"get","pid":1}
//   json::debug_variant(message);                                // Get { pid: 1 }
//
// On failure the error's to_string() is the text the peers see, e.g.
// "unknown variant `Get`, expected `ping` or `get` at line 1 column 16".

#include "kestrella_core/json/debug.hpp"
#include "kestrella_core/json/decode.hpp"
#include "kestrella_core/json/reader.hpp"
#include "kestrella_core/json/value.hpp"
#include "kestrella_core/json/write.hpp"
