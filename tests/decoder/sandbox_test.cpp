// What a decoder taken over by a hostile file could do: each escape tried for real from
// inside the sandbox, by the decoder program itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/temp_folder.h"

namespace lumaro {
namespace {

TEST(DecoderSandbox, EveryEscapeIsDenied) {
    const std::string command = std::string(LUMARO_DECODER_PATH) + " --check-sandbox " +
                                test::fixture("sample.png").string() + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    EXPECT_EQ(output,
              "read its libraries: allowed\n"
              "read other files: denied\n"
              "read /etc/shadow: denied\n"
              "read its environment: denied\n"
              "create files: denied\n"
              "open network sockets: denied\n"
              "set up io_uring: denied\n"
              "signal other processes: denied\n"
              "type into a terminal: denied\n"
              "start processes: denied\n"
              "keep capabilities: denied\n");
}

}  // namespace
}  // namespace lumaro
