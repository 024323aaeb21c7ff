// The button-mode bridge in a private folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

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
        dori_set_group(-1);
    }

    std::string path() const { return dir / "dori"; }
    std::string lock_path() const { return path() + ".lock"; }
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
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0600)) << "no other user reads it";
    EXPECT_EQ(fs::status(lock_path()).permissions(), fs::perms(0600));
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
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller says it";
    EXPECT_EQ(tovan::dori_failure(), path() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Bridge, OwnerCloseDeletesClientCloseKeeps) {
    write_file("\x02\x00");
    char *owner = open_bridge(0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(dori_get_status(owner), 0) << "a choice left by an owner that is gone is no one's";
    close_bridge(owner);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(fs::exists(lock_path()));
    EXPECT_STREQ(tovan::dori_failure(), "");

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
            EXPECT_EQ(open_bridge(role), nullptr);
            EXPECT_NE(std::string(tovan::dori_failure()), "");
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

// ---- a bridge in a folder that everybody may write ----

// A file the owner did not create is taken only if it is a regular file of
// its own user with no other name; otherwise there is no bridge, and nothing
// is written through it.
TEST_F(Bridge, OwnerTakesNoFileThatIsNotItsOwn) {
    const std::string victim = dir / "victim";
    std::ofstream(victim) << "VICTIMDATA";
    ASSERT_EQ(link(victim.c_str(), path().c_str()), 0);
    EXPECT_EQ(open_bridge(0), nullptr);
    EXPECT_EQ(tovan::dori_failure(), path() +
                                         " is not a bridge of this user: a file with 2 links; "
                                         "remove it to use the button modes");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "VICTIMDATA");
    EXPECT_TRUE(fs::exists(path())) << "what was there stays";
    fs::remove(path());

    if (geteuid() != 0)
        return;  // only root can plant a file of another user here
    for (mode_t mode : {0666, 0600}) {
        SCOPED_TRACE(mode);
        write_file(std::string("\x02\x00", 2));
        ASSERT_EQ(chmod(path().c_str(), mode), 0);
        ASSERT_EQ(chown(path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(open_bridge(0), nullptr);
        EXPECT_NE(
            std::string(tovan::dori_failure()).find("is not a bridge of this user: a file of "),
            std::string::npos)
            << tovan::dori_failure();
        EXPECT_EQ(file_bytes(), std::string("\x02\x00", 2)) << "untouched";
        EXPECT_TRUE(fs::exists(path()));
        fs::remove(path());
    }
}

// The owners' lock tells which owners are alive: it is taken only when no
// one but the owners' user may have it open.
TEST_F(Bridge, TheOwnersLockIsTheirUsersAlone) {
    struct Case {
        const char *name;
        std::function<void()> make;
        int error;
    };
    std::vector<Case> cases = {
        {"readable by others",
         [&] {
             std::ofstream{lock_path()};
             fs::permissions(lock_path(), fs::perms(0644));
         },
         EPERM},
        {"a symbolic link", [&] { fs::create_symlink(dir / "elsewhere", lock_path()); }, EPERM},
    };
    if (geteuid() == 0)  // only root can plant a file of another user here
        cases.push_back({"another user's",
                         [&] {
                             std::ofstream{lock_path()};
                             fs::permissions(lock_path(), fs::perms(0600));
                             ASSERT_EQ(chown(lock_path().c_str(), 65534, 65534), 0);
                         },
                         EPERM});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_EQ(open_bridge(0), nullptr);
        EXPECT_EQ(errno, c.error);
        EXPECT_NE(std::string(tovan::dori_failure()).find(lock_path()), std::string::npos);
        EXPECT_FALSE(fs::exists(path())) << "no bridge";
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock_path()))) << "what was there stays";
        fs::remove(lock_path());
    }
}

