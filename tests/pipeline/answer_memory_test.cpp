// The viewer's checks of a decoder's answer memory: every hold on it is found, whatever its
// kind, and a seal the kernel refuses only in passing never costs a valid picture.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/proc_files.h"
#include "base/unique_fd.h"
#include "pipeline/answer_memory.h"
#include "pipeline/decoder_client.h"

extern char** environ;

namespace lumaro {
namespace {

struct Identity {
    dev_t device;
    ino_t inode;
};

Identity identity(int fd) {
    struct stat info {};
    EXPECT_EQ(fstat(fd, &info), 0);
    return {info.st_dev, info.st_ino};
}

UniqueFd memory_file(const char* name, std::size_t size) {
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd);
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}

// This process plays the decoder: each way of holding a file is seen, by the file's identity
// or, for a file closed by everyone else long ago, by its name alone.
TEST(AnswerHolds, EveryKindOfHoldIsFoundByIdentityOrByName) {
    const std::size_t size = 1 << 16;
    UniqueFd unrelated = memory_file("unrelated-memory", size);
    const Identity other = identity(unrelated.get());

    {
        UniqueFd file = memory_file("held-by-descriptor", size);
        const auto holds = proc::holds_file(getpid(), identity(file.get()).device, identity(file.get()).inode);
        ASSERT_TRUE(holds);
        EXPECT_TRUE(holds->descriptor);
        EXPECT_FALSE(holds->mapping);
        const auto by_name = proc::holds_file(getpid(), other.device, 1, "/memfd:held-by-descriptor");
        EXPECT_TRUE(by_name && by_name->descriptor);
    }
    const struct {
        int protection;
        int flags;
        const char* name;
    } mappings[] = {
        {PROT_READ, MAP_PRIVATE, "private-read-only"},
        {PROT_READ | PROT_WRITE, MAP_PRIVATE, "private-writable"},
        {PROT_READ, MAP_SHARED, "shared-read-only"},
        {PROT_READ | PROT_WRITE, MAP_SHARED, "shared-writable"},
    };
    for (const auto& m : mappings) {
        UniqueFd file = memory_file(m.name, size);
        const Identity kept = identity(file.get());
        void* mapped = mmap(nullptr, size, m.protection, m.flags, file.get(), 0);
        ASSERT_NE(mapped, MAP_FAILED) << m.name;
        file.reset();  // never touched, and no descriptor left
        const auto holds = proc::holds_file(getpid(), kept.device, kept.inode);
        ASSERT_TRUE(holds) << m.name;
        EXPECT_FALSE(holds->descriptor) << m.name;
        EXPECT_TRUE(holds->mapping) << m.name;
        const auto by_name = proc::holds_file(getpid(), other.device, 1, std::string("/memfd:") + m.name);
        EXPECT_TRUE(by_name && by_name->mapping) << m.name;
        munmap(mapped, size);
        const auto released = proc::holds_file(getpid(), kept.device, kept.inode, std::string("/memfd:") + m.name);
        ASSERT_TRUE(released);
        EXPECT_FALSE(*released) << m.name;
    }
    EXPECT_FALSE(proc::holds_file(-1, other.device, other.inode)) << "no such process: not known";
}

// Memory whose pages are pinned while a pipe holds them, as migration under memory pressure
// pins them for a while: the kernel refuses the write seal with EBUSY until they are let go.
struct PinnedMemory {
    explicit PinnedMemory(std::size_t size) : size(size), memory(make_answer_memory(static_cast<int>(size / 4), 1)) {
        void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
        EXPECT_NE(pixels, MAP_FAILED);
        std::memset(pixels, 0x5a, size);
        EXPECT_EQ(pipe2(pipe, O_CLOEXEC), 0);
        iovec pages{pixels, size};
        EXPECT_EQ(vmsplice(pipe[1], &pages, 1, 0), static_cast<ssize_t>(size));
        munmap(pixels, size);
    }
    ~PinnedMemory() {
        close(pipe[0]);
        close(pipe[1]);
    }
    void let_go() {
        std::string drained(size, '\0');
        for (std::size_t got = 0; got < size;) {
            const ssize_t n = read(pipe[0], drained.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    std::size_t size;
    UniqueFd memory;
    int pipe[2] = {-1, -1};
};

TEST(AnswerSeal, APassingRefusalIsTriedAgainAndABoundedNumberOfTimes) {
    {
        PinnedMemory pinned(4096);
        int waits = 0;
        EXPECT_EQ(seal_against_change(pinned.memory.get(), [&] {
                      ++waits;
                      pinned.let_go();
                  }),
                  0);
        EXPECT_EQ(waits, 1);
        EXPECT_NE(fcntl(pinned.memory.get(), F_GET_SEALS) & F_SEAL_WRITE, 0);
    }
    {
        PinnedMemory pinned(4096);
        int waits = 0;
        EXPECT_EQ(seal_against_change(pinned.memory.get(), [&] { ++waits; }), EBUSY);
        EXPECT_EQ(waits, kSealTries - 1);
    }
}

// A process that holds nothing of this one's files, to stand for a decoder that let its
// answer go.
struct Bystander {
    Bystander() {
        char sleep[] = "sleep", seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    ~Bystander() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
};

TEST(AnswerSeal, AValidAnswerWhosePagesStayPinnedIsStillShown) {
    const Bystander decoder;
    PinnedMemory pinned(4096);
    CheckedReply reply;
    reply.kind = Outcome::fitted;
    reply.width = 32;
    reply.height = 32;
    const Picture picture = map_answer(decoder.pid, pinned.memory.get(), reply);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture.data()[0], 0x5a);
    EXPECT_EQ(picture.data()[picture.size() - 1], 0x5a);
}

}  // namespace
}  // namespace lumaro
