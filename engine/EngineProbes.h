#pragma once

#include <string>

#include "engine/EngineOptions.h"

// The engine's answers to the Host's questions, each one line of JSON on standard output.
namespace oru::engine {

// {"gpu":..., "backend":..., "vendor":..., "maxWidth":..., "maxHeight":...} of the encoder the
// stream would use for the codec and tuning, with the largest picture it opens at. Throws
// std::runtime_error when no encoder opens.
std::string EncoderCapabilities(const EngineOptions& options);

// [{"id":...,"name":...}, ...]: the sound server's outputs. Throws std::runtime_error when no
// sound server answers.
std::string AudioDeviceList();

// {"backend":...,"profile":...,"available":...}: whether virtual gamepads can be made.
std::string GamepadProbe(const EngineOptions& options);

}  // namespace oru::engine
