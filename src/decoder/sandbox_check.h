#pragma once

namespace lumaro {

// What a decoder may do, each tried for real under the sandbox: `lumaro-decoder
// --check-sandbox FILE`, with FILE somewhere outside the system's folders. Prints one line per
// probe and returns the process's exit status.
int check_sandbox(const char* outside_file);

}  // namespace lumaro
