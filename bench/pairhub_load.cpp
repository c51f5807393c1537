// pairhub_load: drives pairhubd over real WebSocket connections and prints what it measured as
// key=value lines on stdout, one figure a line, so scripts can pick them up with grep.
//
//   pairhub_load idle --port P --clients N [--host 127.0.0.1] [--hold SECONDS] ...
//   pairhub_load latency --port P [--idle-clients N] ...
//   pairhub_load throughput --port P [--viewers N] [--server-pid PID] ...
//   pairhub_load scale --port P --clients N [--server-pid PID] ...
//   pairhub_load churn --port P [--cycles N] [--server-pid PID] ...
//   pairhub_load handshakes --port P [--tls] [--connections N] [--server-pid PID] ...
//   pairhub_load protected-join --port P [--joins N] ...
//   pairhub_load hostile --port P --load KIND [--duration 10] ...
//   pairhub_load storm --port P [--publishers 1000] ...
//
// Every subcommand but protected-join takes --tls and then speaks wss:// instead of ws://.
//
// Each kind of load is a subcommand; they share the target checks, the argument reader, the
// client connection and the report (load_common.h). The tool only ever talks to loopback
// addresses, and every phase of a run has a deadline, so a run always ends by itself.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hostile_common.h"
#include "load_common.h"

