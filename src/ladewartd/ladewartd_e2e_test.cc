// The built ladewartd program: its option rules and its clean ending on a
// signal, against the bundled simulator and the real Chromium.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <utility>

#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/leftovers.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/process_runner.h"
#include "tests/support/raw_http.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

using support::free_port;

// Puts the program's name in front as argv[0] and returns only when the program has ended, so it
// suits runs that end by themselves; the tests that need a live service start it on another
// thread.
support::ProcessResult run_ladewartd(std::vector<std::string> args) {
  args.insert(args.begin(), "ladewartd");
  return support::run_process(LADEWARTD_EXECUTABLE, args);
}

TEST(LadewartdProgram, RefusesBadOptionsWithExit2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {"no host", {}, "-host is required"},
      {"open address without a token", {"-host", "b", "-listen", "0.0.0.0:8468"},
       "refusing to listen on 0.0.0.0 without -token-file: anyone who can reach that address "
       "could press the wallbox's buttons"},
      {"missing token file", {"-host", "b", "-token-file", "/nonexistent/token"},
       "cannot read the token file /nonexistent/token: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ProcessResult result = run_ladewartd(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    // Only the first line is compared, so diagnostics after it may change freely. Without a
    // newline find() gives npos and substr() keeps the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line) << result.err;
  }
}

TEST(LadewartdProgram, SigtermDuringAJobLetsItFinishThenLeavesNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    wallbox_sim::Options slow;
    slow.buttons_delay = 2s;  // the press is under way when the signal comes
    wallbox_sim::Simulator sim(slow);
    ASSERT_TRUE(sim.start().has_value());
    support::TempDir tmp("ladewartd-term");
    // The address is unique to this run, so it also serves as the mark by which pids_mentioning()
    // finds the service's process below.
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    // run_process() returns only at the program's end, hence the extra thread. TMPDIR points into
    // a directory of this test's own, so whatever the service leaves behind shows up there.
    auto service = std::async(std::launch::async, [&] {
      return support::run_process(LADEWARTD_EXECUTABLE,
                                  {"ladewartd", "-host", sim.host_port(), "-listen", listen},
                                  false, {"TMPDIR=" + tmp.path()});
    });
    httplib::Client client("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
    client.set_read_timeout(60, 0);
    // Until the port is open Get() yields an empty result, so it is tested before its status is
    // read.
    ASSERT_TRUE(support::eventually([&] {
      auto res = client.Get("/healthz");
      return res && res->status == 200;
    }));
    auto press = std::async(std::launch::async, [&] { return client.Post("/start"); });
    // The signal has to come while the job runs. The page has been loaded by now, but its buttons
    // appear only after 2 s, so the press is still to come.
    ASSERT_TRUE(sim.wait_for_loads(1, std::chrono::steady_clock::now() + 60s));
    std::vector<pid_t> service_pids = support::pids_mentioning(listen);
    // The signal goes to the first match, so there must be exactly one; with several it could hit
    // another process.
    ASSERT_EQ(service_pids.size(), 1u);
    ::kill(service_pids[0], sig);

    auto pressed = press.get();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->status, 200) << pressed->body;
    EXPECT_TRUE(sim.wait_for_presses("Start Charging", 1, std::chrono::steady_clock::now() + 10s));
    // Exactly one press: ending the service must neither lose the running job nor make it press
    // again.
    EXPECT_EQ(sim.presses("Start Charging"), 1);
    support::ProcessResult result = service.get();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // One line for the health checks that got an answer, one for the press.
    EXPECT_NE(result.err.find(" POST /start 200 "), std::string::npos) << result.err;
    EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
    // Checked only after the service has ended: a process that still mentions the temporary
    // directory would be one it left running.
    EXPECT_TRUE(support::pids_mentioning(tmp.path()).empty());
  }
}

TEST(LadewartdProgram, APortInUseIsAFatalLineAndExit1) {
  // Close-on-exec keeps the spawned program from inheriting this socket. It stays open until that
  // program has ended, so the port is taken for the whole run.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The port was left at 0 in the bind, so the kernel chose one; this writes it into `address`, in
  // network byte order, which ntohs() turns back below.
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The host is just a filler that satisfies the option rules: run() returns 1 as soon as bind()
  // fails, before it would serve.
  support::ProcessResult result = run_ladewartd({"-host", "b", "-listen", listen});
  ::close(taken);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  // The fatal line: the message alone after the stamp, no "ERROR: ".
  EXPECT_NE(result.err.find(" cannot listen on " + listen + ": Address already in use\n"),
            std::string::npos)
      << result.err;
}

