// Finding devices on the local networks and making one blink, for
// applications written on Device. Both use the search and blink sender that
// all of the library shares (Ulmarion's StartSearchNode and BlinkNode): one
// search runs at a time, and no Device's destruction ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "ulmara/export.hpp"
#include "ulmara/records.hpp"
#include "ulmara/target.hpp"

namespace Ulmara {

/// Broadcasts the search on every local IPv4 network, listens for `wait` and
/// returns every distinct answer (a device heard on two interfaces answers
/// for each); node.Target() is what Device::Open takes. Blocks for `wait`;
/// replaces a search (and a found-node handler) the application runs, and
/// two Discovers take turns. `error`: errc::not_sent when a search socket
/// could not be opened or the request not sent, errc::no_memory; no nodes then.
/// @param wait how long to listen. @param error the reason of a failure, else cleared.
/// @return the distinct answers, in the order they came.
ULMARA_API std::vector<tFoundNode> Discover(std::chrono::milliseconds wait, std::error_code& error) noexcept;
/// Discover without the reason of a failure (no nodes then).
/// @param wait how long to listen. @return the distinct answers, in the order they came.
ULMARA_API std::vector<tFoundNode> Discover(std::chrono::milliseconds wait = std::chrono::seconds(2)) noexcept;

/// Asks the device with this 6-byte MAC address (tFoundNode::rgubMACAddress)
/// to blink `count` times, through every local IPv4 network. errc::wrong_parameters
/// for another length, errc::not_sent when nothing could be sent, errc::no_memory.
/// @param mac the device's Ethernet MAC. @param count how many times. @return empty when sent.
ULMARA_API std::error_code Blink(std::span<const uint8_t> mac, uint8_t count = 3) noexcept;
/// Blinks a found device.
/// @param node as Discover found it. @param count how many times. @return empty when sent.
ULMARA_API std::error_code Blink(const tFoundNode& node, uint8_t count = 3) noexcept;

}  // namespace Ulmara
