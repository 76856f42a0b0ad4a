#include "pipeline/answer_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/memory_map.h"
#include "base/proc_files.h"
#include "decoder/protocol.h"
#include "pipeline/decoder_client.h"

namespace lumaro {

namespace {

using Kind = DecodeFailure::Kind;

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// The memory the fitted pixels come back in. The viewer makes it, so that a decoder needs
// no memory file of its own; sealed against growing, so that a decoder can hold no more in it
// than the box's pixels.
UniqueFd make_answer_memory(int box_w, int box_h) {
    UniqueFd memory(memfd_create("lumaro-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory || ftruncate(memory.get(), static_cast<off_t>(decoder::answer_bytes(box_w, box_h))) != 0 ||
        fcntl(memory.get(), F_ADD_SEALS, F_SEAL_GROW) != 0) {
        throw DecodeFailure("No memory for the picture: " + errno_text(errno), Kind::refused);
    }
    return memory;
}

// The answer memory becomes the picture's, without a copy: trimmed to the pixels, then sealed
// against every change before it is mapped, so that a decoder can neither change the pixels on
// screen nor cut the mapping short (which would fault in the viewer). Sealing fails while the
// decoder keeps a writable mapping of it, and a decoder that keeps a descriptor of it would
// keep it alive after the picture is gone: either is a fault.
Picture map_answer(pid_t decoder, int memory, const CheckedReply& reply) {
    const std::size_t size = static_cast<std::size_t>(reply.width) * static_cast<std::size_t>(reply.height) * 4;
    const auto unusable = [] { return DecodeFailure("The decoder handed back unusable pixels", Kind::fault); };
    struct stat info {};
    if (fstat(memory, &info) != 0 || static_cast<std::size_t>(info.st_size) < size) throw unusable();
    if (static_cast<std::size_t>(info.st_size) > size && ftruncate(memory, static_cast<off_t>(size)) != 0) {
        throw unusable();
    }
    if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) throw unusable();
    // Not knowing counts as kept: this is the only guard against a hold by descriptor.
    if (proc::holds_file(decoder, info.st_dev, info.st_ino).value_or(true)) {
        throw DecodeFailure("The decoder kept the memory of its answer", Kind::fault);
    }
    MemoryMap pixels(memory, size, PROT_READ, MAP_SHARED | MAP_POPULATE);
    if (!pixels) throw DecodeFailure("No memory for the picture: " + errno_text(errno), Kind::refused);
    return Picture(std::make_shared<const MemoryMap>(std::move(pixels)), reply.width, reply.height, reply.has_alpha);
}

}  // namespace lumaro
