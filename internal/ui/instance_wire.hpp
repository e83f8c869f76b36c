// The hand-over's wire form, shared by the local channels of each platform.
// The first process sends a fresh nonce; the caller answers with a 4-byte
// big-endian length, its arguments (each ended by a NUL) and the HMAC over
// nonce and arguments; the first process ends with "k" once it took them.
// Each side gives the whole exchange one deadline, so that a caller that
// sends slowly cannot hold the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::ui::wire {

inline constexpr size_t kNonce = 32;
inline constexpr size_t kMac = 32;
inline constexpr size_t kHead = 4;
inline constexpr uint32_t kMaxArgs = 1 << 20;
inline constexpr char kAck = 'k';
// The first process's limit for one caller, and the caller's for the whole
// hand-over (which may wait for a free channel first).
inline constexpr std::chrono::seconds kServeDeadline{5};
inline constexpr std::chrono::seconds kHandOverDeadline{10};
// Callers served at the same time; more wait for a free slot.
inline constexpr int kMaxCallers = 8;

// What the caller sends after reading nonce.
std::string Frame(std::string_view key, std::string_view nonce, const std::vector<std::string>& args);
// The payload length a head announces.
uint32_t Length(std::string_view head);
// Whether mac is the HMAC of nonce + payload under key (in constant time).
bool Authentic(std::string_view key, std::string_view nonce, std::string_view payload, std::string_view mac);
std::vector<std::string> Split(std::string_view payload);

}  // namespace tarnel::ui::wire
