#pragma once

// What the MQTT bridge's files share about libmosquitto: the keep-alive, the
// bound of the goodbye, the CONNECT properties kept for later connects, and
// the library's texts made to go on in ours.

#include <mosquitto.h>

#include <chrono>
#include <string>

namespace ladewartd::mqtt_library {

// A broker that hears nothing for 1.5 keep-alives drops us and sends the
// last will; libmosquitto pings in between.
constexpr int kKeepAliveSeconds = 30;
// After stop(): time for "offline" and the DISCONNECT to leave.
constexpr std::chrono::seconds kStopFlush{2};

// libmosquitto 2.0 has no asynchronous connect that takes MQTT 5
// properties; mosquitto_connect_bind_v5() blocks until the TCP connection
// stands. But it keeps the properties it is given for every later connect
// (the asynchronous ones included) before it looks at the address, so one
// call with an address it refuses only keeps them. The tests show that the
// broker gets them.
inline int keep_connect_properties(mosquitto* mosq, const mosquitto_property* properties) {
  const int rc = mosquitto_connect_bind_v5(mosq, "", -1, kKeepAliveSeconds, nullptr, properties);
  return rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
}

// libmosquitto's texts end in a full stop; ours go on after them.
inline std::string without_stop(std::string text) {
  if (text.ends_with('.')) text.pop_back();
  return text;
}

}  // namespace ladewartd::mqtt_library
