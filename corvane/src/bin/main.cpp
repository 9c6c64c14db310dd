// Entry point of the corvane command.
#include <cstdio>

#include "bin/benchmark.hpp"

int main(int argc, char** argv) { return corvane::run_command(argc, argv, stdout, stderr); }
