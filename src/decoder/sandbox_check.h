#pragma once

namespace lumaro {

struct Confinement;

// What a decoder may do, under the sandbox that `confinement` describes: `lumaro-decoder
// --check-sandbox FILE`, with FILE somewhere outside the system's folders. Prints one line per
// layer (applied or not), one per escape, tried for real (allowed or denied), and the
// problems met while confining. Returns the process's exit status: 0 only when every layer
// the decoder promises applied and every escape was denied.
int check_sandbox(const char* outside_file, const Confinement& confinement);

}  // namespace lumaro