// A running program on loopback for the tests below; ended with SIGTERM.
class RunningService {
 public:
  RunningService(std::vector<std::string> args, std::vector<std::string> environment = {})
      : listen_("127.0.0.1:" + std::to_string(free_port())) {
    args.insert(args.begin(), {"ladewartd", "-listen", listen_});
    environment.push_back("TMPDIR=" + tmp_.path());
    // The lambda copies its arguments because it runs on after the constructor has returned and
    // its parameters are gone.
    result_ = std::async(std::launch::async, [args, environment] {
      return support::run_process(LADEWARTD_EXECUTABLE, args, false, environment);
    });
  }
  // stop() takes the result out of the future and so makes it invalid. A test that has stopped the
  // service itself leaves nothing to do here; one that returned early on a failed assertion has
  // its service ended.
  ~RunningService() {
    if (result_.valid()) stop();
  }

  int port() const { return std::stoi(listen_.substr(listen_.find(':') + 1)); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(60, 0);
    return c;
  }
  bool wait_until_up() const {
    return support::eventually([this] {
      auto res = client().Get("/healthz");
      return res && res->status == 200;
    });
  }
  // Gives 0 unless exactly one process matches. stop() must then skip the kill, because kill(0,
  // ...) would signal the test's own process group.
  pid_t pid() const {
    std::vector<pid_t> pids = support::pids_mentioning(listen_);
    return pids.size() == 1 ? pids[0] : 0;
  }
  // Good for one call only, since get() leaves the future without a result.
  support::ProcessResult stop() {
    if (pid_t p = pid()) ::kill(p, SIGTERM);
    return result_.get();
  }

 private:
  // Members are destroyed in reverse order, so the future, and with it the program's run, is done
  // with before its temporary directory is removed.
  support::TempDir tmp_{"ladewartd-prog"};
  std::string listen_;
  std::future<support::ProcessResult> result_;
};

// Writes `chunks` pieces made by `piece` until the server closes the
// connection, reading its answer meanwhile; the answer and the bytes sent.
std::pair<std::string, std::uint64_t> flood(int port, const std::string& head,
                                            const std::function<std::string()>& piece,
                                            int chunks) {
  support::RawConnection connection("127.0.0.1", port);
  std::uint64_t sent = 0;
  bool open = connection.send(head);
  // The piece is made once and sent again and again, so a long flood costs the test the memory of
  // one piece.
  const std::string bytes = piece();
  for (int i = 0; open && i < chunks; ++i) {
    open = connection.send(bytes);
    // Only whole pieces that were sent count; the head is left out.
    if (open) sent += bytes.size();
  }
  return {connection.read_all(10s), sent};
}

// Floods from a client without the token: a 200 MiB chunked body and a
// 128 MiB request line. Both are refused early, and the service's memory
// never grows with them.
TEST(LadewartdProgram, FloodsWithoutTheTokenAreRefusedEarly) {
  support::TempDir secrets("ladewartd-secrets");
  const std::string token_file = secrets.path() + "/token";
  std::ofstream(token_file) << "geheim\n";
  RunningService service({"-host", "127.0.0.1:1", "-token-file", token_file});
  ASSERT_TRUE(service.wait_until_up());
  const pid_t pid = service.pid();
  ASSERT_NE(pid, 0);
  constexpr int kMiB = 1 << 20;

  // The chunk size is hexadecimal: 100000 is 1048576, the very length of the string of x. No
  // closing zero chunk follows, so a server that waited for the end of the body before checking
  // the token would not answer 401 here.
  auto [body_answer, body_sent] = flood(
      service.port(),
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      [] { return "100000\r\n" + std::string(kMiB, 'x') + "\r\n"; }, 200);
  EXPECT_EQ(support::status_of(body_answer), 401) << body_answer.substr(0, 200);
  // The limit is well above zero because socket buffers on both sides take in data that the
  // service never reads; 32 of the 200 MiB still shows that it stopped early.
  EXPECT_LT(body_sent, std::uint64_t{32} * kMiB) << "the body was read on";

  // The pieces hold no line end, so the request line never completes and the service has to give
  // up on its length alone.
  auto [line_answer, line_sent] =
      flood(service.port(), "GET /", [] { return std::string(kMiB, 'a'); }, 128);
  EXPECT_LT(line_sent, std::uint64_t{32} * kMiB) << "the request line was read on";

  // The peak, not the present size, so memory taken and freed again during a flood counts too.
  // Holding either flood whole, 128 or 200 MiB, would break the 64 MiB limit. It is read before
  // stop(), while the process still exists.
  const std::uint64_t peak = support::peak_resident_bytes(pid);
  std::cout << "service peak resident memory after the floods: " << peak / 1024 << " KiB\n";
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::uint64_t{64} * kMiB);
  EXPECT_EQ(service.client().Get("/healthz")->status, 200);
  EXPECT_EQ(service.stop().exit_status, 0);
}

