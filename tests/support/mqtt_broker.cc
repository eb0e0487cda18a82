/*
 * Runs a real mosquitto on loopback and a client to check what passes through it. MqttBroker
 * writes its configuration at the first start(), launches the program and waits until its port
 * answers; kill() leaves port and files alone, so a restart brings back the same address.
 * MqttTestClient uses libmosquitto, whose own thread runs the callbacks: they record what happened
 * under mu_ and notify changed_, on which the test's thread waits. connect() has to come before
 * subscribe() and publish(), because it starts that thread.
 */
#include "tests/support/mqtt_broker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "tests/support/eventually.h"

namespace support {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// A port nobody listens on right now. The broker binds it a moment later;
// another process taking it in between is unlikely enough on loopback.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Stays 0 when any step fails, which start() takes as having no port.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed TCP connection is proof enough, for a TLS listener too; no MQTT is spoken.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  return static_cast<bool>(out);
}

// `argv` includes the program's name as its first element. A failure is reported to the running
// test here, with the program's error output, so callers need only return.
bool run_ok(const std::string& program, const std::vector<std::string>& argv) {
  ProcessResult result = run_process(program, argv, ProcessOptions{});
  if (result.exit_status != 0) {
    ADD_FAILURE() << program << " failed (" << result.exit_status << "): " << result.err;
    return false;
  }
  return true;
}

// mosquitto started as root drops to the user "mosquitto", which could not
// read our files; keeping the current user avoids that.
std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

