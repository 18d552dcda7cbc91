// The receiver search on a network of its own: the test program runs in a fresh network
// namespace (in-private-network.sh), builds a LAN there, a bridge "lan0" holding the Host's
// address 192.168.1.20/24, and puts test hosts on it, each in a namespace of its own behind
// a veth pair, running the receiver simulator. Every probe and answer stays inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "net/ControlClient.h"
#include "net/Discovery.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/PeerProcess.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bridge made in SetUp. It is also the adapter name CheckLocalNetwork is expected to report,
// and every TestHost port is attached to it.
constexpr const char* kLan = "lan0";
// The Host's own address on the bridge. kFromHost matches records whose source is this address, so
// a counted probe came from the code under test through lan0.
constexpr const char* kHostAddress = "192.168.1.20";
constexpr const char* kLanPrefix = "24";
// Test host N gets 192.168.1.(100+N). AddHosts numbers hosts from 1, so the first host is .101 and
// the sixth is .106.
constexpr int kFirstTestHost = 100;
constexpr auto kCommandTimeout = 10s;
// Upper bound for each Eventually wait during setup: a namespace appearing, the bridge and ports
// forwarding, a simulator writing its ready file.
constexpr auto kSetupLimit = 30s;
// Seconds, given as text both to each holder's sleep and to the simulator's --duration. A holder's
// namespace therefore goes away once its sleep ends, even if teardown never runs.
constexpr const char* kSimulatorLifetime = "300";

// Both hints are compared verbatim with CheckLocalNetwork's hint. Search failure messages are "No
// receivers found yet." followed directly by one of them, with nothing in between.
constexpr const char* kLanHint =
    "If devices are not found, make sure both are on the same LAN, not Guest Wi-Fi, and "
    "AP/Client Isolation is disabled.";
constexpr const char* kVpnHint =
    "VPN detected. If devices are not found, disable the VPN and try again.";

// Runs a command to its end and returns what it printed (standard error included); throws
// with that text when it fails.
std::string Command(const std::vector<std::string>& args) {
    // In `sh -c '"$@" 2>&1' sh a b`, the trailing "sh" becomes $0, so args become $1… exactly as
    // given, with no shell parsing. Standard error is merged into the captured output, e.g.
    // {"ip","link","show"} runs ip link show with both streams captured.
    std::vector<std::string> shell = {"sh", "-c", "\"$@\" 2>&1", "sh"};
    shell.insert(shell.end(), args.begin(), args.end());
    const std::optional<platform::CapturedRun> run =
        platform::RunAndCapture(shell, kCommandTimeout);
    // The joined command text is used only in the exception message.
    std::string line;
    for (const std::string& arg : args) {
        line += (line.empty() ? "" : " ") + arg;
    }
    // A run that did not finish (nullopt) and a nonzero exit both throw. Setup code lets this fail
    // the test, while ~TestHost swallows it.
    if (!run || run->exitCode != 0) {
        throw std::runtime_error(line + " failed: " + (run ? run->output : "did not finish"));
    }
    return run->output;
}

// Whether an `ip -o link` line shows a link in use: the carrier alone is not enough, since
// the operational state (what the Host reads) follows it a little later.
bool Operational(const std::string& linkLine) {
    // LOWER_UP is the carrier flag. "state UNKNOWN" is accepted as well as "state UP" because
    // links such as the TUN device used here may report no definite operational state.
    return linkLine.find("LOWER_UP") != std::string::npos &&
           (linkLine.find("state UP") != std::string::npos ||
            linkLine.find("state UNKNOWN") != std::string::npos);
}

// A TUN device, as a VPN client makes one; it has a carrier while this object holds it open.
class TunnelAdapter {
  public:
    // A non-persistent TUN device exists only while a descriptor to it is open. O_CLOEXEC keeps
    // children started by Command or PeerProcess from inheriting it, so this object alone decides
    // its lifetime.
    explicit TunnelAdapter(const std::string& name)
        : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("/dev/net/tun: ") + std::strerror(errno));
        }
        ifreq request{};
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
        // At most IFNAMSIZ-1 characters are copied into the zero-initialised request, so the name
        // stays NUL-terminated; a longer name is cut short.
        name.copy(request.ifr_name, IFNAMSIZ - 1);
        if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
            // errno is saved first because close() may overwrite it.
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(error));
        }
    }
    // Closing the only descriptor removes the device, so tun0 disappears when the object leaves
    // scope.
    ~TunnelAdapter() { ::close(fd_); }
    TunnelAdapter(const TunnelAdapter&) = delete;
    TunnelAdapter& operator=(const TunnelAdapter&) = delete;

  private:
    int fd_;
};

