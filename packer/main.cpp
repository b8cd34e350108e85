/*
 * Hands the command line to kitpress::run and exits with its result.
 */
#include "packer/run.hpp"

int main(int argc, char** argv) { return kitpress::run(argc, argv); }
