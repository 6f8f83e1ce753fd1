// vexaLoad: the load generator of the network benchmark.
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <docopt/docopt.h>

#include "bench/loadgen/LoadOptions.hpp"
#include "bench/loadgen/report.hpp"
#include "bench/loadgen/runLoad.hpp"

// Exit status: 0 for help or a run without errors, 2 for a refused command line, 1 for a failed
// run or any counted error.
int main(int argc, char** argv) {
    vexa::load::LoadOptions options;
    try {
        // -h or --help makes docopt throw DocoptExitHelp, caught below.
        const auto args = docopt::docopt_parse(vexa::load::kUsage, {argv + 1, argv + argc}, true, false);
        // hardware_concurrency may return 0; readLoadOptions clamps the thread count to at least
        // 1.
        options = vexa::load::readLoadOptions(args, std::thread::hardware_concurrency());
    } catch (const docopt::DocoptExitHelp&) {
        std::cout << vexa::load::kUsage;
        return 0;
    } catch (const docopt::DocoptArgumentError& e) {
        std::cerr << "vexaLoad: " << e.what() << "\n" << vexa::load::kUsage;
        return 2;
    } catch (const std::invalid_argument& e) {
        std::cerr << "vexaLoad: " << e.what() << "\n";
        return 2;
    }
    // A peer that resets must fail one write, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const vexa::load::LoadReport report = vexa::load::runLoad(options);
        // Problems go to stderr, so stdout holds only the two result lines.
        for (const std::string& problem : report.problems) std::cerr << "vexaLoad: " << problem << "\n";
        std::cout << vexa::load::humanLine(options, report) << "\n"
                  << vexa::load::jsonLine(options, report) << std::endl;
        return report.errors == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "vexaLoad: " << e.what() << "\n";
        return 1;
    }
}