// A simulator scenario: `count` copies of the discovery answer `answer`, sent `delayMs` after
// the probe arrived, and the answers to "/v1/info" (a JSON list), used in turn.
std::string ScenarioWithAnswer(std::string_view answer, int delayMs, int count,
                               std::string_view infoAnswers) {
    // Quotes and backslashes are escaped so the answer can sit inside a JSON string literal, e.g.
    // {"a":1} becomes {\"a\":1}.
    std::string escaped;
    for (const char c : answer) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    // infoAnswers is inserted raw, so it must already be a JSON list. With an empty answer and
    // count 0 (third test), the simulator never answers broadcasts, but it still serves /v1/info.
    return R"({"receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},)"
           R"( "discovery": {"delayMs": )" +
           std::to_string(delayMs) + R"(, "count": )" + std::to_string(count) + R"(, "raw": ")" +
           escaped + R"("}, "routes": {"GET /v1/info": )" + std::string(infoAnswers) + "}}";
}

// One machine on the test LAN: a namespace of its own (held by a sleeping process), the
// end of a veth pair whose other end is a port of the bridge, an address 192.168.1.1NN,
// and optionally the receiver simulator on that address with its record.
class TestHost {
  public:
    // The order matters: the holder's namespace must exist before the veth peer can be moved into
    // it by pid, and eth0 must be up with its address before the simulator binds there.
    TestHost(const fs::path& folder, int number, std::optional<std::string> scenario)
        : folder_(folder / ("host" + std::to_string(number))),
          address_("192.168.1." + std::to_string(kFirstTestHost + number)),
          port_("h" + std::to_string(number)) {
        fs::create_directories(folder_);
        // unshare --net starts sleep in a new network namespace. That process keeps the namespace
        // alive, and nsenter reaches it through /proc/<pid>/ns/net.
        holder_ = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{"unshare", "--net", "--", "sleep", kSimulatorLifetime},
            folder_ / "holder.out");
        // Right after the start, the child may not have unshared yet, and its link then still
        // names this process's namespace. The wait therefore lasts until the link is readable and
        // differs.
        const fs::path ownNamespace = fs::read_symlink("/proc/self/ns/net");
        if (!test::Eventually(
                [&] {
                    std::error_code error;
                    const fs::path theirs = fs::read_symlink(NamespacePath(), error);
                    return !error && theirs != ownNamespace;
                },
                kSetupLimit)) {
            throw std::runtime_error("the namespace of test host " + address_ + " did not appear");
        }
        const std::string pid = std::to_string(holder_->pid());
        // The peer end is created straight inside the holder's namespace as eth0. Every host can
        // use that name because each has its own namespace, but the outer names h1, h2… must be
        // unique here.
        Command({"ip", "link", "add", port_, "type", "veth", "peer", "name", "eth0", "netns", pid});
        Command({"ip", "link", "set", port_, "master", kLan, "up"});
        Inside({"ip", "link", "set", "lo", "up"});
        Inside({"ip", "link", "set", "eth0", "up"});
        Inside({"ip", "address", "add", address_ + "/" + kLanPrefix, "dev", "eth0"});
        if (scenario) {
            StartSimulator(*scenario);
        }
    }
    // Teardown runs in this order: the simulator running inside the namespace stops first, then
    // the veth pair is removed, and only then does the holder end, releasing the namespace. A
    // failing delete is ignored because a destructor must not throw.
    ~TestHost() {
        simulator_.reset();
        // Deleting one end of the pair deletes both at once, so the next host may reuse the name.
        try {
            Command({"ip", "link", "delete", port_});
        } catch (const std::exception&) {
        }
        holder_.reset();
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    const std::string& address() const { return address_; }

    // The link is up on both ends and the bridge forwards through its port.
    bool LinkReady() const {
        // Until the bridge port reaches forwarding, broadcasts sent on lan0 do not reach this
        // host, so both the bridge side and eth0 inside are checked.
        return Command({"ip", "-d", "-o", "link", "show", "dev", port_})
                       .find("bridge_slave state forwarding") != std::string::npos &&
               Operational(Inside({"ip", "-o", "link", "show", "dev", "eth0"}));
    }

    bool SimulatorReady() const {
        // The ready file counts only once it holds a newline, so a partly written file is not
        // taken as ready.
        const auto text = test::ReadFileText(folder_ / "ready");
        return text && text->find('\n') != std::string::npos;
    }

    // Shown in the failure message when a simulator does not become ready.
    std::string SimulatorOutput() const {
        return test::ReadFileText(folder_ / "sim.out").value_or("");
    }

    // How many record lines hold all of `parts`.
    std::size_t RecordCount(const std::vector<std::string>& parts) const {
        // One JSON object per line, matched by substring rather than parsed. A missing record file
        // counts as zero, e.g. parts {kProbeRecord, kFromHost} counts the probe lines sent from
        // 192.168.1.20.
        std::istringstream record(test::ReadFileText(folder_ / "record.jsonl").value_or(""));
        std::size_t count = 0;
        for (std::string line; std::getline(record, line);) {
            bool all = true;
            for (const std::string& part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            count += all ? 1 : 0;
        }
        return count;
    }

  private:
    // Valid only while holder_ is alive; after it exits, the path no longer names this namespace.
    fs::path NamespacePath() const {
        return fs::path("/proc") / std::to_string(holder_->pid()) / "ns" / "net";
    }

    std::string Inside(std::vector<std::string> args) const {
        args.insert(args.begin(), {"nsenter", "--net=" + NamespacePath().string(), "--"});
        return Command(args);
    }

    void StartSimulator(const std::string& scenario) {
        const fs::path file = folder_ / "scenario.json";
        test::WriteFileText(file, scenario);
        // The simulator is started through nsenter so its sockets live in this host's namespace.
        // It uses the same control and discovery ports as the Host.
        std::vector<std::string> args = {"nsenter", "--net=" + NamespacePath().string(), "--",
                                         "python3", test::SimulatorProcess::Script().string()};
        args.insert(args.end(), {"--address", address_, "--subnet-prefix", kLanPrefix});
        args.insert(args.end(), {"--port", std::to_string(kReceiverControlPort), "--discovery-port",
                                 std::to_string(kReceiverDiscoveryPort)});
        args.insert(args.end(),
                    {"--scenario", file.string(), "--record", (folder_ / "record.jsonl").string()});
        args.insert(args.end(), {"--ready-file", (folder_ / "ready").string(), "--duration",
                                 kSimulatorLifetime});
        // Its output goes to sim.out, which SimulatorOutput reads back on failure.
        simulator_ = std::make_unique<test::PeerProcess>(std::move(args), folder_ / "sim.out");
    }

    fs::path folder_;
    std::string address_;
    std::string port_;
    std::unique_ptr<test::PeerProcess> holder_;
    std::unique_ptr<test::PeerProcess> simulator_;
};

class DiscoveryNamespaceTest : public ::testing::Test {
  protected:
    // Restores the language that savedLanguage_'s initializer replaced with English.
    ~DiscoveryNamespaceTest() override { ExchangeUiLanguage(savedLanguage_); }

    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    void SetUp() override {
        // OutsidePrivateNetwork yields a reason when the process is not in a private namespace.
        // The test then skips rather than broadcast on a real network.
        if (const auto outside = test::OutsidePrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace (" << *outside
                         << "); these tests broadcast, so they run only inside one";
        }
        // Broadcasts go out only on a network this test made: anything but loopback here means
        // the process is not where it believes it is.
        const std::string links = Command({"ip", "-o", "link", "show"});
        // `ip -o link show` prints one line per link, so exactly one newline means only loopback
        // exists.
        ASSERT_EQ(std::count(links.begin(), links.end(), '\n'), 1)
            << "not a fresh network namespace:\n"
            << links;
        Command({"ip", "link", "set", "lo", "up"});
        Command({"ip", "link", "add", kLan, "type", "bridge"});
        // Set right after the bridge exists, so TearDown deletes it even if a later setup command
        // throws.
        lanMade_ = true;
        Command(
            {"ip", "address", "add", std::string(kHostAddress) + "/" + kLanPrefix, "dev", kLan});
        Command({"ip", "link", "set", kLan, "up"});
    }

    void TearDown() override {
        // Hosts are destroyed first, so their ports leave the bridge and their namespaces end
        // before lan0 is deleted.
        hosts_.clear();
        if (lanMade_) {
            Command({"ip", "link", "delete", kLan});
        }
    }

    // Adds test hosts and waits until every link forwards and every simulator listens.
    void AddHosts(const std::vector<std::optional<std::string>>& scenarios) {
        // Hosts are numbered from the current count plus one, so a second call would continue the
        // numbering.
        for (const std::optional<std::string>& scenario : scenarios) {
            hosts_.push_back(std::make_unique<TestHost>(
                folders_.root(), static_cast<int>(hosts_.size()) + 1, scenario));
        }
        // A bridge has a carrier only once a port is up, so this wait must follow the creation of
        // the hosts.
        ASSERT_TRUE(test::Eventually(
            [] {
                return Operational(Command({"ip", "-o", "link", "show", "dev", kLan}));
            },
            kSetupLimit))
            << "the bridge did not come up";
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            const TestHost& host = *hosts_[i];
            ASSERT_TRUE(test::Eventually([&] { return host.LinkReady(); }, kSetupLimit))
                << "link of " << host.address() << " not up";
            // scenarios[i] matches hosts_[i] only when hosts_ was empty before the call, as in
            // every test here.
            if (scenarios[i]) {
                ASSERT_TRUE(test::Eventually([&] { return host.SimulatorReady(); }, kSetupLimit))
                    << "simulator on " << host.address() << " did not start:\n"
                    << host.SimulatorOutput();
            }
        }
    }

    ControlClientContext Client() { return ControlClientContext(settings_, dataDirectory_); }

    // Every text is compared in English.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    fs::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    std::vector<std::unique_ptr<TestHost>> hosts_;
    bool lanMade_ = false;
};

const std::string kProbeRecord = R"("body":"ORU_STREAM_DISCOVER_V1")";
const std::string kFromHost = R"("source":"192.168.1.20:)";

