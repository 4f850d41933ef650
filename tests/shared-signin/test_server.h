/*
 * Runs a Python script as a child process and talks to it over HTTP for as long as one object
 * lives. The constructor returns only once the child has printed its ready line, so requests may
 * follow at once, and the destructor ends the child and waits for it without a time limit. The
 * public calls share one private helper that makes a blocking request and returns the reply text
 * or throws. Rules and recorded requests live in the server process; the object itself holds only
 * the process id.
 */
#pragma once
// The HTTPS stand-in for the web platform (tests/platform/server.py), started for one test binary
// inside tests/platform/sandbox.sh, and its control API on http://127.0.0.1:9900.
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/handle.h"

// POSIX leaves this declaration to the program; passing it on gives the child the same environment
// as the test.
extern char** environ;

namespace kelmi::signin::testing {

class TestServer {
public:
    TestServer() {
        if (std::getenv("KELMI_TEST_CERT") == nullptr)
            throw std::runtime_error("run inside tests/platform/sandbox.sh");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3", script = std::string(KELMI_PLATFORM_DIR) + "/server.py";
        char* argv[] = {python.data(), script.data(), nullptr};
        // No PATH search happens here, so the interpreter needs its full path. The strings behind
        // argv must live until this returns.
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start server.py");
        // The parent's write end is closed by now, so a child that exits early gives end of file
        // here instead of a read that blocks forever.
        FILE* from = ::fdopen(out[0], "r");
        char line[64] = {};
        const bool ready = std::fgets(line, sizeof line, from) != nullptr && std::string(line) == "ready\n";
        std::fclose(from);
        if (!ready) throw std::runtime_error("server.py did not start");
    }
    // A copy would signal and reap the same child twice.
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    void reset() { control("POST", "/__control/reset", "{}"); }
    // Appends one answer rule: {"path": ..., "status": ..., "json"|"body": ..., "hang", "stall_after", ...}.
    void rule(const nlohmann::json& rule) {
        // The rule goes out as an array of one element.
        control("POST", "/__control/rules", nlohmann::json::array({rule}).dump());
    }
    // Every request received, in order: {"method", "host", "port", "scheme", "path", "query", "headers",
    // "body", "time"} (tests/platform/README.md).
    nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/__control/requests", "")); }

private:
    // curl may call this several times for one reply, so it appends; returning any other size
    // would abort the transfer.
    static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    std::string control(const char* method, const std::string& path, const std::string& body) {
        const auto easy = HandlePtr<CURL, FreeFunction<curl_easy_cleanup>>::adopt(curl_easy_init());
        const std::string url = "http://127.0.0.1:9900" + path;
        std::string reply;
        const auto headers = HandlePtr<curl_slist, FreeFunction<curl_slist_free_all>>::adopt(
            curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        // The star turns off every proxy, including one set in the environment, so loopback
        // requests go direct.
        curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
        // curl keeps only the pointer to the body, which must stay valid until the transfer ends.
        // A GET ignores its body argument.
        if (std::string(method) == "POST") curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 10L);
        const CURLcode rc = curl_easy_perform(easy.get());
        if (rc != CURLE_OK) throw std::runtime_error(std::string("control API: ") + curl_easy_strerror(rc));
        return reply;
    }

    // Filled in by posix_spawn. A constructor that throws never runs the destructor, so kill is
    // not reached with -1, which would signal every process it may.
    pid_t pid_ = -1;
};

}  // namespace kelmi::signin::testing
