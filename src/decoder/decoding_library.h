#pragma once

namespace lumaro::decoder {

// Starts libvips once per decoder process, as decoding wants it: no operation cache (a file
// replaced on disk must not come back as its old picture), one internal thread per picture
// unless the viewer asks for more (set_decoding_threads), and no warnings on the terminal
// (damage is reported through the load's own failure).
//
// Then it does now what the libraries would otherwise do on their first picture, reading
// files that the sandbox may not let them read later: libheif's plugins, Qt's icon plugin and
// logging rules, glibc's table of iconv modules and the time zone. Without Landlock, when
// the sandbox refuses opening any file, ImageMagick's start too (its coder modules and
// configuration): with Landlock it still reads them where they are, on the first picture
// that needs it, and a decoder that never meets one does not pay for it (0.13 s of processor
// time and 5 MB of its own memory, measured).
void start_decoding_library();

// The threads one picture may use, from one (libvips's setting, which the row readers follow
// too): with two, the reduction of rows already read runs beside the reading of the next.
void set_decoding_threads(int threads);

}  // namespace lumaro::decoder
