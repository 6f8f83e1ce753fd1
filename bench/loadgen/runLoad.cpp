// Running the load: set-up on blocking sockets, then the timed run on the client threads.
#include "bench/loadgen/runLoad.hpp"

#include <latch>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#include "bench/loadgen/LoadLoop.hpp"
#include "bench/loadgen/blockingSetup.hpp"
#include "bench/loadgen/processMemory.hpp"

namespace vexa::load {

namespace {

// Bounds each active connection's first exchange during set-up, so a silent server fails the run
// instead of stalling it before the timed part.
constexpr std::chrono::milliseconds kSetupTimeout{10000};
// Standard streams, the resolver and libuv's own descriptors.
constexpr rlim_t kSpareDescriptors = 64;

// Raises the soft limit when the run needs more descriptors than it allows.
void haveDescriptors(rlim_t needed) {
    rlimit limit{};
    // Leaves the limits alone when they cannot be read or when the soft limit already covers the
    // need.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    // The soft limit can rise only as far as the hard limit; when that still falls short, the
    // check below throws rather than letting connects fail mid-run.
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        throw std::runtime_error("the run needs " + std::to_string(needed) + " descriptors; the hard limit is " +
                                 std::to_string(limit.rlim_max));
    }
}

// User plus system CPU time of the whole process, all threads included; runLoad subtracts two
// readings and divides by wall time to get cores kept busy.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Connects and completes the first exchange on a blocking socket before any thread starts,
// rethrowing with the 1-based connection number so the failing one can be found.
PreparedConnection prepare(const Address& address, const std::string& kind, int number) {
    PreparedConnection prepared{number, connectTo(address), makeExchange(kind)};
    try {
        firstExchange(prepared.socket, *prepared.exchange, kSetupTimeout);
    } catch (const std::exception& e) {
        throw std::runtime_error("connection " + std::to_string(number) + " set-up: " + e.what());
    }
    return prepared;
}

}  // namespace

LoadReport runLoad(const LoadOptions& options) {
    LoadReport report;
    report.threads = options.threads;
    // Example: 1000 idle and 200 active connections need 1000 + 200 + 64 = 1264 descriptors.
    haveDescriptors(static_cast<rlim_t>(options.idle) + static_cast<rlim_t>(options.connections) + kSpareDescriptors);
    const Address address = resolve(options.host, options.port);

    // Sampled before any idle connection opens, so the two readings differ by what the server
    // spends holding them.
    if (options.serverPid > 0) report.rssBeforeIdleKiB = residentKiB(options.serverPid);
    std::vector<Socket> idle;
    for (int i = 0; i < options.idle; ++i) idle.push_back(connectTo(address));

    std::vector<std::vector<PreparedConnection>> shares(static_cast<std::size_t>(options.threads));
    for (int i = 0; i < options.connections; ++i) {
        // Dealt round-robin by index: 10 connections on 4 threads give shares of 3, 3, 2 and 2.
        shares[static_cast<std::size_t>(i % options.threads)].push_back(prepare(address, options.kind, i + 1));
        // The answer on a connection opened after the idle ones means the
        // server's accept loop has taken them all.
        if (i == 0 && options.serverPid > 0) report.rssAfterIdleKiB = residentKiB(options.serverPid);
    }

    // start stays default here and is set only once every thread is ready.
    RunClock clock{{}, Seconds(options.seconds), Seconds(options.interval)};
    std::vector<Tally> tallies(shares.size());
    // Each thread counts `ready` down once; the main thread releases all of them together through
    // `go`.
    std::latch ready(static_cast<std::ptrdiff_t>(shares.size()));
    std::latch go(1);
    double cpuAtStart = 0;
    {
        // The jthreads join at the end of this block, so the time taken below covers every
        // thread's whole run.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < shares.size(); ++t) {
            threads.emplace_back(runLoadLoop, std::move(shares[t]), std::ref(ready), std::ref(go), std::cref(clock),
                                 std::ref(tallies[t]));
        }
        ready.wait();
        // Read after `ready`, so set-up work is excluded from the CPU figure.
        cpuAtStart = cpuSeconds();
        clock.start = Clock::now();  // read by the threads only after `go`
        go.count_down();
    }
    const Seconds wall = Clock::now() - clock.start;

    Tally total;
    for (const Tally& tally : tallies) total.add(tally);
    // Checked after the run: any idle connection that was closed or received data counts as one
    // error.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        if (heardFrom(idle[i])) total.error({"idle connection ", std::to_string(i + 1), ": closed or spoken to"});
    }
    report.roundTrips = total.roundTrips;
    report.errors = total.errors;
    // Divides by the requested seconds, not by the measured wall time.
    report.rate = static_cast<double>(total.roundTrips) / options.seconds;
    report.intervalRates = intervalRates(total, clock);
    report.clientCpu = (cpuSeconds() - cpuAtStart) / wall.count();
    report.problems = total.problems;
    return report;
}

}  // namespace vexa::load
