#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"

struct mosquitto;
struct mosquitto_message;

namespace support {

// Makes a certificate authority (key and self-signed certificate) in `dir`
// with the openssl program; returns the certificate's path, empty on
// failure. `name` keeps several apart in one directory.
std::string make_certificate_authority(const std::string& dir, const std::string& name);

// Debian's mosquitto broker on a free loopback port, with a configuration of
// its own in a temporary directory, for the MQTT tests. The broker keeps
// nothing on disk, so a restart forgets retained messages, as a real one
// without persistence would.
//
// One thread owns it. The destructor kills the broker.
class MqttBroker {
 public:
  enum class Kind {
    kAnonymous,  // anyone may connect
    kPassword,   // only kUser with kPassword
    kTls,        // TLS only, anonymous; the server certificate is for
                 // 127.0.0.1 and localhost, signed by ca_file(); the broker
                 // listens on 127.0.0.2 as well, a name it lacks
  };
  static constexpr const char* kUser = "ladewart";
  static constexpr const char* kPassword = "s3cret";

  explicit MqttBroker(Kind kind = Kind::kAnonymous);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Starts the broker and waits until it accepts connections; false (with
  // a test failure) when it did not.
  bool start();
  // SIGKILL: no clean-up, no last wills of its own clients kept.
  void kill();
  // kill() and start() on the same port.
  bool restart();
  // SIGSTOP and SIGCONT: a broker that hangs, its connections open.
  void freeze();
  void thaw();

  int port() const { return port_; }
  // The CA that signed the broker's certificate (kTls only).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_.path(); }
  // "mqtt://127.0.0.1:PORT", or mqtts:// for kTls.
  std::string url() const;
  // kTls: "mqtts://127.0.0.2:PORT", where the certificate does not fit.
  std::string url_not_in_certificate() const;
  // What the broker has logged so far (connections, refusals, errors).
  std::string log() const;

 private:
  bool write_config();
  bool make_tls_files();

  Kind kind_;
  TempDir dir_;
  int port_ = 0;
  std::string config_;
  std::string ca_file_;
  std::unique_ptr<ChildProcess> process_;
};

// One message as a test client received it.
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A libmosquitto client for tests: subscribes, collects what arrives, and
// publishes. Its network loop is libmosquitto's own thread; the collected
// messages are safe to read from the test's thread.
class MqttTestClient {
 public:
  struct Options {
    std::string user;
    std::string password;
    std::string ca_file;  // TLS with this CA when set
  };
  explicit MqttTestClient(int port, Options options = {});
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Connects and waits for the broker's answer; false when it did not accept.
  bool connect();
  // Subscribes (QoS 1) and waits until the broker confirmed it, so what is
  // published afterwards is sure to arrive.
  bool subscribe(const std::string& topic);
  // Publishes with QoS 1 and waits until the broker has it.
  bool publish(const std::string& topic, const std::string& payload, bool retain = false);

  std::vector<MqttMessage> messages() const;
  // The messages that arrived on `topic`, oldest first.
  std::vector<MqttMessage> on(const std::string& topic) const;
  // Waits (at most `limit`) until `done` holds for the messages so far.
  bool wait_until(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until a message with `payload` arrived on `topic`.
  bool wait_for(const std::string& topic, const std::string& payload,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  void clear();

 private:
  static void on_connect(mosquitto*, void* self, int code);
  static void on_subscribe(mosquitto*, void* self, int mid, int, const int*);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  bool wait_for_mid(int mid);

  int port_;
  Options options_;
  mosquitto* mosq_ = nullptr;
  bool loop_started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Guarded by mu_:
  int connack_ = -1;        // the broker's answer; -1 before it
  std::vector<int> acked_;  // mids of confirmed subscriptions and publishes
  std::vector<MqttMessage> messages_;
};

}  // namespace support
