// Wraps the package's <fmt/format.h>. fmt is compiled once (src/fmt.cpp),
// but the package's header leaves detail::vformat_to<char> (what
// fmt::format_to and spdlog's logger call) to be instantiated, with
// everything it reaches, in every unit that uses it. The declaration below
// makes units use the one instantiation in src/fmt.cpp instead.
#pragma once

#include_next <fmt/format.h>

#ifndef FMT_HEADER_ONLY
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