void init_library() {
  // The library's set-up is global to the process, so all clients share one call.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Leaves the key beside the certificate as <name>.key, where make_tls_files() looks for "ca.key"
// when it signs. The key has no passphrase (-nodes), so no step stops to ask for one. Returns the
// certificate's path, or "" on failure.
std::string make_certificate_authority(const std::string& dir, const std::string& name) {
  const std::string key = dir + "/" + name + ".key";
  const std::string cert = dir + "/" + name + ".crt";
  // EC keys: made in milliseconds, where RSA takes a noticeable while.
  if (!run_ok(kOpenssl, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-days", "2", "-subj", "/CN=" + name})) {
    return "";
  }
  return cert;
}

MqttBroker::MqttBroker(Kind kind) : kind_(kind), dir_("ladewart-mqtt") {}

// Runs before the members are destroyed, so the broker has ended by the time its directory goes.
MqttBroker::~MqttBroker() { kill(); }

std::string MqttBroker::url() const {
  return std::string(kind_ == Kind::kTls ? "mqtts" : "mqtt") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string MqttBroker::url_not_in_certificate() const {
  return "mqtts://127.0.0.2:" + std::to_string(port_);
}

bool MqttBroker::make_tls_files() {
  const std::string& d = dir_.path();
  ca_file_ = make_certificate_authority(d, "ca");
  if (ca_file_.empty()) return false;
  // The names go in when the CA signs, through -extfile; the request itself carries just the
  // subject.
  if (!write_file(d + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n")) return false;
  return run_ok(kOpenssl, {"openssl", "req", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/server.key",
                           "-out", d + "/server.csr", "-subj", "/CN=localhost"}) &&
         run_ok(kOpenssl, {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca_file_,
                           "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt",
                           "-days", "2", "-extfile", d + "/server.ext"});
}

bool MqttBroker::write_config() {
  const std::string& d = dir_.path();
  // With persistence off, retained messages and sessions are gone after a restart.
  std::string config = "user " + current_user() + "\n" +
                       "persistence false\n"
                       "log_dest file " +
                       d +
                       "/mosquitto.log\n"
                       "log_type error\nlog_type warning\nlog_type notice\n"
                       "listener " +
                       std::to_string(port_) + " 127.0.0.1\n";
  switch (kind_) {
    case Kind::kAnonymous:
      config += "allow_anonymous true\n";
      break;
    case Kind::kPassword:
      // -c creates the file anew and -b takes the password from the arguments instead of asking
      // for it.
      if (!run_ok("/usr/bin/mosquitto_passwd",
                  {"mosquitto_passwd", "-b", "-c", d + "/passwords", kUser, kPassword})) {
        return false;
      }
      config += "allow_anonymous false\npassword_file " + d + "/passwords\n";
      break;
    case Kind::kTls:
      if (!make_tls_files()) return false;
      {
        const std::string tls = "cafile " + ca_file_ + "\ncertfile " + d + "/server.crt\nkeyfile " +
                                d + "/server.key\n";
        // The same broker under an address its certificate does not name.
        config += tls + "listener " + std::to_string(port_) + " 127.0.0.2\n" + tls +
                  "allow_anonymous true\n";
      }
      break;
  }
  config_ = d + "/mosquitto.conf";
  return write_file(config_, config);
}

bool MqttBroker::start() {
  if (dir_.path().empty()) {
    ADD_FAILURE() << "no temporary directory for the broker";
    return false;
  }
  // Skipped after a successful start, so restart() keeps the port, certificates and passwords, and
  // clients can reconnect to the same url().
  if (config_.empty()) {
    port_ = free_loopback_port();
    if (port_ == 0 || !write_config()) {
      ADD_FAILURE() << "cannot configure the broker";
      return false;
    }
  }
  process_ = std::make_unique<ChildProcess>(kMosquitto,
                                            std::vector<std::string>{"mosquitto", "-c", config_});
  // Looks at the port alone, so a broker that exits at once is also noticed only after the ten
  // seconds. Its log file outlives kill() and goes into the failure message.
  if (!eventually([this] { return accepts_connections(port_); }, std::chrono::seconds(10))) {
    kill();
    ADD_FAILURE() << "mosquitto does not listen on " << port_ << ":\n" << log();
    return false;
  }
  return true;
}

// SIGKILL leaves the broker no time to take leave of its clients: they just lose the connection.
// Waiting for its end lets restart() bind the same port again. Does nothing when no broker runs.
void MqttBroker::kill() {
  if (process_ == nullptr) return;
  process_->send(SIGKILL);  // a frozen one too
  (void)process_->wait();
  process_.reset();
}

std::string MqttBroker::log() const {
  std::ifstream in(dir_.path() + "/mosquitto.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stopped process keeps its sockets open, so clients meet silence rather than a closed
// connection. The kernel may still complete new TCP connections meanwhile.
void MqttBroker::freeze() {
  if (process_ != nullptr) process_->send(SIGSTOP);
}

void MqttBroker::thaw() {
  if (process_ != nullptr) process_->send(SIGCONT);
}

bool MqttBroker::restart() {
  kill();
  return start();
}

MqttTestClient::MqttTestClient(int port, Options options)
    : port_(port), options_(std::move(options)) {
  init_library();
  // Without an id the library makes one up, which requires the clean session asked for by `true`.
  // `this` comes back to the callbacks as `self`, so the object must stay where it is.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, &MqttTestClient::on_connect);
  mosquitto_subscribe_callback_set(mosq_, &MqttTestClient::on_subscribe);
  mosquitto_publish_callback_set(mosq_, &MqttTestClient::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttTestClient::on_message);
  if (!options_.user.empty()) {
    mosquitto_username_pw_set(mosq_, options_.user.c_str(), options_.password.c_str());
  }
  if (!options_.ca_file.empty()) {
    mosquitto_tls_set(mosq_, options_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
}

MqttTestClient::~MqttTestClient() {
  if (mosq_ == nullptr) return;
  // Disconnecting lets the network thread finish by itself; loop_stop() without force joins it and
  // would otherwise go on waiting. Only then may the handle be destroyed, as the callbacks use it
  // and this object.
  if (loop_started_) {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
  }
  mosquitto_destroy(mosq_);
}

bool MqttTestClient::connect() {
  if (mosq_ == nullptr) return false;
  if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
  loop_started_ = true;
  std::unique_lock lock(mu_);
  // mosquitto_connect() does not wait for the broker's verdict, which arrives through
  // on_connect(). connack_ is negative until then; 0 means accepted, another code refused, such as
  // 5 for not authorised. After a timeout the result is false as well.
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connack_ >= 0; });
  return connack_ == 0;
}

// The acknowledgement may arrive before this is called; acked_ keeps it, so it is not missed.
// Subscriptions and publications draw their ids from the same sequence of the client, so one list
// serves both.
bool MqttTestClient::wait_for_mid(int mid) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
  });
}

// True means that the broker has answered, so messages published from now on can be expected; the
// granted QoS is not looked at.
bool MqttTestClient::subscribe(const std::string& topic) {
  int mid = 0;
  if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
  return wait_for_mid(mid);
}

bool MqttTestClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  // At QoS 1 the publish callback runs when the broker acknowledges, so true means that it has the
  // message. At QoS 0 it would run as soon as the message was sent.
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  return wait_for_mid(mid);
}

std::vector<MqttMessage> MqttTestClient::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<MqttMessage> MqttTestClient::on(const std::string& topic) const {
  std::vector<MqttMessage> found;
  // messages() returns a copy, so moving out of it leaves messages_ untouched.
  for (MqttMessage& message : messages()) {
    if (message.topic == topic) found.push_back(std::move(message));
  }
  return found;
}

// Messages already received count too: `done` is checked before any waiting. It runs with mu_
// held, so it must use the list it is given and not call messages(), on() or clear().
bool MqttTestClient::wait_until(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

// An equal message from earlier satisfies this at once; call clear() first to wait for a repeated
// one.
bool MqttTestClient::wait_for(const std::string& topic, const std::string& payload,
                              std::chrono::milliseconds limit) const {
  return wait_until(
      [&](const std::vector<MqttMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(), [&](const MqttMessage& m) {
          return m.topic == topic && m.payload == payload;
        });
      },
      limit);
}

void MqttTestClient::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

void MqttTestClient::on_connect(mosquitto*, void* self, int code) {
  auto* client = static_cast<MqttTestClient*>(self);
  {
    std::lock_guard lock(client->mu_);
    // Written under the lock, so that a waiter cannot miss the change between its check and its
    // sleep.
    client->connack_ = code;
  }
  client->changed_.notify_all();
}

void MqttTestClient::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* client = static_cast<MqttTestClient*>(self);
  {
    std::lock_guard lock(client->mu_);
    client->acked_.push_back(mid);
  }
  client->changed_.notify_all();
}

// Both acknowledgements come down to recording an id, so the same code does it.
void MqttTestClient::on_publish(mosquitto* mosq, void* self, int mid) {
  on_subscribe(mosq, self, mid, 0, nullptr);
}

void MqttTestClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttTestClient*>(self);
  // The library frees `message` after the callback, hence the copy. The payload is taken by length
  // since it may contain NUL bytes or be empty.
  MqttMessage copy{message->topic,
                   std::string(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(std::max(message->payloadlen, 0))),
                   message->retain};
  {
    std::lock_guard lock(client->mu_);
    client->messages_.push_back(std::move(copy));
  }
  client->changed_.notify_all();
}

}  // namespace support
