/*
 * Ends the process with kavit_main's result through cleanup_and_exit, which never returns.
 */
#include "driver/entry.h"
#include "run/cleanup.h"

int main(int argc, char** argv) { kavit::cleanup_and_exit(kavit::kavit_main(argc, argv)); }
