// The tovansim program as people and the main command use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "harness.hpp"

using namespace e2e;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads what arrives on the line until it has been quiet for 300 ms.
Bytes read_line(int fd) {
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 300) == 1 && (p.revents & POLLIN)) {
        std::uint8_t buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace

TEST(Simulator, ScriptDrivesTheLine) {
    write_file("/tmp/script",
               "commands 1   # wait for the reset\n"
               "down 1040 544\n"
               "move 2 3\n"
               "up 4095 4095\n"
               "noise 05 7f\n");
    Child sim({bin("tovansim"), "--fast", "--reply-code", "13", "--script", "/tmp/script"},
              "/tmp/sim.out", "/tmp/sim.err");
    ASSERT_TRUE(sim.wait_out("\n"));
    std::string path = sim.out();
    path.pop_back();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    const std::uint8_t reset[] = {0xFF, 0x81};
    ASSERT_EQ(write(fd, reset, 2), 2);
    EXPECT_EQ(read_line(fd), (Bytes{0x90, 13,                      // the reply
                                    0x80, 0x10, 0x08, 0x20, 0x04,  // down 1040 544
                                    0x81, 0x02, 0x00, 0x03, 0x00,  // move 2 3
                                    0x82, 0x7F, 0x1F, 0x7F, 0x1F,  // up 4095 4095
                                    0x05, 0x7F}));                 // noise
    EXPECT_TRUE(sim.running()) << "the line stays up after the script";
    EXPECT_EQ(sim.stop(SIGTERM), 0);
    close(fd);
    EXPECT_NE(sim.err().find("tovansim: received 2 bytes, 1 commands"), std::string::npos)
        << sim.err();
}

// A script that cannot be carried out is a failure, with the line named: an
// action it does not know, commands that cannot come (the line is down).
TEST(Simulator, AFailingScriptLineIsReported) {
    struct Case {
        const char *name;
        std::string script, message;
    };
    const Case cases[] = {
        {"unknown action", "down 1 2\nfly 3 4\n", "tovansim: line 2: cannot read \"fly 3 4\""},
        {"commands that cannot come", "hangup\ncommands 1\n",
         "tovansim: line 2: 1 commands did not arrive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("/tmp/script", c.script);
        Child sim({bin("tovansim"), "--fast", "--exit", "--script", "/tmp/script"}, "/tmp/sim.out",
                  "/tmp/sim.err");
        EXPECT_EQ(sim.wait(), 1);
        EXPECT_NE(sim.err().find(c.message), std::string::npos) << sim.err();
    }
}

// SIGTERM or SIGINT ends the simulator at once, with its summary, whatever it
// waits for: the driver's commands, a pause, the next line of a script that
// stays open (a FIFO, as a shell's pipe), the end after the script.
TEST(Simulator, AStopSignalEndsEveryWait) {
    write_file("/tmp/commands", "commands 2\n");
    write_file("/tmp/pause", "wait 60000\n");
    write_file("/tmp/empty", "");
    ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
    const int writer = open("/tmp/fifo", O_RDWR | O_CLOEXEC);  // open for the whole test
    ASSERT_GE(writer, 0);
    struct Case {
        const char *name;
        std::string script;
        int sig;
    };
    const Case cases[] = {
        {"the driver's commands", "/tmp/commands", SIGTERM},
        {"a pause", "/tmp/pause", SIGINT},
        {"the next line", "/tmp/fifo", SIGTERM},
        {"the end", "/tmp/empty", SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child sim({bin("tovansim"), "--script", c.script}, "/tmp/sim.out", "/tmp/sim.err");
        ASSERT_TRUE(sim.wait_out("\n")) << "the port is up";
        kill(sim.pid(), c.sig);
        EXPECT_EQ(sim.wait(2s), 0) << "still running 2 s after the signal";
        EXPECT_NE(sim.err().find("tovansim: received 0 bytes, 0 commands\n"), std::string::npos)
            << sim.err();
    }
    close(writer);
}

// The command lines of the four programs follow GNU conventions: --help on
// standard output with each option and its default, --version (the
// project's, the same for every program), an unknown
// option named on standard error with status 2. mbexpad answers before it
// looks for the bridge (there is none here).
TEST(CommandLines, FollowGnuConventions) {
    for (const char *program : {"tovanposd", "tovansim", "mbexpad", "tovancal"}) {
        SCOPED_TRACE(program);
        Child help({bin(program), "--help"}, "/tmp/help.out", "/tmp/help.err");
        EXPECT_EQ(help.wait(), 0);
        const std::string usage = help.out();
        EXPECT_EQ(usage.rfind(std::string("usage: ") + program, 0), 0u) << usage;
        EXPECT_NE(usage.find("--help"), std::string::npos);
        EXPECT_EQ(help.err(), "");

        Child version({bin(program), "--version"}, "/tmp/version.out", "/tmp/version.err");
        EXPECT_EQ(version.wait(), 0);
        EXPECT_EQ(version.out(), std::string(program) + " " TOVAN_VERSION "\n");

        Child wrong({bin(program), "--no-such-option"}, "/tmp/wrong.out", "/tmp/wrong.err");
        EXPECT_EQ(wrong.wait(), 2);
        EXPECT_NE(wrong.err().find("'--no-such-option'"), std::string::npos) << wrong.err();
        EXPECT_NE(wrong.err().find(std::string("Try '") + program + " --help'"), std::string::npos);
        EXPECT_EQ(wrong.out(), "");
    }
    // Every option of tovanposd's help shows its default.
    Child help({bin("tovanposd"), "--help"}, "/tmp/help.out", "/tmp/help.err");
    help.wait();
    std::istringstream lines(help.out());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  -", 0) == 0 && line.find("--help") == std::string::npos &&
            line.find("--version") == std::string::npos) {
            EXPECT_NE(line.find("default"), std::string::npos) << line;
        }
}
