#pragma once

namespace lumaro::decoder {

// Starts libvips once per decoder process, as decoding wants it: no operation cache (a file
// replaced on disk must not come back as its old picture), one internal thread per picture
// (the viewer runs a decoder per loading thread; more only adds contention on two cores), and
// no warnings on the terminal (damage is reported through the load's own failure).
void start_decoding_library();

}  // namespace lumaro::decoder