TEST_F(DiscoveryNamespaceTest, LanAdapterIsProbedAtItsBroadcastAndATunnelOnlyChangesTheHint) {
    // One host without a simulator gives the bridge an up port, so lan0 becomes operational.
    AddHosts({std::nullopt});
    const std::vector<platform::Ipv4Endpoint> lanOnly = {
        {platform::ParseIpv4("192.168.1.255").value(), kReceiverDiscoveryPort}};
    EXPECT_EQ(BroadcastTargets(), lanOnly);
    const LocalNetworkStatus lan = CheckLocalNetwork("");
    EXPECT_TRUE(lan.found);
    EXPECT_FALSE(lan.tunnelActive);
    EXPECT_EQ(lan.adapterName, kLan);
    EXPECT_EQ(lan.address, kHostAddress);
    EXPECT_EQ(lan.prefixLength, 24);
    EXPECT_EQ(lan.hint, kLanHint);

    const TunnelAdapter tunnel("tun0");
    Command({"ip", "address", "add", "10.8.0.2/24", "dev", "tun0"});
    Command({"ip", "link", "set", "tun0", "up"});
    ASSERT_TRUE(test::Eventually(
        [] {
            return Operational(Command({"ip", "-o", "link", "show", "dev", "tun0"}));
        },
        kSetupLimit));
    EXPECT_EQ(BroadcastTargets(), lanOnly) << "the tunnel adds no target";
    const LocalNetworkStatus withVpn = CheckLocalNetwork("");
    EXPECT_TRUE(withVpn.found);
    EXPECT_TRUE(withVpn.tunnelActive);
    EXPECT_EQ(withVpn.address, kHostAddress);
    EXPECT_EQ(withVpn.hint, kVpnHint);

    // No simulator runs and nothing is selected, so the search fails. Its message ends with the
    // VPN hint because the status passed in has a tunnel.
    const ReceiverSearchResult result = SearchReceivers({"", withVpn}, Client());
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.receivers.empty());
    EXPECT_EQ(result.message, std::string("No receivers found yet.") + kVpnHint);
}