namespace {

struct Subcommand {
    std::string_view name;
    std::string_view usage;
    int (*run)(load::Arguments& args);
};

constexpr Subcommand kSubcommands[] = {
    {"idle",
     "idle --port P --clients N [--host 127.0.0.1] [--hold SECONDS=20] [--in-flight 64]\n"
     "     [--handshake-timeout 10] [--connect-timeout 120] [--close-timeout 5]\n"
     "     [--expect-server-stop]\n"
     "  Opens N WebSocket connections, holds them open for the hold time taking whatever the\n"
     "  server sends, then closes them. With --expect-server-stop the hold ends when the server\n"
     "  has closed every connection, and the run counts as good only if it did.\n",
     load::run_idle},
    {"latency",
     "latency --port P [--round-trips 10000] [--warmup 1000] [--idle-clients 0]\n"
     "     [--idle-streams 0] [--pad 0] [--server-pid PID] [--in-flight 64] [--timeout 60]\n"
     "     [--handshake-timeout 10] [--connect-timeout 120] [--close-timeout 5]\n"
     "  A viewer and a publisher in one stream bounce an input message (directed with \"to\")\n"
     "  back and forth, one round trip in flight; reports one relay hop (half a round trip).\n"
     "  --idle-clients joins that many other clients to other streams first and keeps them.\n",
     load::run_latency},
    {"throughput",
     "throughput --port P [--viewers 1] [--messages 100000] [--warmup 2000] [--window 64]\n"
     "     [--pad 0] [--server-pid PID] [--in-flight 64] [--timeout 120] [--handshake-timeout 10]\n"
     "     [--connect-timeout 120] [--close-timeout 5]\n"
     "  One publisher broadcasts inputs to its stream's viewers, at most --window messages ahead\n"
     "  of the slowest viewer; reports deliveries per second and, with --server-pid, the\n"
     "  server's CPU time per delivery.\n",
     load::run_throughput},
    {"scale",
     "scale --port P --clients N [--streams 0] [--server-pid PID] [--in-flight 64]\n"
     "     [--settle 1] [--hold 0] [--handshake-timeout 10] [--connect-timeout 120]\n"
     "     [--close-timeout 5]\n"
     "  Connects N clients, then joins each (to a stream of its own, or to one of --streams),\n"
     "  timing both; with --server-pid reads the server's RSS, threads and descriptors idle,\n"
     "  connected and joined.\n",
     load::run_scale},
    {"churn",
     "churn --port P [--cycles 10000] [--in-flight 16] [--streams 1] [--server-pid PID]\n"
     "     [--timeout 300] [--settle-timeout 10] [--handshake-timeout 10] [--close-timeout 5]\n"
     "  Cycles of connect, join, closing handshake, --in-flight at a time; with --server-pid\n"
     "  reads the server's descriptors and threads before and after.\n",
     load::run_churn},
    {"handshakes",
     "handshakes --port P [--tls] [--connections 5000] [--in-flight 16] [--server-pid PID]\n"
     "     [--timeout 120] [--handshake-timeout 10]\n"
     "  New connections, --in-flight at a time: TCP connect, TLS handshake (with --tls) and\n"
     "  WebSocket upgrade, each dropped once upgraded; reports handshakes per second, the time\n"
     "  of each part and, with --server-pid, the server's CPU time per handshake.\n",
     load::run_handshakes},
    {"protected-join",
     "protected-join --port P [--joins 20] [--stream ID] [--password TEXT] [--timeout 10]\n"
     "  A publisher protects a fresh stream with its password, then a viewer joins it --joins\n"
     "  times with that password, one join at a time; reports the time from each join to its\n"
     "  ack (the server derives the key meanwhile), one wrong password's refusal and a join to\n"
     "  an open stream. Every step is bounded by --timeout.\n",
     load::run_protected_join},
    {"hostile",
     "hostile --port P --load KIND [--duration 10] [--round-trips 0] [--load-warmup 1]\n"
     "     [--server-pid PID] [--server-log FILE] [--load-thread] [--password TEXT]\n"
     "     [--legit-interval 150] [--legit-protected] [--legit-protected-interval 250]\n"
     "     [--legit-timeout 5] [--legit-source 127.0.3.1] [--legit-protected-source 127.0.3.2]\n"
     "     [--handshake-timeout 10] [--setup-timeout 30] [--drain-timeout 30] [--close-timeout 5]\n"
     "     and the load's own options (see bench/README.md):\n"
     "       none | rejoin [--in-flight 1 | --connections N --streams 8 --source A]\n"
     "       | protect [--in-flight 10 --per-source 10 --first-source 127.0.1.1 --max-sources N]\n"
     "       | fresh-ids [--in-flight 64] | many-ids-disconnect [--connections 2 --own-streams]\n"
     "       | set-password [--source A] | join-loop [--in-flight 8 --source A]\n"
     "       | bad-utf8 [--interval 100 --source A --victim-source B]\n"
     "       | partial-messages [--connections 96 --source A]\n"
     "       | idle-flood | idle-tcp-flood [--connections 1100 --in-flight 64 --source A]\n"
     "       | idle [--connections 10000 --per-source 25 --first-source 127.0.10.1]\n"
     "       | big-offers [--offer-interval 4 --victim-rate 5e6 --source A --victim-source B]\n"
     "       | tls-handshakes [--rate 410 --in-flight 16 --source A]\n"
     "  The latency pair (one hop, half a round trip) measured for --duration seconds while one\n"
     "  hostile client loads the server, and a legitimate client joins every --legit-interval ms\n"
     "  from an address of its own. Reports hop_*, load_*, legit_* and (with --server-pid and\n"
     "  --server-log) the server's peak RSS, disk writes and log growth.\n",
     load::run_hostile},
    {"storm",
     "storm --port P [--publishers 1000] [--in-flight 64] [--prefix storm-] [--password TEXT]\n"
     "     [--probe-joins 9] [--pair-warmup 0.5] [--timeout 120] [--server-pid PID]\n"
     "     [--handshake-timeout 10] [--setup-timeout 30] [--close-timeout 5]\n"
     "  N publishers, each to its own stream PREFIX0.. which the server's table already protects\n"
     "  (make_credential_table), connect --in-flight at a time and join the moment they are\n"
     "  connected, while the latency pair measures. Reports storm_all_admitted_ms, the joins'\n"
     "  spread, the pair's hops during the storm and one derivation timed on the quiet server.\n",
     load::run_storm},
};

void print_usage(std::FILE* out) {
    std::fputs("usage: pairhub_load SUBCOMMAND [options]   (targets: 127.0.0.0/8 only)\n", out);
    std::fputs(
        "  --tls: wss:// instead of ws:// (all but protected-join; no certificate check)\n\n", out);
    for (const Subcommand& sub : kSubcommands) {
        std::fprintf(out, "%.*s\n", static_cast<int>(sub.usage.size()), sub.usage.data());
    }
    std::fputs(
        "Figures go to stdout as key=value lines; exit status 0 when the run went as\n"
        "expected, 1 when it did not, 2 for bad arguments, 3 when it hit its time bound.\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        print_usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // A server that resets a connection must not kill the tool before it reports.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view name = argv[1];
    for (const Subcommand& sub : kSubcommands) {
        if (sub.name != name) {
            continue;
        }
        try {
            load::Arguments args(std::vector<std::string>(argv + 2, argv + argc));
            return sub.run(args);
        } catch (const load::UsageError& error) {
            std::fprintf(stderr, "pairhub_load %s: %s\n", argv[1], error.what());
            return 2;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "pairhub_load %s: %s\n", argv[1], error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "pairhub_load: unknown subcommand %s\n\n", argv[1]);
    print_usage(stderr);
    return 2;
}
