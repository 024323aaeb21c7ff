// Fuzzes tovancal's reading and its dialogue: any bytes on the line, which
// then hangs up. The tool's one source is built in without its main.
//
// Checked: the dialogue ends at the hang-up, and prints the block only after
// six lifts (reports with status 2, as the tool frames them).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define TOVANCAL_NO_MAIN
#include "cab.cpp"

namespace {

int null_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tool talks to the terminal; the fuzzer keeps its own output.
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 60000)
        return 0;  // within one pipe's buffer
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        std::abort();
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fds[1]);

    // Lifts as the tool frames them: a byte with bit 7 starts a packet whose
    // next 4 bytes are its payload, whatever they hold.
    int lifts = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if ((data[i] & 0x80) == 0)
            continue;
        if (i + 4 < size && (data[i] & 7) == 2)
            ++lifts;
        i += 4;
    }

    std::fflush(stdout);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    TOPOSPrvRec rec = kInitial;
    rec.fd = fds[0];
    std::FILE *block = std::tmpfile();
    const int block_fd = block != nullptr ? fileno(block) : null_fd;
    dup2(block_fd, 1);
    peep(&rec);
    std::fflush(stdout);
    const long printed = lseek(block_fd, 0, SEEK_END);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    if (block != nullptr)
        std::fclose(block);
    close(fds[0]);
    if ((printed > 0) != (lifts >= 6)) {
        std::fprintf(stderr, "block printed: %ld bytes, lifts %d\n", printed, lifts);
        std::abort();
    }
    return 0;
}
