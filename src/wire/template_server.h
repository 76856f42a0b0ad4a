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
// makes a decoder for one picture: in it, the socket that came with the call becomes
// kSocketFd, it dies with the template, and `one_picture(threads)` runs; what it returns is
// the decoder's exit status. The template itself never opens a picture, so no file reaches
// a later decoder through it.
//
// A fork is refused while the template runs more than one thread (or its thread count cannot
// be read): the child would inherit locks held by threads it does not have.
void serve_template(const std::function<int(int threads)>& one_picture);

// The threads the calling process runs now; 0 when they cannot be counted.
int own_threads();

}  // namespace lumaro::decoder
