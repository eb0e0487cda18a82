#pragma once

#include <array>
#include <string_view>

namespace wallbox {

// The words a read of the box gives, as both front ends print them and the
// service publishes them. One list for the whole program: the page rules
// search for them, and whatever tells others which words to expect (Home
// Assistant's discovery) takes them from here.
//
// The status words are also their own search texts, tried in this order:
// "NotConnected" before "Connected", which it contains, and "Charging"
// before both.
inline constexpr std::string_view kCharging = "Charging";
inline constexpr std::string_view kNotConnected = "NotConnected";
inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kFinishing = "Finishing";
inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::array<std::string_view, 5> kStatusWords = {kCharging, kNotConnected,
                                                                 kConnected, kFinishing, kUnknown};

// The mode words; the page shows each as "Mode " + word.
inline constexpr std::string_view kFast = "Fast";
inline constexpr std::string_view kEco = "Eco";
inline constexpr std::string_view kSolar = "Solar";
inline constexpr std::array<std::string_view, 3> kModeWords = {kFast, kEco, kSolar};

}  // namespace wallbox
