/*
 * Tests the single-instance support. InstanceLock::TryClaim takes the claim and listens on a Unix
 * socket in the user's runtime folder. SendInstanceRequest delivers Wake or Close to that socket,
 * and the holder reads them with WaitRequest, which Interrupt can end. UserFolders supplies the
 * runtime folder for each test. SendRaw and hand-made sockets play ill-behaved clients and a dead
 * earlier instance; junk, silent, foreign-user and stale peers must yield no request and must not
 * block a new claim.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SingleInstance.h"
#include "platform/posix/UniqueFd.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kWaitLong = milliseconds(5000);
constexpr auto kWaitShort = milliseconds(200);

// Fills a Unix socket address. strncpy stops one byte short of sun_path, so the zeroed last byte
// keeps the path terminated.
sockaddr_un Address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A client of our own that says whatever it likes.
void SendRaw(const fs::path& socket, std::string_view bytes) {
    // Connects, writes the bytes in a single send, and closes when fd goes out of scope.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    const sockaddr_un address = Address(socket);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Folder and socket name under the runtime folder where the tests expect TryClaim to listen.
    fs::path Folder() const { return folders_.runtime() / "oru-stream-host"; }
    fs::path Socket() const { return Folder() / "ORUStreamHostV02.sock"; }

    // Claims and expects success; returns the lock, or null when the claim did not succeed.
    static std::unique_ptr<InstanceLock> Claim() {
        auto claim = InstanceLock::TryClaim();
        EXPECT_EQ(claim.status, InstanceLock::Status::Acquired);
        return std::move(claim.lock);
    }

    test::UserFolders folders_;
};

TEST_F(SingleInstanceTest, OnlyOneClaimAtATime) {
    EXPECT_FALSE(IsInstanceRunning());
    auto first = Claim();
    ASSERT_TRUE(first);
    EXPECT_TRUE(IsInstanceRunning());

    auto second = InstanceLock::TryClaim();
    EXPECT_EQ(second.status, InstanceLock::Status::AlreadyRunning);
    EXPECT_FALSE(second.lock);

    // Releasing the lock frees the claim and removes the socket file.
    first.reset();
    EXPECT_FALSE(IsInstanceRunning());
    EXPECT_FALSE(fs::exists(Socket()));
    auto third = Claim();
    EXPECT_TRUE(third);
}

TEST_F(SingleInstanceTest, RequestsReachTheRunningInstanceInOrder) {
    auto lock = Claim();
    ASSERT_TRUE(lock);

    // All three are sent before any is read, so they must queue and come out in send order. A zero
    // wait then finds nothing left.
    ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Wake));
    ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Close));
    ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Wake));

    EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Wake);
    EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Close);
    EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Wake);
    EXPECT_EQ(lock->WaitRequest(milliseconds(0)), std::nullopt);
}

// The Host's listener waits without a time-out: a request or an interrupt ends the wait,
// and an interrupt that comes before the wait is not lost.
TEST_F(SingleInstanceTest, AnUntimedWaitEndsWithARequestOrAnInterrupt) {
    auto lock = Claim();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Close));
    EXPECT_EQ(lock->WaitRequest(), InstanceRequest::Close);

    lock->Interrupt();
    EXPECT_EQ(lock->WaitRequest(), std::nullopt);

    std::optional<InstanceRequest> request = InstanceRequest::Wake;
    // request starts as Wake, so finding nullopt shows that the thread's wait returned nothing.
    // The interrupt may arrive before or after the thread begins waiting.
    std::thread waiter([&] { request = lock->WaitRequest(); });
    lock->Interrupt();
    waiter.join();
    EXPECT_EQ(request, std::nullopt);

    // Each interrupt ends one wait; the next sees requests again.
    ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Wake));
    EXPECT_EQ(lock->WaitRequest(), InstanceRequest::Wake);
    EXPECT_EQ(lock->WaitRequest(milliseconds(0)), std::nullopt);
}

TEST_F(SingleInstanceTest, SocketIsForTheUserAlone) {
    auto lock = Claim();
    ASSERT_TRUE(lock);
    struct stat info {};
    // lstat does not follow a symlink, so S_ISSOCK and the mode describe the path itself.
    ASSERT_EQ(::lstat(Socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

TEST_F(SingleInstanceTest, NobodyListeningMeansNotDelivered) {
    EXPECT_FALSE(SendInstanceRequest(InstanceRequest::Wake));

    // A socket left by a Host that died: bound, but nobody listens.
    fs::create_directories(Folder());
    // Made owner-only so that the folder's permissions are not why delivery fails.
    fs::permissions(Folder(), fs::perms::owner_all);
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = Address(Socket());
    // Bound, but listen is never called, so a connect to it is refused.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_FALSE(SendInstanceRequest(InstanceRequest::Close));
    // After close the socket file still remains on disk, and delivery still fails.
    dead.reset();
    EXPECT_FALSE(SendInstanceRequest(InstanceRequest::Close));
}

TEST_F(SingleInstanceTest, LeftoverAtTheSocketPathDoesNotStopANewHost) {
    struct Leftover {
        const char* what;
        void (*make)(const fs::path& socket);
    };
    // Each leftover occupies the socket path; a new claim must still succeed and receive requests.
    // In the second one, fd closes when the lambda returns, leaving only the socket file.
    const Leftover leftovers[] = {
        {"regular file", [](const fs::path& socket) { test::WriteFileText(socket, "stale"); }},
        {"socket nobody listens on",
         [](const fs::path& socket) {
             UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             const sockaddr_un address = Address(socket);
             ASSERT_EQ(
                 ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         }},
    };
    fs::create_directories(Folder());
    fs::permissions(Folder(), fs::perms::owner_all);
    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.what);
        leftover.make(Socket());
        ASSERT_TRUE(fs::exists(Socket()));

        auto lock = Claim();
        ASSERT_TRUE(lock);
        ASSERT_TRUE(SendInstanceRequest(InstanceRequest::Wake));
        EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Wake);
    }
}

TEST_F(SingleInstanceTest, UnknownRequestsAreDropped) {
    // Each is sent on its own connection and must give no request within kWaitShort. The cases are
    // empty input, a bare newline, unknown words, a leading space, a doubled word, 4096 bytes with
    // no newline, padding before the newline, and a NUL after "wake".
    const std::string dropped[] = {
        "",
        "\n",
        "hello\n",
        "wakeup\n",
        " close\n",
        "wake wake\n",
        std::string(4096, 'w'),
        "wake" + std::string(100, ' ') + "\n",
        std::string("wake\0", 5),
    };
    auto lock = Claim();
    ASSERT_TRUE(lock);
    for (const std::string& bytes : dropped) {
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 20)));
        SendRaw(Socket(), bytes);
        EXPECT_EQ(lock->WaitRequest(kWaitShort), std::nullopt);
    }

    // A bad request does not end the wait for a good one behind it.
    SendRaw(Socket(), "hello\n");
    SendRaw(Socket(), "close");
    EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Close);
    SendRaw(Socket(), "wake\r\n");
    EXPECT_EQ(lock->WaitRequest(kWaitLong), InstanceRequest::Wake);
}

TEST_F(SingleInstanceTest, RequestsFromAnotherUserAreDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "connecting as another user needs root";
    }
    auto lock = Claim();
    ASSERT_TRUE(lock);
    // Let the other user reach the socket, so that only the peer check stands in the way.
    const auto traversable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    for (const fs::path& folder : {folders_.root(), folders_.runtime(), Folder()}) {
        fs::permissions(folder, traversable);
    }
    // Makes the socket readable and writable by everyone, so that file permissions do not block
    // the other user.
    fs::permissions(Socket(), fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::group_write |
                                  fs::perms::others_read | fs::perms::others_write);

    const sockaddr_un address = Address(Socket());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // setgid comes before setuid, because after giving up root the process could no longer
        // change its group.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        // The forked child uses raw calls and _exit, so no gtest state or exit handlers run in the
        // copy.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool sent =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd, "close\n", 6, MSG_NOSIGNAL) == 6;
        ::_exit(sent ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The send got through, so an empty wait below means the message was dropped on receipt.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not send";

    EXPECT_EQ(lock->WaitRequest(kWaitShort), std::nullopt);
}

TEST_F(SingleInstanceTest, SilentClientDoesNotProduceARequest) {
    auto lock = Claim();
    ASSERT_TRUE(lock);
    // Connected, but it never writes or closes. The wait must time out instead of treating the
    // open connection as a request.
    UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = Address(Socket());
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);

    EXPECT_EQ(lock->WaitRequest(kWaitShort), std::nullopt);
}

TEST_F(SingleInstanceTest, UnsafeRuntimeFolderFailsTheClaim) {
    fs::create_directories(Folder());
    // perms::all makes the folder writable by every user, which must make the claim fail.
    fs::permissions(Folder(), fs::perms::all);

    auto claim = InstanceLock::TryClaim();
    EXPECT_EQ(claim.status, InstanceLock::Status::Failed);
    EXPECT_FALSE(claim.lock);
    // The failed claim leaves nothing listening, so no instance counts as running and requests are
    // not delivered.
    EXPECT_FALSE(IsInstanceRunning());
    EXPECT_FALSE(SendInstanceRequest(InstanceRequest::Wake));
}

}  // namespace
}  // namespace oru::platform
