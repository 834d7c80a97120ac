#pragma once
// OrCancelled<T>: the result of an awaitable that ends without an exception
// when it is cancelled before it produced anything (value empty). select()
// counts such a branch as one that did not finish, just as it counts one
// that threw operation_aborted.
//
// A connection's loop runs a select() per line read and per push written,
// and the branch that loses is cancelled; a thrown and caught exception for
// each of them cost about a tenth of the daemon's time under a flood of
// requests. The connection's own reads and its push receivers use this form.

#include <optional>

namespace kestrella_async {

template <typename T>
struct OrCancelled {
  std::optional<T> value;  // none: cancelled, nothing taken
};

template <typename T>
struct IsOrCancelled {
  static constexpr bool value = false;
};
template <typename T>
struct IsOrCancelled<OrCancelled<T>> {
  static constexpr bool value = true;
};

}  // namespace kestrella_async
