// A server that runs out of descriptors keeps its head: it refuses new clients at once instead of
// leaving them to wait, it does not spin on the failing accept, and it serves again as soon as
// descriptors are free.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "support/tcp_client.h"

namespace process_test {
namespace {

// User plus system CPU time of a process so far.
milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    return milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

TEST(DescriptorExhaustion, TheServerWaitsInsteadOfSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // That build also checks every virtual call's object type, and the check opens a pipe to probe
    // memory: with no descriptor left it reports a false type error and ends the server.
    GTEST_SKIP() << "the type checker of this build needs free descriptors";
#endif
    TemporaryDirectory temp;
    // The hard limit keeps the server from raising its own; 48 leaves room for a few dozen
    // connections beside the server's own descriptors.
    auto server = start_server(
        [&](int port) {
            return std::vector<std::string>{
                "-c", "ulimit -n 48 && exec \"$0\" --no-web --credentials \"$1\" --port \"$2\"",
                server_binary(), temp.path() + "/credentials.json", std::to_string(port)};
        },
        "/bin/sh");
    ASSERT_TRUE(server);
    const pid_t pid = server->process->pid();

    // From several addresses, none past its own bound of open connections: together they use
    // every descriptor up (each waits in the intake, which would hold it for 10 s).
    std::vector<std::unique_ptr<pairhub::test::TcpClient>> clients;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<pairhub::test::TcpClient>());
        ASSERT_TRUE(clients.back()->connect(static_cast<unsigned short>(server->port), 2s, 0,
                                            "127.0.3." + std::to_string(1 + i % 4)));
    }
    std::this_thread::sleep_for(300ms);
    const milliseconds cpu_before = cpu_time(pid);
    // A newcomer is refused at once (accepted through the spare descriptor and closed), not left
    // waiting until a descriptor comes free.
    pairhub::test::TcpClient newcomer;
    ASSERT_TRUE(newcomer.connect(static_cast<unsigned short>(server->port), 2s, 0, "127.0.4.1"));
    EXPECT_TRUE(newcomer.wait_closed(3s));
    std::this_thread::sleep_for(1500ms);
    const milliseconds cpu_used = cpu_time(pid) - cpu_before;
    // A loop retrying the failed accept at once would keep a core busy the whole time.
    EXPECT_LT(cpu_used, 500ms) << "the server spins while out of descriptors";

    clients.clear();
    // Served again: a plain request gets its answer.
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        LoopbackClient client(server->port);
        if (client.connected() && client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) {
            answered = client.read_until("\r\n\r\n", 2s).rfind("HTTP/1.1 404 ", 0) == 0;
        }
        if (!answered) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(answered);
    stop_server(*server, SIGINT);
}

}  // namespace
}  // namespace process_test