TEST_F(DiscoveryNamespaceTest, EachReceiverOnceInOrderOfArrivalWithinTheWindow) {
    // Every host can serve /v1/info, yet the checks below require that nobody is asked, because
    // answers arrived.
    const std::string info = R"([{"body": {"protocolVersion": 2}}])";
    // Six hosts, .101 to .106. Living Room answers twice with no id and appears once. Kitchen .102
    // answers at 300 ms with the version as the string "2" and is kept. .103 repeats deviceId rx-k
    // and is dropped. .104 uses protocol 3 and is dropped. Garage .105 at 900 ms is kept. .106
    // answers at 2700 ms, after the window closes.
    AddHosts({
        // No device id: only the address rule keeps its second answer out.
        ScenarioWithAnswer(R"({"protocolVersion":2,"device":"Living Room"})", 0, 2, info),
        ScenarioWithAnswer(R"({"protocolVersion":"2","device":"Kitchen","deviceId":"rx-k"})", 300,
                           1, info),
        ScenarioWithAnswer(R"({"protocolVersion":2,"device":"Kitchen again","deviceId":"rx-k"})",
                           600, 1, info),
        ScenarioWithAnswer(R"({"protocolVersion":3,"device":"Newer"})", 0, 1, info),
        ScenarioWithAnswer(R"({"protocolVersion":2,"device":"Garage","deviceId":"rx-g"})", 900, 1,
                           info),
        ScenarioWithAnswer(R"({"protocolVersion":2,"device":"Late","deviceId":"rx-l"})", 2700, 1,
                           info),
    });
    // The selected address .102 is among the answers, so selectedName comes from its discovery
    // answer, "Kitchen".
    const ReceiverSearchResult result =
        SearchReceivers({"192.168.1.102", CheckLocalNetwork("")}, Client());

    EXPECT_EQ(result.receivers, (std::vector<DiscoveredReceiver>{
                                    {"Living Room", "192.168.1.101", ""},
                                    {"Kitchen", "192.168.1.102", "rx-k"},
                                    {"Garage", "192.168.1.105", "rx-g"},
                                }));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.selectedAddress, "192.168.1.102");
    EXPECT_EQ(result.selectedName, "Kitchen");
    EXPECT_EQ(result.message, "3 receivers found. Select one from the list.");
    for (const auto& host : hosts_) {
        SCOPED_TRACE(host->address());
        // Every host, the late one too, recorded exactly one probe from the Host and its own
        // answer.
        EXPECT_EQ(host->RecordCount({kProbeRecord, kFromHost, R"("answered":true)"}), 1U)
            << "one probe of exactly those 22 bytes reached every host, the late one too";
        EXPECT_EQ(host->RecordCount({R"("path":"/v1/info")"}), 0U)
            << "receivers answered, so nobody is asked directly";
    }
}

