#include "pipeline/answer_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/memory_map.h"
#include "base/proc_files.h"
#include "wire/protocol.h"
#include "pipeline/decoder_client.h"

namespace lumaro {

namespace {


std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// Every answer memory has this name, which a decoder cannot change: /proc shows it in the path
// of each descriptor and mapping, so a hold on an earlier answer is found at any later one.
constexpr char kAnswerName[] = "lumaro-answer";
constexpr char kAnswerPath[] = "/memfd:lumaro-answer";

UniqueFd make_answer_memory(int box_w, int box_h) {
    UniqueFd memory(memfd_create(kAnswerName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory || ftruncate(memory.get(), static_cast<off_t>(decoder::answer_bytes(box_w, box_h))) != 0 ||
        fcntl(memory.get(), F_ADD_SEALS, F_SEAL_GROW) != 0) {
        throw DecodeFailure("No memory for the picture: " + errno_text(errno), Outcome::refused);
    }
    return memory;
}

int seal_against_change(int memory, const std::function<void()>& between_tries) {
    for (int attempt = 1;; ++attempt) {
        if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) return 0;
        const int error = errno;
        if (error != EBUSY || attempt == kSealTries) return error;
        if (between_tries) between_tries();
    }
}

void wait_for_pins() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The answer memory becomes the picture's, without a copy: trimmed to the pixels, then sealed
// against every change before it is mapped, so that the pixels on screen cannot change nor be
// cut short (which would fault in the viewer). A decoder that keeps any hold on the memory (a
// descriptor, or a mapping of any kind: even a private one never touched keeps every page
// alive for as long as the decoder lives) has its answer refused. With no hold left, nothing
// but the viewer can ever reach the memory again, so a seal the kernel still refuses (pages
// pinned for a while, by migration under memory pressure) is the kernel's passing reason:
// the pixels are copied instead, and the picture is shown all the same.
Picture map_answer(pid_t decoder, int memory, const CheckedReply& reply) {
    const std::size_t size = static_cast<std::size_t>(reply.width) * static_cast<std::size_t>(reply.height) * 4;
    const auto unusable = [](const char* what) {
        std::string message = "The decoder handed back unusable pixels";
        if (what != nullptr) message += std::string(" (") + what + ": " + errno_text(errno) + ")";
        return DecodeFailure(message, Outcome::fault);
    };
    struct stat info {};
    if (fstat(memory, &info) != 0) throw unusable("fstat");
    if (static_cast<std::size_t>(info.st_size) < size) throw unusable(nullptr);
    // Not knowing counts as kept: nothing else guards against a hold.
    const std::optional<proc::FileHolds> holds = proc::holds_file(decoder, info.st_dev, info.st_ino, kAnswerPath);
    if (!holds || *holds) throw DecodeFailure("The decoder kept the memory of its answer", Outcome::fault);
    if (static_cast<std::size_t>(info.st_size) > size && ftruncate(memory, static_cast<off_t>(size)) != 0) {
        throw unusable("ftruncate");
    }
    if (seal_against_change(memory) != 0) {
        const MemoryMap answer(memory, size, PROT_READ, MAP_SHARED | MAP_POPULATE);
        MemoryMap copy(-1, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        if (!answer || !copy) throw DecodeFailure("No memory for the picture: " + errno_text(errno), Outcome::refused);
        std::memcpy(copy.data(), answer.data(), size);
        mprotect(copy.data(), size, PROT_READ);
        return Picture(std::make_shared<const MemoryMap>(std::move(copy)), reply.width, reply.height,
                       reply.has_alpha);
    }
    MemoryMap pixels(memory, size, PROT_READ, MAP_SHARED | MAP_POPULATE);
    if (!pixels) throw DecodeFailure("No memory for the picture: " + errno_text(errno), Outcome::refused);
    return Picture(std::make_shared<const MemoryMap>(std::move(pixels)), reply.width, reply.height, reply.has_alpha);
}

}  // namespace lumaro
