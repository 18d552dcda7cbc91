/*
 * Runs a check as user and group 65534 when this process is root. It forks, and the child drops
 * its supplementary groups, then the group id, then the user id; the user id goes last because the
 * child cannot change groups afterwards. The answer comes back as the exit status.
 */
#include "tests/support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace oru::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kCouldNotDrop = 255;

}  // namespace

int RunUnprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) {
        return check();
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    // The answer is masked to 0..255, so -1 becomes 255.
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(kCouldNotDrop);
        }
        ::_exit(check() & 0xFF);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // An answer of 255 from the check also comes back as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCouldNotDrop) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace oru::test
