/*
 * Process entry point: the daemon's result becomes the exit status.
 */
#include "kestrella_daemon/app.hpp"

int main(int argc, char** argv) { return kestrella_daemon::main(argc, argv); }
