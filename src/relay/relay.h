// The relay of the Safari extension: the extension's message, with the secret token the desktop app
// keeps in the support folder, goes over one loopback TCP connection to the extension server, and
// the server's reply comes back. When no server answers, a fixed error tells the extension that the
// desktop app isn't running. It keeps no state; any number of relays may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "json/json_value.h"

namespace zelk::Relay {

// The extension server's port, fixed on both sides.
inline constexpr uint16_t kPort = 47312;
// A reply larger than this (twice the largest request) is no reply of the server's.
inline constexpr uint32_t kMaxReplyBytes = 134217728;
// An optimization or a search over every base may take minutes on a large file or a cold start;
// past three the server is taken to be stuck.
inline constexpr std::chrono::seconds kReceiveTimeout{180};
// A token file holds one token and a line feed; more than this is not a token file.
inline constexpr size_t kMaxTokenBytes = 4096;

// "{support dir}/ext-token".
std::string tokenPath();
// ZELK_EXT_PORT when it holds a port (for tests), else kPort.
uint16_t port();

// The server's reply to the message, or notRunning(message) when the token file is missing or
// empty, no server accepts, the connection fails or times out, or the reply is not a JSON object.
JSONObject forward(const JSONObject& message, const std::string& tokenPath, uint16_t port,
                   std::chrono::milliseconds timeout = kReceiveTimeout);

// {"type": "error", "message": "zelk for Mac isn’t running. ...", "id": the message's id or null}.
JSONObject notRunning(const JSONObject& message);

}  // namespace zelk::Relay
