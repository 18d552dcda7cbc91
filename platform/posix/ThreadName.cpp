#include "platform/ThreadName.h"

#include <pthread.h>

namespace oru::platform {
namespace {

// The kernel's limit, TASK_COMM_LEN, including the terminating zero.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

void SetCurrentThreadName(std::string_view name) {
    const std::string shortName(name.substr(0, kMaxNameBytes));
    // A failure only loses a debugging aid.
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

std::string CurrentThreadName() {
    char name[kMaxNameBytes + 1] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) {
        return {};
    }
    return name;
}

}  // namespace oru::platform
