// Entry point of corvane-compare.
#include <cstdio>

#include "compare/run_comparison.hpp"

int main(int argc, char** argv) { return corvane::compare::run_compare(argc, argv, stdout, stderr); }
