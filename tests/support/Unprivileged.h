#pragma once

#include <functional>

namespace oru::test {

// Runs `check` under an identity without privileges and returns its answer (0 to 255). A
// process running as root may open any file for writing, so only another identity meets the
// kernel's own refusal: as root, the check runs in a child process that has given up root for
// user and group 65534 ("nobody") and answers through its exit status; otherwise it runs here.
// -1 when the child could not give up root or did not end normally. The files the check looks
// at must be reachable for that user (folders searchable by others).
int RunUnprivileged(const std::function<int()>& check);

}  // namespace oru::test
