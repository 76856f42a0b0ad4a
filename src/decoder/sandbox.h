#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumaro {

// What confine_decoder() achieved, layer by layer. Each flag is true only when the layer was
// applied and then seen to hold, so that the viewer can refuse a decoder whose confinement is
// incomplete instead of trusting what it meant to do.
struct Confinement {
    bool no_new_privileges = false;      // no program it could start gains privileges
    bool no_capabilities = false;        // no capability in any set, nor any ambient one
    bool seccomp = false;                // the allow-list of system calls is loaded
    bool landlock = false;               // reading confined to the libraries' folders
    int landlock_abi = 0;                // the kernel's Landlock version; 0 without Landlock
    bool opening_refused = false;        // without Landlock: seccomp refuses opening any file
    bool no_core_dumps = false;          // RLIMIT_CORE is 0
    bool address_space_limited = false;  // RLIMIT_AS is the ceiling asked for
    bool descriptors_limited = false;    // RLIMIT_NOFILE is kDescriptorLimit
    std::vector<std::string> problems;   // what could not be applied, in words

    // The decoder reads none of the user's files: Landlock confines reading, or, on a kernel
    // without Landlock, seccomp refuses opening altogether. Where Landlock is offered but could
    // not be applied, the libraries' late loads were left for Landlock to allow (ImageMagick's
    // modules, for one), so refusing every opening would lose pictures: not confined.
    bool files_confined() const { return landlock || (opening_refused && landlock_abi == 0); }
    // Every layer a decoder promises holds (sanitizer builds promise no address-space
    // ceiling: their shadow memory reserves terabytes).
    bool complete() const;
};

// The most descriptors a decoder may hold: every pipe and eventfd it makes is kernel memory
// that no limit on its own memory counts (9,000 pipes held 235 MB while the decoder itself
// held 7 MB). An idle decoder holds 4 (its standard streams and its socket), and the shared
// corpus decodes the same under a limit of 20; this leaves room for libraries that make a
// wakeup per thread on machines with many processors, and bounds pipes to a few megabytes.
inline constexpr unsigned kDescriptorLimit = 256;

// How a call that the allow-list does not name fails. Quietly, as the product runs: the
// kernel answers EPERM and the library sees an ordinary failure. Loudly, for test tools:
// the same EPERM, but the call's number is recorded first (take_refused_calls()) and written
// to standard error, so that a run over a corpus shows every call the list lacks.
enum class RefusedCalls { quiet, loud };

// Confines the calling process for good, as the decoder template does right after start-up:
// no core dumps; at most kDescriptorLimit descriptors; an address-space ceiling of `address_space_bytes` (a backstop against absurd
// reservations; the viewer watches the memory actually used); no new privileges and no
// capabilities; with Landlock, reading only the folders of the libraries, their modules and
// configuration, and writing nowhere; with seccomp, an allow-list of system calls, in groups,
// that reach nothing outside the process. Without Landlock, seccomp refuses opening files
// instead: the libraries' late loads are done before (start_decoding_library()). What is
// already open stays usable. Never throws: what could not be applied is in the result.
Confinement confine_decoder(std::size_t address_space_bytes,
                            RefusedCalls refused = RefusedCalls::quiet);

// Narrows the confinement a decoder forked from the template inherits to one picture: it can
// start no process, wait for none, and signal only itself. Filters stack, so this can only
// narrow. False (with the reason in `problems`) when it could not be applied; such a decoder
// must not read its picture.
bool confine_to_one_picture(std::vector<std::string>& problems, RefusedCalls refused = RefusedCalls::quiet);

// Whether the kernel offers Landlock, asked before confining: without it, the decoder loads
// before confinement what its libraries would otherwise load late.
bool landlock_available();

// In loud mode, the numbers of the system calls refused since the last call, each once, in
// the order they were first refused. Always empty in quiet mode.
std::vector<int> take_refused_calls();

}  // namespace lumaro
