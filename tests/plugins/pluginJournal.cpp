// Loads one plug-in library into a fresh process and prints what it did:
// its calls of the plug-in interface, a line "--", then the names of the
// sub-pipelines registered. Exit code 1 when the library does not load.
#include <dlfcn.h>

#include <iostream>

#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/vorx/VORX.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pluginJournal <library.so>\n";
        return 2;
    }
    kvo::VORX::setJournal(true);
    if (::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::cerr << "cannot load " << argv[1] << ": " << ::dlerror() << "\n";
        return 1;
    }
    for (const std::string& line : kvo::VORX::journal()) std::cout << line << "\n";
    std::cout << "--\n";
    for (const std::string& name : kvo::NodeRegistry::instance().getSubpipelineNames()) std::cout << name << "\n";
    return 0;
}
