#pragma once

#include "engine/EngineOptions.h"

// One stream from start to stop: opens the port, reports "ready", captures, encodes and
// sends to the receiver that connects, follows "control.json", and ends within the stop
// event's three seconds with "stopped".
namespace oru::engine {

// The process's exit code: 0 after a stop, 1 when the port cannot be opened.
int RunStream(const EngineOptions& options);

}  // namespace oru::engine
