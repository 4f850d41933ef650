// A separate process on the device lock, for the tests:
//   signin_lock_tool count DIR COUNTER N   N times: take the lock, add one to the number in COUNTER,
//                                          release
//   signin_lock_tool hold DIR              take the lock, print "held", keep it until standard
//                                          input ends, release
//   signin_lock_tool take DIR MS           try to take the lock for up to MS ms; print "held",
//                                          "timeout" or "io"
//   signin_lock_tool race DIR              wait until standard input ends, then make one attempt
//                                          (a zero timeout) and print "held" or "not held"; keep a
//                                          held lock until descriptor 3 ends
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "shared-signin/lock.h"

using namespace kelmi::signin;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "count" && argc == 5) {
        const int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            auto lock = lock_device(argv[2], std::chrono::seconds(30));
            if (!lock) {
                std::fprintf(stderr, "lock failed: %s\n", lock.error().text().c_str());
                return 1;
            }
            long value = 0;
            std::ifstream(argv[3]) >> value;
            std::ofstream(argv[3], std::ios::trunc) << value + 1 << "\n";
        }
        return 0;
    }
    if (mode == "hold" && argc == 3) {
        auto lock = lock_device(argv[2], std::chrono::seconds(3));
        if (!lock) return 1;
        std::printf("held\n");
        std::fflush(stdout);
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    }
    if (mode == "take" && argc == 4) {
        auto lock = lock_device(argv[2], std::chrono::milliseconds(std::atoi(argv[3])));
        std::printf("%s\n", lock ? "held" : lock.error().is_timeout() ? "timeout" : "io");
        return 0;
    }
    if (mode == "race" && argc == 3) {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        auto lock = lock_device(argv[2], std::chrono::seconds(0));
        std::printf("%s\n", lock ? "held" : "not held");
        std::fflush(stdout);
        if (lock) {
            while (::read(3, &byte, 1) > 0) {
            }
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: signin_lock_tool count DIR COUNTER N | hold DIR | take DIR MS | "
                 "race DIR\n");
    return 2;
}