// A client takes only a bridge of a user that a driver runs as: root, or its
// own user.
TEST_F(Bridge, AClientTakesOnlyADriversBridge) {
    if (geteuid() != 0)
        GTEST_SKIP() << "planting a file of another user needs root";
    write_file(std::string("\x02\x00", 2));
    ASSERT_EQ(chmod(path().c_str(), 0666), 0);
    ASSERT_EQ(chown(path().c_str(), 4242, 4242), 0);
    EXPECT_EQ(open_bridge(1), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(tovan::dori_failure(), path() +
                                         " is not the panel driver's bridge: a file of uid 4242; "
                                         "a driver's belongs to root");
    EXPECT_EQ(file_bytes(), std::string("\x02\x00", 2)) << "untouched";
}

// The group named for the selector's users may store choices, also when it
// is named after the bridge was opened (by the second of two panels); the
// owners' lock stays their user's alone.
TEST_F(Bridge, TheNamedGroupMayStoreChoices) {
    ASSERT_NE(open_bridge(0), nullptr);
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0600));
    dori_set_group(getegid());
    ASSERT_NE(open_bridge(0), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(fs::status(lock_path()).permissions(), fs::perms(0600));
}

// The owner deletes the file it holds, not one that took its name since.
TEST_F(Bridge, OwnerDeletesOnlyTheFileItHolds) {
    char *owner = open_bridge(0);
    ASSERT_NE(owner, nullptr);
    fs::remove(path());
    write_file("other");
    close_bridge(owner);
    EXPECT_EQ(file_bytes(), "other");
}

namespace {

// Another process that owns the bridge until told to let it go.
class OtherOwner {
public:
    explicit OtherOwner(int choice) {
        if (pipe(to_) != 0 || pipe(from_) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            char *addr = init_dori_bridge(0);
            if (addr != nullptr && choice != 0)
                dori_set_status(addr, choice);
            const char ready = addr != nullptr ? 'y' : 'n';
            (void)!write(from_[1], &ready, 1);
            char go;
            (void)!read(to_[0], &go, 1);
            close_dori_bridge(addr);
            _exit(0);
        }
        char ready = 0;
        (void)!read(from_[0], &ready, 1);
        ok_ = ready == 'y';
    }
    ~OtherOwner() { stop(); }
    bool ok() const { return ok_; }
    void stop() {
        if (pid_ <= 0)
            return;
        const char go = 'g';
        (void)!write(to_[1], &go, 1);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        for (int fd : {to_[0], to_[1], from_[0], from_[1]})
            close(fd);
    }

private:
    int to_[2]{}, from_[2]{};
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace

// Two owners (two drivers) share one bridge: a live owner's choice holds,
// and the first to stop leaves the file to the other.
TEST_F(Bridge, OwnersInTwoProcessesShareTheFile) {
    OtherOwner other(2);
    ASSERT_TRUE(other.ok());
    char *owner = open_bridge(0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(dori_get_status(owner), 2) << "the live owner's choice holds";
    close_bridge(owner);
    EXPECT_TRUE(fs::exists(path())) << "the other owner still uses it";
    other.stop();
    EXPECT_FALSE(fs::exists(path())) << "the last owner deletes it";
}

// The driver asks for the bridge's trace lines: whole lines, naming no
// address of the process. The selector asks for none.
TEST_F(Bridge, TracesGoWhereTheDriverAsks) {
    static std::string lines;
    lines.clear();
    tovan::dori_set_trace([](const char *line) { lines += line; });
    char *addr = open_bridge(0);
    dori_set_status(addr, 1);
    dori_get_status(addr);
    tovan::dori_set_trace(nullptr);
    EXPECT_TRUE(std::regex_match(lines, std::regex("here ([0-9]+)\nhere\ndori_init: mapped fd:\\1\n"
                                                   "dori_set: stat:1\ndori_get: stat:1\n"
                                                   "dori_set: stat:0\n")))
        << lines;

    lines.clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    dori_set_status(addr, 1);
    dori_get_status(addr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines, "");
}

// Whoever may open the bridge may lock it: a lock held on it by another
// process never makes the owner wait, nor keeps a choice alive once its
// owner is gone, nor keeps the file after the last owner.
TEST_F(Bridge, ALockOnTheBridgeKeepsNothingAlive) {
    for (int how : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(how);
        write_file(std::string("\x01\x00", 2));
        tovan::UniqueFd other(open(path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(other.get(), how), 0);  // an open file description of its own
        char *owner = open_bridge(0);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(dori_get_status(owner), 0) << "a stale choice";
        close_bridge(owner);
        EXPECT_FALSE(fs::exists(path()));
    }
}
