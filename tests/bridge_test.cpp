// The button-mode bridge in a private folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dori.h"
#include "sysio.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { tovan::dori_set_path(path().c_str()); }
    void TearDown() override {
        // Give up every use still held, so that each test starts afresh.
        for (char *addr : held_)
            close_dori_bridge(addr);
    }

    std::string path() const { return dir / "dori"; }
    char *open_bridge(int role) {
        char *addr = init_dori_bridge(role);
        if (addr != nullptr)
            held_.push_back(addr);
        return addr;
    }
    void close_bridge(char *addr) {
        std::erase(held_, addr);
        close_dori_bridge(addr);
    }
    std::string file_bytes() const {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(const std::string &bytes) const {
        std::ofstream(path(), std::ios::binary) << bytes;
    }

    TempDir dir;
    std::vector<char *> held_;
};

}  // namespace

TEST_F(Bridge, OwnerCreatesATwoByteFile) {
    const mode_t old = umask(022);
    char *addr = open_bridge(0);
    umask(old);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(file_bytes(), std::string(2, '\0'));
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0644));
    EXPECT_EQ(dori_get_status(addr), 0);
    EXPECT_EQ(file_bytes(), std::string(2, '\0'));
}

TEST_F(Bridge, StoredValuesAndTheirReading) {
    char *addr = open_bridge(0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(dori_set_status(addr, 2), 0);
    EXPECT_EQ(*addr, 2) << "the mapping sees the store";
    EXPECT_EQ(dori_get_status(addr), 2);
    EXPECT_EQ(dori_get_status(addr), 0);

    EXPECT_EQ(dori_set_status(addr, 1), 0);
    EXPECT_EQ(dori_set_status(addr, 3), -1);
    EXPECT_EQ(file_bytes()[0], 1) << "a refused store changes nothing";

    struct Case {
        unsigned char stored;
        int read;
    };
    for (const Case c : {Case{3, -1}, Case{127, -1}, Case{0xFF, -1}, Case{0x80, -128}}) {
        SCOPED_TRACE(int(c.stored));
        write_file(std::string(1, static_cast<char>(c.stored)) + '\0');
        EXPECT_EQ(dori_get_status(addr), c.read);
        EXPECT_EQ(file_bytes()[0], 0) << "consumed whatever it held";
    }
    EXPECT_EQ(dori_set_status(addr, -1), 0);
    EXPECT_EQ(static_cast<unsigned char>(file_bytes()[0]), 0xFF);
}

TEST_F(Bridge, NoBridgeNoAccess) {
    EXPECT_EQ(dori_get_status(nullptr), -1);
    EXPECT_EQ(dori_get_status(static_cast<char *>(MAP_FAILED)), -1);
    EXPECT_EQ(dori_set_status(nullptr, 1), -1);
    close_dori_bridge(nullptr);  // before any open: nothing happens
    char other = 1;
    char *addr = open_bridge(0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(dori_get_status(&other), -1) << "not the bridge's address";
    EXPECT_EQ(dori_set_status(&other, 2), -1);
    close_dori_bridge(&other);
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(Bridge, ClientNeedsTheFile) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_bridge(1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No such file or directory\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Bridge, OwnerCloseDeletesClientCloseKeeps) {
    write_file("\x02\x00");
    char *owner = open_bridge(0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(dori_get_status(owner), 2) << "a choice left from an earlier run holds";
    close_bridge(owner);
    EXPECT_FALSE(fs::exists(path()));

    write_file(std::string(2, '\0'));
    char *client = open_bridge(1);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dori_set_status(client, 1), 0);
    close_bridge(client);
    EXPECT_TRUE(fs::exists(path()));
    EXPECT_EQ(file_bytes()[0], 1);
}

TEST_F(Bridge, OnlyARegularFileInEitherRole) {
    const std::string target = dir / "target";
    std::ofstream(target) << "keep";
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(target, path()); }},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", path()); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path().c_str(), 0666), 0); }},
        {"directory", [&] { fs::create_directory(path()); }},
    };
    for (const Case &c : cases) {
        for (int role : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (role == 0 ? " owner" : " client"));
            fs::remove_all(path());
            c.make();
            testing::internal::CaptureStderr();
            EXPECT_EQ(open_bridge(role), nullptr);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::ifstream(target).rdbuf() != nullptr, true);
            std::ifstream in(target);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
            EXPECT_FALSE(fs::exists(dir / "nowhere"));
            EXPECT_TRUE(fs::exists(fs::symlink_status(path()))) << "what was there stays";
        }
    }
    fs::remove_all(path());
}

TEST_F(Bridge, FileCutShortWhileMappedDoesNotFault) {
    char *addr = open_bridge(0);
    ASSERT_NE(addr, nullptr);
    ASSERT_EQ(truncate(path().c_str(), 0), 0);
    EXPECT_EQ(dori_get_status(addr), 0);
    EXPECT_EQ(dori_set_status(addr, 2), 0);
    EXPECT_EQ(dori_get_status(addr), 2);

    // Replaced by another file: the bridge keeps to the one it opened.
    fs::remove(path());
    write_file("\x01\x00");
    EXPECT_EQ(dori_get_status(addr), 0);
    EXPECT_EQ(file_bytes()[0], 1);
}

TEST_F(Bridge, SeveralUsersShareOneBridge) {
    char *first = open_bridge(0);
    char *second = open_bridge(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    dori_set_status(first, 2);
    close_bridge(first);
    EXPECT_TRUE(fs::exists(path())) << "still in use";
    EXPECT_EQ(dori_get_status(second), 2);
    close_bridge(second);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(dori_get_status(second), -1) << "a released bridge is never touched";
    close_dori_bridge(second);  // a second close does nothing

    char *again = open_bridge(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(dori_get_status(again), 0);
}

TEST_F(Bridge, DescriptorZeroIsAnOpenFile) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        char *addr = init_dori_bridge(0);
        const bool ok =
            addr != nullptr && dori_set_status(addr, 2) == 0 && dori_get_status(addr) == 2;
        close_dori_bridge(addr);
        _exit(ok && !fs::exists(path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#if DORI_TRACE
TEST_F(Bridge, DriverBuildTraces) {
    testing::internal::CaptureStderr();
    char *addr = open_bridge(0);
    dori_set_status(addr, 1);
    dori_get_status(addr);
    const std::string err = testing::internal::GetCapturedStderr();
    char a[32];
    std::snprintf(a, sizeof a, "%08lx", reinterpret_cast<unsigned long>(addr));
    const std::string want_tail = std::string("dori_init: addr:") + a + " fd:";
    EXPECT_EQ(err.rfind("here ", 0), 0u) << err;
    EXPECT_NE(err.find(want_tail), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("dori_set: addr:") + a + " stat:1\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("dori_get: addr:") + a + " stat:1\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("dori_set: addr:") + a + " stat:0\n"), std::string::npos) << err;
}
#else
TEST_F(Bridge, QuietBuildPrintsNoTraces) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    char *addr = open_bridge(0);
    dori_set_status(addr, 1);
    dori_get_status(addr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
#endif