// Under systemd the token comes as a credential: a private copy in
// $CREDENTIALS_DIRECTORY, used when no -token-file is given.
TEST(LadewartdProgram, TakesTheTokenFromItsCredential) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::TempDir credentials("ladewartd-cred");
  // The file has to be called "token", the name that main looks up in the credentials directory.
  std::ofstream(credentials.path() + "/token") << "geheim\n";
  RunningService service({"-host", sim.host_port()},
                         {"CREDENTIALS_DIRECTORY=" + credentials.path()});
  ASSERT_TRUE(service.wait_until_up());
  // The refusal shows that the credential was taken up: on a loopback address the service would
  // also start without a token.
  EXPECT_EQ(service.client().Get("/modus")->status, 401);
  auto read = service.client().Get("/modus", {{"Authorization", "Bearer geheim"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "Eco");
  EXPECT_EQ(service.stop().exit_status, 0);
}

TEST(LadewartdProgram, ListensWithATokenFile) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::TempDir tmp("ladewartd-token");
  support::TempDir secrets("ladewartd-secrets");
  const std::string token_file = secrets.path() + "/token";
  // The blanks around the word are deliberate: the request below sends the bare word, so the
  // service has to trim what it reads from the file.
  std::ofstream(token_file) << "  geheim \n";
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto service = std::async(std::launch::async, [&] {
    // Mixes the accepted spellings: two dashes with a separate value, two dashes with an equals
    // sign, and a single dash.
    return support::run_process(
        LADEWARTD_EXECUTABLE,
        {"ladewartd", "--host", sim.host_port(), "--listen=" + listen, "-token-file", token_file},
        false, {"TMPDIR=" + tmp.path()});
  });
  httplib::Client client("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
  client.set_read_timeout(60, 0);
  ASSERT_TRUE(support::eventually([&] {
    auto res = client.Get("/healthz");
    return res && res->status == 200;
  }));
  auto refused = client.Get("/modus");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto read = client.Get("/modus", {{"Authorization", "Bearer geheim"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "Eco");

  std::vector<pid_t> pids = support::pids_mentioning(listen);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  support::ProcessResult result = service.get();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(tmp.entries().empty());
}

// As a Home Assistant add-on runs it: the API listener with its token, and
// the ingress listener for the Supervisor's proxy alone, without one.
TEST(LadewartdProgram, TheIngressListenerServesItsPeerAloneWithoutTheToken) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::TempDir tmp("ladewartd-ingress");
  support::TempDir secrets("ladewartd-secrets");
  const std::string token_file = secrets.path() + "/token";
  std::ofstream(token_file) << "geheim\n";
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  const int ingress_port = free_port();
  auto service = std::async(std::launch::async, [&] {
    return support::run_process(
        LADEWARTD_EXECUTABLE,
        {"ladewartd", "-host", sim.host_port(), "-listen", listen, "-token-file", token_file,
         "-ingress-listen", "127.0.0.1:" + std::to_string(ingress_port), "-ingress-peer",
         "127.0.0.2"},
        false, {"TMPDIR=" + tmp.path()});
  });
  // One request to the ingress listener from `from`; the whole answer.
  auto ingress = [&](const std::string& from, const std::string& path) {
    support::RawConnection c(from, ingress_port);
    if (!c.connected()) return std::string();  // not listening yet
    // "Connection: close" makes the server end the connection after its answer, so read_all() need
    // not wait out its 60 s. The user name is looked for in the log at the end.
    c.send("GET " + path +
           " HTTP/1.1\r\nHost: ha.example:8123\r\nX-Remote-User-Name: anna\r\n"
           "Connection: close\r\n\r\n");
    return c.read_all(60s);
  };
  ASSERT_TRUE(support::eventually(
      [&] { return support::status_of(ingress("127.0.0.2", "/healthz")) == 200; }));
  const std::string read = ingress("127.0.0.2", "/modus");
  EXPECT_EQ(support::status_of(read), 200) << read;
  // The blank line directly before the word shows that the body is exactly "Eco".
  EXPECT_TRUE(read.ends_with("\r\n\r\nEco")) << read;
  EXPECT_EQ(ingress("127.0.0.3", "/modus"), "") << "another address is closed unanswered";

  // The open ingress listener must not loosen the API listener, which still asks for the token,
  // even from loopback.
  httplib::Client api("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
  auto refused = api.Get("/modus");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  std::vector<pid_t> pids = support::pids_mentioning(listen);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  support::ProcessResult result = service.get();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("127.0.0.2 GET /modus 200 "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("ms user \"anna\""), std::string::npos) << result.err;
  EXPECT_TRUE(tmp.entries().empty());
}

// Standard error is a pipe that nobody reads (a journal that stalls) while
// requests, reads and junk on the MQTT command topic arrive: everything is
// answered, and once the pipe is read, a line tells how many lines went.
TEST(LadewartdProgram, AStandardErrorNobodyReadsHoldsUpNothing) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::MqttBroker broker;
  ASSERT_TRUE(broker.start());
  support::TempDir tmp("ladewartd-stalled");
  int err[2];
  // Both ends are close-on-exec, so the service gets only the copy made for its standard error.
  // The pipe is then shrunk to 4096 bytes so that it fills after a few lines.
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::fcntl(err[1], F_SETPIPE_SZ, 4096);
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"ladewartd", "-host", sim.host_port(), "-listen",
                                   listen,      "-mqtt", broker.url()};
  // posix_spawn wants arrays of plain pointers that end in a null one. They point into the strings
  // of `args` and `environment`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This replaces the test's environment instead of adding to it, so PATH has to be given as well.
  std::vector<std::string> environment = {"TMPDIR=" + tmp.path(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Spawned by hand because run_process() collects standard error, while here it must stay unread.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, LADEWARTD_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  // A failed assertion must not leave the service (and its browser) behind.
  struct EndOnExit {
    // A reference, so that setting the test's `pid` to 0 after the wait also keeps this from
    // signalling a process that has been reaped.
    pid_t& pid;
    int fd;
    ~EndOnExit() {
      ::close(fd);  // a write to it fails from now on, so nothing blocks the ending
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } end_on_exit{pid, err[0]};

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  ASSERT_TRUE(support::eventually([&] {
    auto res = client.Get("/healthz");
    return res && res->status == 200;
  }));
  support::MqttTestClient junk(broker.port());
  ASSERT_TRUE(junk.connect());
  auto received = [&] {
    auto res = client.Get("/metrics");
    if (!res) return -1;
    // The newline in front ties the match to the start of a line, past any comment line that names
    // the metric. stoi() stops at the line's end; -1 means that there is no count yet.
    const std::string name = "\nladewartd_mqtt_messages_received_total ";
    const std::size_t at = res->body.find(name);
    return at == std::string::npos ? -1 : std::stoi(res->body.substr(at + name.size()));
  };
  // Junk on the command topic, one ERROR line each before, until the
  // service has taken 200 (those sent before it subscribed are lost).
  int sent = 0;
  EXPECT_TRUE(support::eventually([&] {
    for (int i = 0; i < 50; ++i, ++sent) {
      // The second line of each message looks like a log line of its own. The service must not
      // write it out as one, which the search near the end checks.
      junk.publish("ladewart/command", "junk\n2025/01/01 00:00:00 forged " + std::to_string(sent));
    }
    return received() >= 200;
  })) << "the MQTT thread took the junk";
  // Far more lines than the pipe and the queue hold: every request answers.
  int answered = 0;
  // One request after another on one client: if logging blocked the service, the first stuck
  // request would time out and the count would fall short of 1500.
  for (int i = 0; i < 1500; ++i) {
    auto res = client.Get(i % 2 == 0 ? "/healthz" : "/nothing");
    answered += res && (res->status == 200 || res->status == 404) ? 1 : 0;
  }
  EXPECT_EQ(answered, 1500);
  // Reading the mode takes a whole job with a page load, so the worker and the browser are not
  // held up either.
  auto read = client.Get("/modus");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "Eco");
  // Read now: the drop count follows.
  std::string text;
  // Only this thread touches `text` until reader.get() has returned; the searches come after that,
  // so no lock is needed.
  auto reader = std::async(std::launch::async, [&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(err[0], buffer, sizeof buffer);
      // The test has closed its own writing end, so read() returns 0 once the service has ended
      // and the last copy is gone.
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  });
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  reader.get();
  EXPECT_NE(text.find(" log lines dropped: standard error did not take them in time\n"),
            std::string::npos)
      << text.substr(0, 2000);
  // The junk is limited to a few lines, each one line.
  std::size_t junk_lines = 0;
  for (std::size_t at = text.find("dropped the unknown command"); at != std::string::npos;
       at = text.find("dropped the unknown command", at + 1)) {
    ++junk_lines;
  }
  // At least 200 of these messages were taken in, so at most 10 lines means that the service
  // limits how often it reports them.
  EXPECT_LE(junk_lines, 10u);
  EXPECT_EQ(text.find("\n2025/01/01 00:00:00 forged"), std::string::npos);
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace ladewartd
