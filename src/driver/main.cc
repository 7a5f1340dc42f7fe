/*
 * Hands the program's exit code to cleanup_and_exit, so a plain return also gets the cleanup.
 */
#include "driver/cleanup.h"
#include "driver/entry.h"

int main(int argc, char** argv) { kavit::cleanup_and_exit(kavit::kavit_main(argc, argv)); }
