// The command line of flowplot, as docopt reads it.
#pragma once

namespace flowplot {

// The help text; docopt builds the options from it.
inline constexpr const char* kUsage = R"(
Usage:
  flowplot [-s] [-w] [-O] [-o <outfile>] [-L DIR ...] [-P DIR ...] <pipelineConfig>

Plot a graph of a pipeline configuration in "dot" format. Every pipeline graph in the manual was created with this tool.

If you use -w, the graph will be updated whenever the file changes. Combine this with a dotfile viewer that can itself
watch changes (such as `xdot`) to get a graphical pipeline editing experience.

This program has two modes:

- normal: Just plot the pipeline configuration as written. Perform no validation, don't try to find node definitions.
- smart:  Attempt to load the definitions of pipeline nodes, use this to determine the input/output streams of each node,
          and use that information to make a more complete graph. In this mode, streams/sockets are coloured according to
          datatype, all sockets can always be rendered, and much more validation can be carried out. It's really cool.

To use smart mode, flowplot has to be able to find your nodes (otherwise it'll highlight them in red, claiming they
don't exist). It looks for nodes exactly like `flowrun` does, and supports all the same options for aiding that
process.

Naive mode will simply plot the config file as you have written it, without colour or any validation.

Options:
  -s                                Validate pipelines in smart mode, otherwise run in normal mode.
  -w                                Watch the input file for changes and update the output when it happens.
  -O                                Optimise the pipeline before plotting it. If the pipeline contains any
                                    validation errors, this will fail.
  -o <outfile>, --output <outfile>  Output file    [default: stdout]
  -L DIR                            Add a directory to search for pass libraries
  -P DIR                            Add a search path to use when looking for Python node definitions.
  -h --help                         Show this help

)";

// main passes this to docopt as its version argument, so a --version on the command line prints it
// and exits.
inline constexpr const char* kVersion = "flowplot 1.0";

}  // namespace flowplot
