#pragma once

#include <functional>

namespace lumaro::decoder {

// The template's side of the fork protocol (protocol.h), shared by the decoder and the tests'
// fake one.
//
// Opens what serve_template() needs later, before the process confines itself: its own
// thread count, as the kernel keeps it. Call once, early.
void prepare_template();

// Serves the viewer's calls on kSocketFd until the viewer is gone, then returns. Each fork
// hands the viewer a decoder for one picture, forked ahead of the call so that it gets ready
// while the last picture is decoded: in it `prepare()` runs first (its confinement and
// threads), then it waits for the socket that comes with the call,
// takes it as kSocketFd, dies with the template, and runs `one_picture()`, whose result is its
// exit status. The template itself never opens a picture, so no file reaches a later decoder
// through it.
//
// A fork is refused while the template runs more than one thread (or its thread count cannot
// be read): the child would inherit locks held by threads it does not have.
void serve_template(const std::function<void()>& prepare, const std::function<int()>& one_picture);

// What a decoder forked from the template is called (its process name, at most 15 bytes)
// while it waits for its picture, and once it has it.
inline constexpr const char* kReadyName = "lumaro-ready";
inline constexpr const char* kWorkingName = "lumaro-picture";

// The threads the calling process runs now; 0 when they cannot be counted.
int own_threads();

}  // namespace lumaro::decoder
