#pragma once
// The JSON writers' own pieces, for the few lines written straight into text
// because they list every application (tens of thousands while a client
// floods the daemon with pids), where building the tree first costs many
// times the writing: a text as a JSON string, a float as json::write()
// writes it (32-bit) and as json::write_generic() does (64-bit), non-finite
// ones as null.

#include <string>
#include <string_view>

namespace kestrella_core::json {

void append_string(std::string& out, std::string_view text);
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);

}  // namespace kestrella_core::json
