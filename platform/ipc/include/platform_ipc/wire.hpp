#pragma once
// JSON forms of the audio-object types on the audio host's socket.
//
//   address     [selector, scope, element]
//   qualifier   {"string": "uid"} or {"bytes": "<base64>"}
//   value       {"string": "text"} or {"bytes": "<base64>", "element_size": n}

#include <optional>

#include "platform_hal/model.hpp"
#include "platform_ipc/json_line.hpp"

namespace platform::ipc {

Json address_to_json(const AudioObjectPropertyAddress& address);
std::optional<AudioObjectPropertyAddress> address_from_json(const Json& json);

Json qualifier_to_json(const hal::Qualifier& qualifier);
hal::Qualifier qualifier_from_json(const Json& json);

Json data_to_json(const hal::PropertyData& data);
std::optional<hal::PropertyData> data_from_json(const Json& json);

Json failure_to_json(const hal::FailureSpec& failure);
std::optional<hal::FailureSpec> failure_from_json(const Json& json, std::string* error = nullptr);

// Samples as base64 of little-endian float32.
Json samples_to_json(const std::vector<float>& samples);
std::optional<std::vector<float>> samples_from_json(const Json& json);

}  // namespace platform::ipc
