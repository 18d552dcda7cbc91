// Linked into the Windows builds of the stand-in programs: their standard streams carry bytes
// as written, where the C runtime would turn every line feed into CR LF and end input at ^Z.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool kBinaryStreams = [] {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace
