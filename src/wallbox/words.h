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
inline constexpr std::array<std::string_view, 5> kStatusWords = {
    "Charging", "NotConnected", "Connected", "Finishing", "Unknown"};

// The mode words; the page shows each as "Mode " + word.
inline constexpr std::array<std::string_view, 3> kModeWords = {"Fast", "Eco", "Solar"};

}  // namespace wallbox
