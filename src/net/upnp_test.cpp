/*
 * Drives the port-mapping service against a fake Internet gateway device on loopback and checks
 * what it maps, renews, deletes and reports. FakeGateway answers SSDP searches on one thread and
 * serves its description and WANIPConnection control actions on another. It records each control
 * call so tests can inspect the requested ports, client, lease and protocol. MappingNode couples a
 * swarm listening on a loopback TCP port with a service using short lease, renewal and search
 * times, and collects every event it emits. Each test runs the io_context until an expected event
 * or gateway call appears or ten seconds pass.
 */
#include "net/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "net/netns_test_support.h"
#include "net/test_support.h"

namespace kelvo::net {
namespace {

// How long the fake's loops sleep in poll before looking at the stop flag.
constexpr int FAKE_POLL_MS = 50;
constexpr std::uint16_t SSDP_PORT = 1900;

// Finds a header by case-insensitive name at the start of a line and returns its value with
// surrounding spaces and double quotes removed, or an empty string when absent. The search runs on
// a lowered copy but slices the original text, which has the same offsets. For "\r\nST:
// ssdp:all\r\n" the match is at the '\n', and start = at + 4 skips '\n', "ST" and ':'. Trimming
// the leading space then leaves ssdp:all.
std::string header_value(const std::string& text, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto l = lower(text);
  auto at = l.find("\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 2;
  auto end = text.find("\r\n", start);
  std::string v = text.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.erase(0, 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
  return v;
}

// Returns the text between the first <name> and the following </name>, or empty when the opening
// tag is absent; tags carrying attributes are not matched.
std::string element(const std::string& body, const std::string& name) {
  auto open = "<" + name + ">";
  auto a = body.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  return body.substr(a, body.find("</" + name + ">", a) - a);
}

// An Internet gateway device on loopback: answers SSDP searches on 239.255.255.250:1900,
// serves its description, and takes the WANIPConnection SOAP actions miniupnpc sends.
class FakeGateway {
 public:
  // One recorded control request: the SOAP action and the argument elements it carried, each empty
  // where the request had none.
  struct Call {
    std::string action, external_port, internal_port, internal_client, lease, protocol;
  };
  // The HTTP socket binds an ephemeral loopback port, read back with getsockname so SSDP replies
  // can name it in LOCATION. The SSDP socket binds port 1900 on every interface with SO_REUSEADDR
  // and joins the multicast group on the loopback interface; ok() reports whether that join
  // succeeded. Both threads start last, once every socket is set up.
  explicit FakeGateway(std::string external_ip) : external_ip_(std::move(external_ip)) {
    http_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(http_, 8);
    socklen_t len = sizeof a;
    getsockname(http_, reinterpret_cast<sockaddr*>(&a), &len);
    http_port_ = ntohs(a.sin_port);

    ssdp_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(SSDP_PORT);
    bind(ssdp_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    ssdp_thread_ = std::thread([this] { ssdp_loop(); });
    http_thread_ = std::thread([this] { http_loop(); });
  }
  // Both loops look at stop_ at least every FAKE_POLL_MS, so the joins finish promptly; the
  // sockets are closed only after no thread uses them.
  ~FakeGateway() {
    stop_ = true;
    ssdp_thread_.join();
    http_thread_.join();
    close(ssdp_);
    close(http_);
  }
  bool ok() const { return ok_; }
  // While set, each AddPortMapping gets a SOAP fault, though the call is still recorded.
  void refuse_mappings(bool refuse) { refuse_ = refuse; }
  // Returns copies of the recorded calls for one action in arrival order, under the lock because
  // the HTTP thread appends concurrently.
  std::vector<Call> calls(const std::string& action) {
    std::lock_guard l(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.action == action) out.push_back(c);
    return out;
  }

 private:
  // True when fd became readable within FAKE_POLL_MS; a timeout or poll error gives false so the
  // caller goes back and checks stop_.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, FAKE_POLL_MS) > 0;
  }
  // Answers every M-SEARCH, whatever its target, with a unicast reply to the sender that echoes
  // the ST header and points LOCATION at rootDesc.xml on the HTTP port; other datagrams are
  // ignored.
  void ssdp_loop() {
    char buf[2048];
    while (!stop_) {
      if (!wait_readable(ssdp_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = recvfrom(ssdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string req(buf, static_cast<std::size_t>(n));
      if (req.rfind("M-SEARCH", 0) != 0) continue;
      std::string st = header_value(req, "ST");
      std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                          "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + st +
                          "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 fake/1\r\nLOCATION: http://127.0.0.1:" +
                          std::to_string(http_port_) + "/rootDesc.xml\r\n\r\n";
      sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  // Serves one connection at a time and closes it after a single request, matching the Connection:
  // close in every reply.
  void http_loop() {
    while (!stop_) {
      if (!wait_readable(http_)) continue;
      int c = accept(http_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  // Reads one HTTP request, records control calls and writes a reply: the description for GET
  // /rootDesc.xml, a SOAP response or fault for POST /ctl/IPConn, and 404 for anything else.
  void serve(int c) {
    std::string req;
    char buf[4096];
    std::size_t body_at = std::string::npos;
    // Reads until the header block is complete and the body holds Content-Length bytes. The
    // prefixed "0" makes a missing header parse as zero, while "0" + "250" still gives 250. A
    // closed or failed read ends the loop with whatever arrived.
    while (body_at == std::string::npos || req.size() < body_at + std::stoul("0" + header_value(req, "Content-Length"))) {
      if (!wait_readable(c)) {
        if (stop_) return;
        continue;
      }
      auto n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      if (body_at == std::string::npos)
        if (auto h = req.find("\r\n\r\n"); h != std::string::npos) body_at = h + 4;
    }
    // Without a complete header block the connection is closed unanswered.
    if (body_at == std::string::npos) return;
    std::string body = req.substr(body_at);
    std::string status = "200 OK", content;
    if (req.rfind("GET /rootDesc.xml", 0) == 0) {
      content = description();
    } else if (req.rfind("POST /ctl/IPConn", 0) == 0) {
      // SOAPAction is the quoted service type, '#', then the action name, so the part after '#' is
      // e.g. AddPortMapping. Without a '#', npos + 1 wraps to 0 and the whole value is kept.
      std::string action = header_value(req, "SOAPAction");
      action = action.substr(action.find('#') + 1);
      {
        std::lock_guard l(mu_);
        calls_.push_back({action, element(body, "NewExternalPort"), element(body, "NewInternalPort"),
                          element(body, "NewInternalClient"), element(body, "NewLeaseDuration"),
                          element(body, "NewProtocol")});
      }
      std::string out;
      bool fault = false;
      // GetStatusInfo reports a connected link, GetExternalIPAddress returns the constructor's
      // address, DeletePortMapping succeeds with an empty response, and any other action faults.
      if (action == "GetStatusInfo") {
        out = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
              "</NewLastConnectionError><NewUptime>100</NewUptime>";
      } else if (action == "GetExternalIPAddress") {
        out = "<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>";
      } else if (action == "AddPortMapping") {
        fault = refuse_;
      } else if (action != "DeletePortMapping") {
        fault = true;
      }
      // A fault is an HTTP 500 whose SOAP body carries an Action Failed UPnPError.
      if (fault) {
        status = "500 Internal Server Error";
        content = envelope(
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
            "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode><errorDescription>Action "
            "Failed</errorDescription></UPnPError></detail></s:Fault>");
      } else {
        content = envelope("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
                           out + "</u:" + action + "Response>");
      }
    } else {
      status = "404 Not Found";
    }
    // Content-Length is the byte size of content, so the client can read the body without waiting
    // for the close.
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    (void)!write(c, reply.data(), reply.size());
  }
  static std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
  }
  // Builds one serviceList entry whose control, event and SCPD URLs all derive from path, so
  // WANIPConnection's control URL is /ctl/IPConn, the only path serve() accepts for POST.
  static std::string service(const std::string& type, const std::string& id, const std::string& path) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" +
           id + "</serviceId><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path +
           "</eventSubURL><SCPDURL>/" + path + ".xml</SCPDURL></service>";
  }
  // A root InternetGatewayDevice holding a WANDevice that holds a WANConnectionDevice with the
  // WANIPConnection service; the IPConn control URL is found through that nesting.
  static std::string description() {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
           "</deviceType><friendlyName>fake gateway</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
           service("WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg") +
           "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
           "</deviceType><serviceList>" +
           service("WANIPConnection:1", "WANIPConn1", "IPConn") +
           "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
  }

  std::string external_ip_;
  // -1 until the constructor opens them.
  int http_ = -1, ssdp_ = -1;
  std::uint16_t http_port_ = 0;
  bool ok_ = false;
  // Atomic because test code sets them while the loops read them.
  std::atomic<bool> stop_{false}, refuse_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::thread ssdp_thread_, http_thread_;
};

// A swarm listening on loopback with the port-mapping member beside it.
struct MappingNode {
  explicit MappingNode(asio::io_context& io) : swarm(Swarm::create(io.get_executor(), Keypair::generate())) {
    upnp::Config c;
    c.lease = std::chrono::seconds(5);
    c.renew_interval = std::chrono::milliseconds(300);
    c.ssdp_wait = std::chrono::milliseconds(300);
    service = upnp::Service::create(swarm, c);
    service->add_event_listener([this](const upnp::Event& e) { events.push_back(e); });
    service->start();
    if (swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) port = *swarm->listen_addresses().at(0).components()[1].port();
  }
  ~MappingNode() { swarm->shutdown(); }
  // Counts the collected events holding alternative E.
  template <class E>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<E>(e); }));
  }
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<upnp::Service> service;
  std::vector<upnp::Event> events;
  std::uint16_t port = 0;
};

// Checks one mapping's whole life. The gateway's external address joined with the listen port is
// announced once and becomes the swarm's external address. Renewals repeat the same
// AddPortMapping, and shutdown deletes it.
TEST(Upnp, MapsTheListenPortRenewsItAndDeletesItAtShutdown) {
  KELVO_ENTER_PRIVATE_NETWORK();
  FakeGateway gateway("198.18.0.7");
  ASSERT_TRUE(gateway.ok());
  asio::io_context io;
  MappingNode node(io);
  ASSERT_NE(node.port, 0);
  auto want = *Multiaddr::parse("/ip4/198.18.0.7/tcp/" + std::to_string(node.port));
  ASSERT_TRUE(testing::run_until(io, [&] { return node.count<upnp::NewExternalAddr>() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(std::get<upnp::NewExternalAddr>(node.events.at(0)).address, want);
  EXPECT_EQ(node.swarm->external_addresses(), std::vector<Multiaddr>{want});
  // Renewed while the lease runs, with the same mapping each time.
  ASSERT_TRUE(testing::run_until(io, [&] { return gateway.calls("AddPortMapping").size() >= 3; }, std::chrono::seconds(10)));
  for (const auto& c : gateway.calls("AddPortMapping")) {
    EXPECT_EQ(c.external_port, std::to_string(node.port));
    EXPECT_EQ(c.internal_port, std::to_string(node.port));
    EXPECT_EQ(c.internal_client, "127.0.0.1");
    EXPECT_EQ(c.protocol, "TCP");
    EXPECT_EQ(c.lease, "5");
  }
  EXPECT_EQ(node.events.size(), 1u) << "a renewal announces nothing new";
  bool done = false;
  // shutdown() deletes off the strand and only then runs the callback on it, so once done is true
  // the single mapping's DeletePortMapping has reached the gateway.
  node.service->shutdown([&] { done = true; });
  ASSERT_TRUE(testing::run_until(io, [&] { return done; }, std::chrono::seconds(10)));
  auto deleted = gateway.calls("DeletePortMapping");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].external_port, std::to_string(node.port));
  EXPECT_EQ(deleted[0].protocol, "TCP");
}

// Refusing mappings makes the next renewal fail, which emits ExpiredExternalAddr and removes the
// address from the swarm. Once the gateway accepts again, a later attempt succeeds and a second
// NewExternalAddr restores exactly one external address.
TEST(Upnp, AMappingThatCannotBeRenewedExpiresAndComesBackWhenTheGatewayDoes) {
  KELVO_ENTER_PRIVATE_NETWORK();
  FakeGateway gateway("198.18.0.7");
  asio::io_context io;
  MappingNode node(io);
  ASSERT_TRUE(testing::run_until(io, [&] { return node.count<upnp::NewExternalAddr>() == 1; }, std::chrono::seconds(10)));
  gateway.refuse_mappings(true);
  ASSERT_TRUE(testing::run_until(io, [&] { return node.count<upnp::ExpiredExternalAddr>() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(node.swarm->external_addresses().empty());
  gateway.refuse_mappings(false);
  ASSERT_TRUE(testing::run_until(io, [&] { return node.count<upnp::NewExternalAddr>() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(node.swarm->external_addresses().size(), 1u);
}

TEST(Upnp, AGatewayWithAPrivateExternalAddressIsNotRoutable) {
  KELVO_ENTER_PRIVATE_NETWORK();
  FakeGateway gateway("10.0.0.1");
  asio::io_context io;
  MappingNode node(io);
  ASSERT_TRUE(testing::run_until(io, [&] { return !node.events.empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(std::holds_alternative<upnp::NonRoutableGateway>(node.events.at(0)));
  EXPECT_TRUE(gateway.calls("AddPortMapping").empty());
  EXPECT_TRUE(node.swarm->external_addresses().empty());
}

// No FakeGateway runs here, so the search, bounded by the 300 ms SSDP wait, finds nothing and
// GatewayNotFound is the first event.
TEST(Upnp, NoGatewayAnsweringIsReported) {
  KELVO_ENTER_PRIVATE_NETWORK();
  asio::io_context io;
  MappingNode node(io);
  ASSERT_TRUE(testing::run_until(io, [&] { return !node.events.empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(std::holds_alternative<upnp::GatewayNotFound>(node.events.at(0)));
}

}  // namespace
}  // namespace kelvo::net