TEST_F(DiscoveryNamespaceTest, SelectedReceiverIsAskedDirectlyWhenNoneAnswers) {
    // Discovery count 0 means broadcasts are never answered. The two /v1/info answers are used in
    // turn: first version 2 with a deviceId, then version 3.
    AddHosts({ScenarioWithAnswer("", 0, 0,
                                 R"([{"body": {"protocolVersion": 2, "device": "Den TV", )"
                                 R"("deviceId": "rx-den"}},)"
                                 R"( {"body": {"protocolVersion": 3, "device": "Den TV"}}])")});
    const LocalNetworkStatus network = CheckLocalNetwork("");
    const TestHost& den = *hosts_.front();

    // With nothing answering the broadcast, the selected address is asked directly. The first info
    // answer yields one receiver with an empty device id, and the message has no "Select one"
    // suffix.
    const ReceiverSearchResult direct = SearchReceivers({den.address(), network}, Client());
    EXPECT_TRUE(direct.success);
    EXPECT_EQ(direct.receivers, (std::vector<DiscoveredReceiver>{{"Den TV", den.address(), ""}}));
    EXPECT_EQ(direct.selectedAddress, den.address());
    EXPECT_EQ(direct.selectedName, "Den TV");
    EXPECT_EQ(direct.message, "1 receivers found.");

    // With no selection, no direct request is made, so the second info answer is still unused.
    const ReceiverSearchResult noneSelected = SearchReceivers({"", network}, Client());
    EXPECT_FALSE(noneSelected.success);
    EXPECT_EQ(noneSelected.message, std::string("No receivers found yet.") + kLanHint);

    // The second info answer has protocol 3, so the direct ask is rejected and the LAN hint is
    // shown.
    const ReceiverSearchResult wrongVersion = SearchReceivers({den.address(), network}, Client());
    EXPECT_FALSE(wrongVersion.success);
    EXPECT_TRUE(wrongVersion.receivers.empty());
    EXPECT_EQ(wrongVersion.message, std::string("No receivers found yet.") + kLanHint);

    // Three searches sent three probes but only two /v1/info requests.
    EXPECT_EQ(den.RecordCount({kProbeRecord, kFromHost}), 3U) << "every search probed";
    EXPECT_EQ(den.RecordCount({R"("method":"GET","path":"/v1/info")"}), 2U)
        << "only the searches with a selected receiver asked it";
}

}  // namespace
}  // namespace oru
